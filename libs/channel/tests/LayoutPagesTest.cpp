#include <gtest/gtest.h>

#include "LayoutTestSupport.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/XamlPages.h"

#include <fmt/format.h>

namespace {

using namespace qn::channel;
using namespace layouttest;

void setWriteTime(const fs::path& file, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(XamlPages, ResourceDictionaryIsNoLayout) {
    TempFolder temp;
    struct Case {
        const char* text;
        bool layout;
    };
    int n = 0;
    for (const Case& c : {
             Case{"<?xml version=\"1.0\"?>\n<!-- styles <Canvas> -->\n<x:ResourceDictionary xmlns:x=\"u\"/>", false},
             Case{"<ResourceDictionary>", false},
             Case{"<!DOCTYPE x><ResourceDictionary\n>", false},
             Case{"<?xml version=\"1.0\"?><Canvas Width=\"1920\"/>", true},
             Case{"<ResourceDictionaryX/>", true},
             Case{"no element at all", true},
             Case{"<!-- never closed <ResourceDictionary>", true},
             Case{"", true},
         }) {
        const fs::path file = temp.path() / ("f" + std::to_string(n++) + ".xaml");
        writeFile(file, c.text);
        EXPECT_EQ(isXamlLayout(file), c.layout) << c.text;
    }
    EXPECT_TRUE(isXamlLayout(temp.path() / "missing.xaml"));
    // Only the head counts: a root element after 4096 bytes is not seen.
    writeFile(temp.path() / "long.xaml", "<!--" + std::string(5000, ' ') + "--><ResourceDictionary/>");
    EXPECT_TRUE(isXamlLayout(temp.path() / "long.xaml"));
}

TEST(XamlPages, FindJsonStringSearchesTheText) {
    EXPECT_EQ(findJsonString(R"({"name": 5, "inner": {"name": "x"}})", "name"), "");
    EXPECT_EQ(findJsonString(R"({"title": "name", "name" : "Re\"sul\\ts\n\u00e9"})", "name"), "Re\"sul\\ts\nu00e9");
    EXPECT_EQ(findJsonString(R"({"a": {"output": "deep.html"}})", "output"), "deep.html");
    EXPECT_EQ(findJsonString(R"({"output": "cut)", "output"), "cut");
    EXPECT_EQ(findJsonString(R"({"other": 1})", "output"), "");
}

TEST(XamlPages, DesignerScenesByFormatOutputAndName) {
    TempFolder temp;
    const fs::path scenes = temp.path() / "designer" / "scenes";
    const std::string format = R"("format": "lumora-designer-scene")";
    writeFile(scenes / "a.json", "{" + format + R"(, "name": "Results"})");
    writeFile(scenes / "b.JSON", "{" + format + R"(, "output": "sub/./News.html", "name": "n"})");
    writeFile(scenes / "c.json", "{" + format + R"(, "output": "../x.html"})");
    writeFile(scenes / "d.json", "{" + format + R"(, "output": "C:/x.html"})");
    writeFile(scenes / "e.json", "{" + format + R"(, "output": "/abs.html"})");
    writeFile(scenes / "f.json", "{" + format + "}");
    writeFile(scenes / "g.json", R"({"format": "other", "name": "G"})");
    writeFile(scenes / "h.json", "{\"pad\": \"" + std::string(2100, 'x') + "\", " + format + R"(, "name": "Late"})");
    writeFile(scenes / "i.txt", "{" + format + R"(, "name": "Text"})");
    writeFile(scenes / "j.json", "{" + format + R"(, "output": "back\\slash.html"})");

    std::map<std::string, std::string> found;
    for (const auto& [output, scene] : designerScenes(temp.path())) found[scene.generic_string()] = output.generic_string();
    const std::map<std::string, std::string> expected = {
        {"designer/scenes/a.json", "Results.html"},
        {"designer/scenes/b.JSON", "sub/News.html"},
        {"designer/scenes/j.json", "back/slash.html"},
    };
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(designerScenes(temp.path() / "missing").empty());
}

TEST(XamlPages, EscapeUrlAttribute) {
    EXPECT_EQ(escapeUrlAttribute("a b&c?.json"), "a%20b&amp;c%3F.json");
    EXPECT_EQ(escapeUrlAttribute("\"#%<>é"), "%22%23%25%3C>é");
}

TEST(XamlPages, XamlLayoutPage) {
    EXPECT_EQ(xamlLayoutPage("My News.xaml"),
              "<!doctype html>\n"
              "<html><head><meta charset=\"utf-8\">\n"
              "<script src=\"/lumora/layout.js\"></script>\n"
              "<script src=\"/lumora/xaml/values.js\"></script>\n"
              "<script src=\"/lumora/xaml/reader.js\"></script>\n"
              "<script src=\"/lumora/xaml/elements.js\"></script>\n"
              "<script src=\"/lumora/xaml/styles.js\"></script>\n"
              "<script src=\"/lumora/xaml/panels.js\"></script>\n"
              "<script src=\"/lumora/xaml/text.js\"></script>\n"
              "<script src=\"/lumora/xaml/templates.js\"></script>\n"
              "<script src=\"/lumora/xaml/shapes.js\"></script>\n"
              "<script src=\"/lumora/xaml/controls.js\"></script>\n"
              "<script src=\"/lumora/xaml/animation.js\"></script>\n"
              "<script src=\"/lumora/xaml/xaml.js\" data-xaml=\"My%20News.xaml\"></script>\n"
              "</head><body></body></html>\n");
}

TEST(XamlPages, SourcesCommentStampsInPathOrder) {
    TempFolder temp;
    writeFile(temp.path() / "b.xaml", "b");
    writeFile(temp.path() / "a.XAML", "a");
    writeFile(temp.path() / "c.txt", "c");
    writeFile(temp.path() / "sub" / "d.xaml", "d");
    writeFile(temp.path() / "one.json", "1");
    setWriteTime(temp.path() / "b.xaml", 1000);
    setWriteTime(temp.path() / "a.XAML", 2000);
    setWriteTime(temp.path() / "one.json", 0);
    const std::int64_t base = 11644473600LL * 10000000LL;
    EXPECT_EQ(sourcesComment({}, {temp.path()}, ".xaml"),
              fmt::format("<!-- sources: {} {} -->\n", base + 2000LL * 10000000LL, base + 1000LL * 10000000LL));
    EXPECT_EQ(sourcesComment({temp.path() / "one.json", temp.path() / "missing"}, {temp.path() / "none"}, ".json"),
              fmt::format("<!-- sources: {} 0 -->\n", base));
    EXPECT_EQ(sourcesComment({}, {}, ".xaml"), "<!-- sources: -->\n");
}

} // namespace
