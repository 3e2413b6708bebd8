// The graphics folder as the library sees it: which manifests make graphics,
// their order and names, and which request paths reach files.

#include "TestSupport.h"

#include "lumoranative/GraphicsLibrary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

std::string manifest(const std::string& id, const std::string& name = "Name", const std::string& main = "g.mjs",
                     bool schema = true) {
    std::string text = "{";
    if (schema) text += R"("$schema":"https://ograf.ebu.io/v1/specification/json-schemas/graphics/schema.json",)";
    return text + R"("id":")" + id + R"(","name":")" + name + R"(","main":")" + main + R"("})";
}

std::vector<std::string> ids(const std::vector<GraphicsLibrary::Graphic>& graphics) {
    std::vector<std::string> out;
    for (const auto& g : graphics) out.push_back(g.id);
    return out;
}

int countLines(const LogMark& mark, const std::string& part) {
    int n = 0;
    for (const auto& e : mark.since()) n += e.message.find(part) != std::string::npos;
    return n;
}

class GraphicsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(root() / "a" / "dup.ograf.json", manifest("same", "First"));
        writeText(root() / "b" / "dup.ograf.json", manifest("same", "Second"));
        writeText(root() / "Lower Thirds" / "Name.ograf.json", manifest("LT-Id", "Lower third", "./lt.mjs"));
        writeText(root() / "x.OGRAF.JSON", manifest("upper"));
        writeText(root() / "slash.ograf.json", manifest("a/b"));
        writeText(root() / "noname.ograf.json", manifest("noname", ""));
        writeText(root() / "broken.ograf.json", "{ nope");
        writeText(root() / "array.ograf.json", "[1]");
        writeText(root() / "plain.ograf.json", manifest("plain", "Plain", "g.mjs", false));
        writeText(root() / "top.ograf.json", manifest("top", "Top", "././x.js"));
    }
    fs::path root() const { return folder.path() / "graphics"; }
    TempFolder folder{"qn-graphics"};
    GraphicsLibrary library;
};

