#include <qn/channel/OutputConfig.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn::channel {
namespace {

using web::Json;

Json json(const std::string& text) {
    std::string error;
    auto value = Json::parse(text, &error);
    EXPECT_TRUE(value) << text << ": " << error;
    return value.value_or(Json());
}

OutputConfig ofType(const char* type) {
    OutputConfig out;
    out.type = type;
    return out;
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (const auto& member : object.members()) names.push_back(member.first);
    return names;
}

TEST(OutputConfig, ParseErrors) {
    struct Case {
        const char* body;
        OutputConfig base;
        const char* error;
    };
    OutputConfig unnamed;
    unnamed.ndi.name.clear();
    const Case cases[] = {
        {R"([])", {}, "output must be an object"},
        {R"("ndi")", {}, "output must be an object"},
        {R"({"picture": "Program"})", {}, "output picture must be 'program' or 'preview'"},
        {R"({"type": "record", "picture": "clean"})", {}, "output picture must be 'program' or 'preview'"},
        {R"({"name": ""})", {}, "NDI source name must not be empty"},
        {R"({"alpha": false})", unnamed, "NDI source name must not be empty"},
        {R"({"type": "record", "codec": "PRORES"})", {}, "record codec must be 'prores', 'prores-noalpha', "
                                                         "'cineform', 'utvideo', 'h264' or 'mpeg2'"},
        {R"({"type": "record", "codec": ""})", {}, "record codec must be 'prores', 'prores-noalpha', "
                                                   "'cineform', 'utvideo', 'h264' or 'mpeg2'"},
        {R"({"type": "sdi"})", {}, "unknown output type 'sdi' (expected ndi, decklink, audio, window or record)"},
        {R"({"type": "NDI"})", {}, "unknown output type 'NDI' (expected ndi, decklink, audio, window or record)"},
    };
    for (const auto& c : cases) {
        std::string error;
        const OutputConfig before = c.base;
        EXPECT_FALSE(parseOutputConfig(json(c.body), c.base, error)) << c.body;
        EXPECT_EQ(error, c.error) << c.body;
        EXPECT_EQ(c.base, before);
    }
}

TEST(OutputConfig, Clamps) {
    struct Case {
        const char* body;
        OutputConfig base;
        void (*check)(const OutputConfig&);
    };
    const Case cases[] = {
        {R"({"segmentMinutes": 2000})", ofType("record"), [](const OutputConfig& o) { EXPECT_EQ(o.record.segmentMinutes, 1440); }},
        {R"({"segmentMinutes": -1})", ofType("record"), [](const OutputConfig& o) { EXPECT_EQ(o.record.segmentMinutes, 0); }},
        {R"({"folder": "  /srv/rec \t"})", ofType("record"), [](const OutputConfig& o) { EXPECT_EQ(o.record.folder, "/srv/rec"); }},
        {R"({"x": -40000, "y": 40000})", ofType("window"), [](const OutputConfig& o) {
             EXPECT_EQ(o.window.x, -32000);
             EXPECT_EQ(o.window.y, 32000);
         }},
        {R"({"width": 20000, "height": -1})", ofType("window"), [](const OutputConfig& o) {
             EXPECT_EQ(o.window.width, 16384);
             EXPECT_EQ(o.window.height, 0);
         }},
        {R"({"width": 1e12})", ofType("window"), [](const OutputConfig& o) { EXPECT_EQ(o.window.width, 16384); }},
        {R"({"volume": 1.5})", ofType("audio"), [](const OutputConfig& o) { EXPECT_EQ(o.audio.volume, 1.0f); }},
        {R"({"volume": -0.1})", ofType("audio"), [](const OutputConfig& o) { EXPECT_EQ(o.audio.volume, 0.0f); }},
        {R"({"flickerFilter": 1})", ofType("ndi"), [](const OutputConfig& o) { EXPECT_EQ(o.flickerFilter, 0.33f); }},
        {R"({"flickerFilter": -2})", ofType("decklink"), [](const OutputConfig& o) { EXPECT_EQ(o.flickerFilter, 0.0f); }},
        {R"({"preroll": 50, "keyLevel": 999})", ofType("decklink"), [](const OutputConfig& o) {
             EXPECT_EQ(o.decklink.preroll, 50);
             EXPECT_EQ(o.decklink.keyLevel, 999);
         }},
        {R"({"sdiLevel": "b"})", ofType("decklink"), [](const OutputConfig& o) { EXPECT_TRUE(o.decklink.sdiLevelA); }},
        {R"({"sdiLevel": "B"})", ofType("decklink"), [](const OutputConfig& o) { EXPECT_FALSE(o.decklink.sdiLevelA); }},
        {R"({"keying": "external"})", ofType("decklink"), [](const OutputConfig& o) { EXPECT_EQ(o.decklink.keying, KeyingMode::External); }},
        {R"({"keying": "INTERNAL"})", ofType("decklink"), [](const OutputConfig& o) { EXPECT_EQ(o.decklink.keying, KeyingMode::None); }},
        {R"({"interlaced": true, "flickerFilter": 0.3})", ofType("window"), [](const OutputConfig& o) {
             EXPECT_FALSE(o.interlaced);
             EXPECT_EQ(o.flickerFilter, 0.125f);
         }},
        {R"({"persistentId": 81985529216486895, "device": "2"})", ofType("decklink"), [](const OutputConfig& o) {
             EXPECT_EQ(o.decklink.persistentId, 81985529216486895);
             EXPECT_EQ(o.decklink.device, 2);
         }},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto out = parseOutputConfig(json(c.body), c.base, error);
        ASSERT_TRUE(out) << c.body << ": " << error;
        SCOPED_TRACE(c.body);
        c.check(*out);
    }
}

TEST(OutputConfig, KeepsKeyingOverAnUnknownText) {
    OutputConfig base = ofType("decklink");
    base.decklink.keying = KeyingMode::Internal;
    std::string error;
    EXPECT_EQ(parseOutputConfig(json(R"({"keying": "External"})"), base, error)->decklink.keying, KeyingMode::Internal);
    EXPECT_EQ(parseOutputConfig(json(R"({"keying": "none"})"), base, error)->decklink.keying, KeyingMode::None);
}

TEST(OutputConfig, SwitchingTypeKeepsEachTypesSettings) {
    std::string error;
    auto out = parseOutputConfig(json(R"({"name": "Studio A", "groups": "g1", "alpha": false})"), OutputConfig{}, error);
    ASSERT_TRUE(out);
    out = parseOutputConfig(json(R"({"type": "record", "name": "take", "codec": "h264"})"), *out, error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->record.name, "take");
    EXPECT_EQ(out->ndi.name, "Studio A");
    out = parseOutputConfig(json(R"({"type": "ndi"})"), *out, error);
    ASSERT_TRUE(out) << error;
    EXPECT_EQ(out->ndi.name, "Studio A");
    EXPECT_EQ(out->ndi.groups, "g1");
    EXPECT_FALSE(out->ndi.alpha);
    EXPECT_EQ(out->record.codec, "h264");
}

TEST(OutputConfig, WritesTheDefaultInOrder) {
    const Json written = outputConfigToJson(defaultOutputConfig());
    EXPECT_EQ(written.dump(), R"({"id":"","type":"ndi","enabled":true,"picture":"program","interlaced":false,)"
                              R"("flickerFilter":0.125,"name":"Stagewell","groups":"","alpha":true})");
}

TEST(OutputConfig, WritesTheMembersOfEachType) {
    struct Case {
        const char* type;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"decklink", {"id", "type", "enabled", "picture", "interlaced", "flickerFilter", "device", "persistentId",
                      "keying", "keyLevel", "preroll", "audio", "sdiLevel"}},
        {"audio", {"id", "type", "enabled", "device", "volume"}},
        {"window", {"id", "type", "enabled", "picture", "x", "y", "width", "height", "topmost", "hideCursor",
                    "movable", "background"}},
        {"record", {"id", "type", "enabled", "picture", "name", "folder", "codec", "segmentMinutes", "audio"}},
        {"future", {"id", "type", "enabled", "picture"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keys(outputConfigToJson(ofType(c.type))), c.keys) << c.type;

    OutputConfig flicker = ofType("ndi");
    flicker.flickerFilter = 0.33f;
    EXPECT_EQ(outputConfigToJson(flicker).get("flickerFilter").asDouble(0), static_cast<double>(0.33f));
}

TEST(OutputConfig, WriteParseWriteIsIdentity) {
    std::vector<OutputConfig> outputs;
    OutputConfig ndi = ofType("ndi");
    ndi.id = "o3";
    ndi.interlaced = true;
    ndi.flickerFilter = 0.33f;
    ndi.ndi = {"Cam \"1\"", "a,b", false};
    outputs.push_back(ndi);
    OutputConfig card = ofType("decklink");
    card.picture = "preview";
    card.decklink = {-5, 3, KeyingMode::External, 128, 7, false, false};
    outputs.push_back(card);
    OutputConfig audio = ofType("audio");
    audio.enabled = false;
    audio.audio = {"alsa_output.pci", 0.7f};
    outputs.push_back(audio);
    OutputConfig window = ofType("window");
    window.window = {-1920, 10, 1280, 720, false, false, true, "#102030"};
    outputs.push_back(window);
    OutputConfig record = ofType("record");
    record.record = {"Show", "/srv/rec", "utvideo", 0, false};
    outputs.push_back(record);

    for (const auto& output : outputs) {
        const Json written = outputConfigToJson(output);
        std::string error;
        const auto parsed = parseOutputConfig(*Json::parse(written.dump()), output, error);
        ASSERT_TRUE(parsed) << output.type << ": " << error;
        EXPECT_EQ(*parsed, output) << output.type;
        EXPECT_EQ(outputConfigToJson(*parsed), written) << output.type;
        // Over the default record only the written type's settings come back.
        const auto fresh = parseOutputConfig(written, OutputConfig{}, error);
        ASSERT_TRUE(fresh) << output.type << ": " << error;
        EXPECT_EQ(outputConfigToJson(*fresh), written) << output.type;
    }
}

TEST(OutputConfig, TrimSpaces) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"  a b  ", "a b"},
        {"\"", "\""},
        {"\"\"", ""},
        {"'x'", "x"},
        {" \" spaced \" ", " spaced "},
        {"\"mixed'", "\"mixed'"},
        {"\"\"a\"\"", "\"a\""},
        {"'", "'"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpaces(c.in), c.out) << "[" << c.in << "]";
}

TEST(OutputConfig, KeyingNames) {
    EXPECT_EQ(keyingName(KeyingMode::None), "none");
    EXPECT_EQ(keyingName(KeyingMode::Internal), "internal");
    EXPECT_EQ(keyingName(KeyingMode::External), "external");
    EXPECT_EQ(keyingName(static_cast<KeyingMode>(7)), "none");
}

} // namespace
} // namespace qn::channel
