#include "lumoranative/ConfigurationDocument.h"
#include "lumoranative/JsonFiles.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace lumoranative {
namespace {

using qn::web::Json;
using test::TempFolder;

Json parsed(const std::string& text) {
    std::string error;
    auto v = Json::parse(text, &error);
    EXPECT_TRUE(v) << error;
    return v ? *v : Json();
}

struct PathCase {
    const char* folder;
    const char* value;
    const char* stored;
};

TEST(DocumentPaths, RelativeRule) {
    const PathCase cases[] = {
        {"/shows/A", "/shows/A/Layouts", "Layouts"},
        {"/shows/A", "/shows/A/Layouts/", "Layouts"},
        {"/shows/A", "//shows/A//Layouts//", "Layouts"},
        {"/shows/A", "/shows/A/./x/../Layouts", "Layouts"},
        {"/shows/A", "/shows/A/Layouts/Sub", "Layouts/Sub"},
        {"/shows/A", "/shows/A", "."},
        {"/shows/A", "/shows/A/", "."},
        {"/shows/A", "  /shows/A/Layouts \t", "Layouts"},
        {"/shows/A", "/shows/B", "/shows/B"},             // would begin with ".."
        {"/shows/A", "/shows/AB/x", "/shows/AB/x"},       // a prefix of the text is not the folder
        {"/shows/A", "/other/place", "/other/place"},
        {"/shows/A", "Layouts", "Layouts"},               // relative values are left alone
        {"/shows/A", "   ", "   "},
        {"/shows/A", "", ""},
        {"", "/shows/A/Layouts", "/shows/A/Layouts"},
        {"/shows/A/", "/shows/A/Layouts", "Layouts"},
        {"/", "/shows", "shows"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeDocumentPath(std::filesystem::path(c.folder).lexically_normal(), c.value), c.stored)
            << c.folder << " | " << c.value;
}

TEST(DocumentPaths, AbsoluteRule) {
    const PathCase cases[] = {
        {"/shows/A", "Layouts", "/shows/A/Layouts"},
        {"/shows/A", "Layouts/", "/shows/A/Layouts"},
        {"/shows/A", ".", "/shows/A"},
        {"/shows/A", "Layouts/../Media", "/shows/A/Media"},
        {"/shows/A", "../B", "/shows/B"},
        {"/shows/A", " Layouts ", "/shows/A/Layouts"},
        {"/shows/A", "/abs/x", "/abs/x"},
        {"/shows/A", " /abs/x ", " /abs/x "},
        {"/shows/A", "   ", "   "},
        {"/", ".", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(absoluteDocumentPath(c.folder, c.value), c.stored) << c.folder << " | " << c.value;
}

Json showDocument(const std::string& base) {
    std::string error;
    auto channel = parseChannelConfig(
        parsed(R"({"lumora":{"folder":")" + base + R"(/Layouts"},"url":"http://x","window":{"title":"w"},"ndiInput":{"source":"C"},"webcam":{},"stream":{},"display":{},"sdiInput":{}})"),
        newChannelConfig(), &error);
    std::vector<DataSourceConfig> sources{
        *parseDataSourceConfig(parsed(R"({"name":"F","type":"file","filename":")" + base + R"(/data/scores.json"})"), {}, &error),
        *parseDataSourceConfig(parsed(R"({"name":"H","type":"http","filename":")" + base + R"(/x","url":"http://h)" + base + R"(/y"})"), {}, &error)};
    GraphicsSettings graphics{base + "/ograf", true, "0.0.0.0", 5250};
    return configurationDocument(*channel, sources, graphics);
}

TEST(Document, BuilderDropsThisComputersMembersAndKeepsOrder) {
    const auto doc = showDocument("/shows/A");
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "version", "app", "channel", "sources", "graphics"}));
    EXPECT_EQ(doc.getString("type", ""), "lumoraNativeConfig");
    EXPECT_EQ(doc.getInt("version", 0), 1);
    EXPECT_EQ(doc.getString("app", ""), "Varnel Lumora Native 26.11.4");
    for (const char* gone : {"url", "window", "display", "ndiInput", "sdiInput", "webcam", "stream"})
        EXPECT_FALSE(doc.get("channel").has(gone)) << gone;
    EXPECT_TRUE(doc.get("channel").has("outputs"));
}

TEST(Document, MovedBetweenFoldersTakesItsPathsAlong) {
    TempFolder tmp;
    const auto a = tmp.path() / "A";
    const auto b = tmp.path() / "moved" / "B";
    const auto doc = showDocument(a.string());
    const auto stored = makePathsRelative(doc, a / "x" / "..");
    EXPECT_EQ(stored.get("channel").get("lumora").getString("folder", ""), "Layouts");
    EXPECT_EQ(stored.get("graphics").getString("folder", ""), "ograf");
    EXPECT_EQ(stored.get("sources").at(0).getString("filename", ""), "data/scores.json");
    // Another type's members are never touched, even when they look like paths.
    EXPECT_EQ(stored.get("sources").at(1).getString("url", ""), "http://h" + a.string() + "/y");
    EXPECT_EQ(stored.get("sources").at(1).has("filename"), false);

    ASSERT_TRUE(writeFileAtomically(a / "show.LumoraNativeConfig", stored.dump(2) + "\n"));
    std::filesystem::create_directories(b.parent_path());
    std::filesystem::rename(a, b);

    std::string error;
    auto read = readConfigurationDocument(b / "show.LumoraNativeConfig", &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->get("channel").get("lumora").getString("folder", ""), (b / "Layouts").string());
    EXPECT_EQ(read->get("graphics").getString("folder", ""), (b / "ograf").string());
    EXPECT_EQ(read->get("sources").at(0).getString("filename", ""), (b / "data" / "scores.json").string());

    auto config = parseConfiguration(*read, newChannelConfig(), 8091, error, nullptr);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(lumoraFolder(*config->channel), (b / "Layouts").string());
    EXPECT_EQ(config->sources->at(0).filename, (b / "data" / "scores.json").string());
    EXPECT_EQ(config->graphics->folder, (b / "ograf").string());
}

TEST(Document, PathsOutsideTheFolderStayAbsolute) {
    const auto doc = showDocument("/shows/B");
    const auto stored = makePathsRelative(doc, "/shows/A");
    EXPECT_EQ(stored.get("channel").get("lumora").getString("folder", ""), "/shows/B/Layouts");
    const auto read = makePathsAbsolute(stored, "/elsewhere");
    EXPECT_EQ(read.get("channel").get("lumora").getString("folder", ""), "/shows/B/Layouts");
}

TEST(Document, RebasingLeavesOddShapesAlone) {
    const auto odd = parsed(R"({"channel":{"lumora":"x"},"graphics":[1],"sources":{"type":"file","filename":"a"}})");
    EXPECT_EQ(makePathsAbsolute(odd, "/f"), odd);
    const auto mixed = parsed(R"({"sources":[3,{"type":"file","filename":7},{"type":"FILE","filename":"a"},{"type":"file","filename":"a"}]})");
    const auto read = makePathsAbsolute(mixed, "/f");
    EXPECT_EQ(read.get("sources").dump(), R"([3,{"type":"file","filename":7},{"type":"FILE","filename":"a"},{"type":"file","filename":"/f/a"}])");
}

struct ParseCase {
    const char* name;
    const char* document;
    const char* error; // empty: accepted
    bool invalid;
};

TEST(DocumentParser, MessagesAndTheInvalidFlag) {
    const ParseCase cases[] = {
        {"not_object", "[]", "the file is not a Lumora Native configuration", false},
        {"other_type", R"({"type":"somethingElse","channel":{}})",
         "the file is not a Lumora Native configuration (its type is 'somethingElse')", false},
        {"type_case", R"({"type":"LumoraNativeConfig","channel":{}})",
         "the file is not a Lumora Native configuration (its type is 'LumoraNativeConfig')", false},
        {"no_type", R"({"channel":{}})", "", false},
        {"non_string_type", R"({"type":5,"graphics":{}})", "", false},
        {"only_version_app", R"({"type":"lumoraNativeConfig","version":1,"app":"x"})",
         "the file has no channel, data sources or graphics settings", false},
        {"sources_object", R"({"sources":{"name":"A"}})", "the file has no channel, data sources or graphics settings", false},
        {"bad_channel", R"({"channel":{"lumora":{"port":70000}}})", "channel: Lumora port must be 1..65535", false},
        {"port_conflict", R"({"channel":{"lumora":{"port":8091}}})",
         "Lumora port 8091 is the port of this application's control server", true},
        {"bad_source", R"({"sources":[{"name":"A","type":"file"},{"type":"file"}]})", "data source 2: a source needs a name", false},
        {"duplicate_source", R"({"sources":[{"name":"A","type":"file"},{"name":"A","type":"http"}]})",
         "there are two data sources named 'A'", false},
        {"names_differ_in_case", R"({"sources":[{"name":"A","type":"file"},{"name":"a","type":"http"}]})", "", false},
        {"bad_graphics", R"({"graphics":{"amcp":{"port":0}}})", "graphics: AMCP port must be 1..65535", false},
    };
    for (const auto& c : cases) {
        std::string error;
        bool invalid = !c.invalid;
        auto result = parseConfiguration(parsed(c.document), newChannelConfig(), 8091, error, &invalid);
        EXPECT_EQ(result.has_value(), std::string(c.error).empty()) << c.name;
        if (!result) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_EQ(invalid, c.invalid) << c.name;
    }
}

TEST(DocumentParser, MergesOverTheRunningChannelAndPinsIt) {
    std::string error;
    auto base = parseChannelConfig(parsed(R"({"ndiInput":{"name":"CAM 1"},"webcam":{"device":"v4l"},"lumora":{"port":6611,"maskMemoryMB":64}})"),
                                   newChannelConfig(), &error);
    auto result = parseConfiguration(parsed(R"({"channel":{"id":"x","source":"web","name":"Show","lumora":{"folder":"/l"}}})"),
                                     *base, 8091, error, nullptr);
    ASSERT_TRUE(result) << error;
    const auto json = channelConfigToJson(*result->channel);
    EXPECT_EQ(channelId(*result->channel), "main");
    EXPECT_EQ(channelSource(*result->channel), "lumora");
    EXPECT_EQ(json.get("ndiInput").getString("name", ""), "CAM 1");
    EXPECT_EQ(json.get("webcam").getString("device", ""), "v4l");
    EXPECT_EQ(json.get("lumora").getInt("port", 0), 6611);
    EXPECT_EQ(json.get("lumora").getInt("maskMemoryMB", 0), 64);
    EXPECT_EQ(json.get("lumora").getString("folder", ""), "/l");
    EXPECT_FALSE(result->sources);
    EXPECT_FALSE(result->graphics);
}

TEST(DocumentParser, GraphicsWithoutAmcpSwitchesItOff) {
    std::string error;
    auto result = parseConfiguration(parsed(R"({"graphics":{"folder":"/g"}})"), newChannelConfig(), 8091, error, nullptr);
    ASSERT_TRUE(result) << error;
    EXPECT_FALSE(result->graphics->amcpEnabled);
    EXPECT_EQ(result->graphics->amcpPort, 5250);
    EXPECT_EQ(result->graphics->amcpBindAddress, "0.0.0.0");
    EXPECT_FALSE(result->channel);
}

TEST(DocumentParser, DefaultDocumentPath) {
    EXPECT_EQ(defaultConfigurationPath("/data/Varnel/LumoraNative/config.json"),
              std::filesystem::path("/data/Varnel/LumoraNative/Configurations/Default.LumoraNativeConfig"));
}

} // namespace
} // namespace lumoranative