TEST_F(GraphicsFolder, ScanKeepsValidManifestsFirstIdWinsAndWarnsOncePerChange) {
    LogMark mark;
    library.setFolder(root());
    EXPECT_EQ(ids(library.list()),
              (std::vector<std::string>{"LT-Id", "same", "plain", "top"})); // "Lower Thirds" < "a" < "plain" < "top"
    EXPECT_EQ(library.find("same")->manifest.getString("name", ""), "First");
    EXPECT_EQ(library.find("same")->manifestPath, "a/dup.ograf.json");
    EXPECT_FALSE(library.find("upper"));
    EXPECT_FALSE(library.find("a/b"));
    EXPECT_FALSE(library.find("lt-id")); // ids are case-sensitive here

    const auto lt = *library.find("LT-Id");
    EXPECT_EQ(lt.folderPrefix, "Lower Thirds/");
    EXPECT_EQ(lt.size, fs::file_size(root() / "Lower Thirds" / "Name.ograf.json"));
    EXPECT_GT(lt.modified, 1'600'000'000'000);
    EXPECT_EQ(templateName(lt), "Lower Thirds/Name");

    const std::vector<std::pair<std::string, int>> warnings = {
        {"OGraf: b/dup.ograf.json has the id 'same' of another graphic, skipped", 1},
        {"OGraf: slash.ograf.json has no valid id, name or main, skipped", 1},
        {"OGraf: noname.ograf.json has no valid id, name or main, skipped", 1},
        {"OGraf: broken.ograf.json is not valid JSON: ", 1},
        {"OGraf: array.ograf.json is not valid JSON: ", 1},
        {"OGraf: plain.ograf.json has no OGraf $schema, loaded anyway", 1},
        {"x.OGRAF.JSON", 0},
    };
    for (const auto& [text, n] : warnings) EXPECT_EQ(countLines(mark, text), n) << text;

    // An edit shows at the next scan, at most a second later; the unchanged
    // files are not read again, so their warnings do not come back.
    writeText(root() / "top.ograf.json", manifest("top", "Edited", "x.js"));
    fs::last_write_time(root() / "top.ograf.json", fs::file_time_type::clock::now() + std::chrono::seconds(5));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (library.find("top")->manifest.getString("name", "") != "Edited" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(library.find("top")->manifest.getString("name", ""), "Edited");
    for (const auto& [text, n] : warnings) EXPECT_EQ(countLines(mark, text), n) << text;
}

TEST_F(GraphicsFolder, TemplateNamesAndIdsFindTheGraphicInAnyCase) {
    library.setFolder(root());
    for (const std::string name : {"Lower Thirds\\Name", "lower thirds/name", "lower thirds/name.ograf.json",
                                   "LOWER THIRDS\\NAME.OGRAF.JSON", "lt-id", "LT-ID"}) {
        const auto found = library.findByTemplateName(name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->id, "LT-Id") << name;
    }
    EXPECT_FALSE(library.findByTemplateName("lower thirds"));
    EXPECT_FALSE(library.findByTemplateName("x"));
}

TEST_F(GraphicsFolder, ModuleUrlsAreEncodedBelowTheGraphicsPath) {
    library.setFolder(root());
    EXPECT_EQ(GraphicsLibrary::moduleUrl(*library.find("top")), "/graphics/x.js");
    EXPECT_EQ(GraphicsLibrary::moduleUrl(*library.find("LT-Id")), "/graphics/Lower%20Thirds/lt.mjs");
}

TEST_F(GraphicsFolder, AnotherFolderIsListedAtOnceAndAMissingOneIsEmpty) {
    library.setFolder(root());
    ASSERT_EQ(library.list().size(), 4u);
    const fs::path other = folder.path() / "other";
    writeText(other / "one.ograf.json", manifest("one"));
    library.setFolder(other);
    EXPECT_EQ(ids(library.list()), std::vector<std::string>{"one"});
    library.setFolder(folder.path() / "missing");
    EXPECT_TRUE(library.list().empty());
    EXPECT_FALSE(library.findByTemplateName("one"));
}

TEST(GraphicsPaths, OrderFollowsUtf16CodeUnitsElementByElement) {
    // U+E000 sorts before U+10000 in UTF-8 bytes, after it in UTF-16 units.
    EXPECT_TRUE(utf16PathLess("\xF0\x90\x80\x80", "\xEE\x80\x80"));
    EXPECT_FALSE(utf16PathLess("\xEE\x80\x80", "\xF0\x90\x80\x80"));
    EXPECT_TRUE(utf16PathLess("a/z", "a-b"));   // the element "a" is a prefix of "a-b"
    EXPECT_TRUE(utf16PathLess("a", "a/b"));     // a path that is a prefix sorts first
    EXPECT_TRUE(utf16PathLess("B/x", "a/x"));   // code units, not case-blind
    EXPECT_FALSE(utf16PathLess("a/b", "a/b"));

    TempFolder folder("qn-graphics-order");
    writeText(folder.path() / "\xEE\x80\x80" / "g.ograf.json", manifest("private-use"));
    writeText(folder.path() / "\xF0\x9F\x98\x80" / "g.ograf.json", manifest("astral"));
    GraphicsLibrary library;
    library.setFolder(folder.path());
    EXPECT_EQ(ids(library.list()), (std::vector<std::string>{"astral", "private-use"}));
}

TEST(GraphicsPaths, EncodingAndPictureTypes) {
    const std::vector<std::pair<std::string, std::string>> encoded = {
        {"lower thirds/graphic.mjs", "lower%20thirds/graphic.mjs"},
        {"A-z_0.9~/x", "A-z_0.9~/x"},
        {"\xC3\xA9#?%", "%C3%A9%23%3F%25"},
    };
    for (const auto& [in, out] : encoded) EXPECT_EQ(percentEncode(in), out) << in;
    const std::vector<std::pair<std::string, std::string>> types = {
        {"a.PNG", "image/png"}, {"a.jpg", "image/jpeg"}, {"b.JPEG", "image/jpeg"}, {"c.gif", "image/gif"},
        {"d.webp", "image/webp"}, {"e.svg", "application/octet-stream"}, {"nodot", "application/octet-stream"},
        {"x.png.txt", "application/octet-stream"},
    };
    for (const auto& [in, out] : types) EXPECT_EQ(imageMimeType(in), out) << in;
    GraphicsLibrary::Graphic shortPath;
    shortPath.manifestPath = "ograf.json";
    EXPECT_EQ(templateName(shortPath), "ograf.json");
}

TEST(GraphicsPaths, OnlyFilesInsideTheFolderResolveAndOpen) {
    TempFolder top("qn-graphics-files");
    const fs::path root = top.path() / "graphics";
    writeText(top.path() / "secret.txt", "SECRET");
    writeText(root / "sub" / "file.txt", "inside");
    writeText(root / "a..b", "dots");
    fs::create_directory_symlink(top.path(), root / "linked");
    fs::create_directory_symlink(root / "sub", root / "alias");
    fs::create_symlink(root / "sub" / "file.txt", root / "link.txt");

    GraphicsLibrary library;
    EXPECT_FALSE(library.resolveFile("sub/file.txt")); // no folder yet
    library.setFolder(root);

    const std::vector<std::pair<std::string, bool>> cases = {
        {"sub/file.txt", true},   {"alias/file.txt", true}, // a linked folder that stays inside
        {"linked/secret.txt", false},                        // one that leads out
        {"link.txt", false},      {"sub", false},      {"missing.txt", false},
        {"../secret.txt", false}, {"sub/../sub/file.txt", false}, {"a..b", false},
        {"/etc/passwd", false},   {"\\etc\\passwd", false}, {"", false},
        {top.path().string() + "/secret.txt", false},
    };
    for (const auto& [path, served] : cases) {
        const auto opened = library.openFile(path);
        EXPECT_EQ(opened.has_value(), served) << path;
        if (served) {
            std::string body;
            ASSERT_TRUE(qn::channel::readBytesAt(opened->fd.get(), 0, opened->size, body));
            EXPECT_EQ(body, "inside");
        }
    }
    // resolveFile checks the path and its last part; the opening is what keeps
    // a linked folder from leading out.
    EXPECT_TRUE(library.resolveFile("sub/file.txt"));
    EXPECT_FALSE(library.resolveFile("link.txt"));

    const auto answer = serveGraphicsFile(library, "/graphics/sub/file.txt");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "inside");
    EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Cache-Control", "no-cache"}, {"Content-Security-Policy", "sandbox allow-scripts"}}));
    EXPECT_FALSE(serveGraphicsFile(library, "/graphics/linked/secret.txt"));
    EXPECT_FALSE(serveGraphicsFile(library, "/Graphics/sub/file.txt"));
    EXPECT_FALSE(serveGraphicsFile(library, "/graphics"));
}

} // namespace
} // namespace lumoranative::test
