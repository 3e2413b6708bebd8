// Every registered output and input type, walked through its reader, writer,
// live diff and factory.

#include <qn/channel/Channel.h>
#include <qn/channel/DataSourceType.h>
#include <qn/channel/InputFamily.h>
#include <qn/channel/OutputFamily.h>
#include <qn/channel/OutputSlot.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>
#include <string>

namespace qn::channel {
namespace {

using web::Json;

// A different value of the same JSON kind.
Json altered(const Json& value) {
    if (value.isBool()) return Json(!value.asBool(false));
    if (value.isInteger()) return Json(value.asInt(0) + 1);
    if (value.isDouble()) return Json(value.asDouble(0) / 2 + 0.01);
    if (value.isString()) return Json(value.asString("") + "x");
    return value;
}

bool contains(std::span<const std::string_view> keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::optional<OutputConfig> parse(const Json& body, const OutputConfig& base) {
    std::string error;
    return parseOutputConfig(body, base, error);
}

TEST(OutputFamilies, EveryTypeReadsBackWhatItWrites) {
    ASSERT_FALSE(outputFamilies().empty());
    for (const OutputFamily* family : outputFamilies()) {
        const std::string type(family->type);
        SCOPED_TRACE(type);
        EXPECT_EQ(findOutputFamily(type), family);
        OutputConfig config;
        config.id = "x1";
        config.type = type;
        const Json written = outputConfigToJson(config);
        const auto back = parse(written, OutputConfig{});
        ASSERT_TRUE(back);
        EXPECT_EQ(outputConfigToJson(*back).dump(), written.dump());
        EXPECT_EQ(back->supportsInterlace(), family->interlace);
        EXPECT_EQ(written.has("picture"), family->picture);
        EXPECT_EQ(written.has("interlaced"), family->interlace);

        // Each member changed on its own: the reader takes it, the writer
        // gives it back, and the live diff keeps the output exactly when it
        // is one of the type's live members.
        for (const auto& [key, value] : written.members()) {
            if (key == "id" || key == "type") continue;
            SCOPED_TRACE(key);
            Json body = written;
            body[key] = altered(value);
            const auto changed = parse(body, *back);
            if (!changed || outputConfigToJson(*changed) == written) continue; // refused or kept by its rule
            EXPECT_EQ(parse(outputConfigToJson(*changed), OutputConfig{})->id, "x1");
            EXPECT_EQ(outputConfigToJson(*parse(outputConfigToJson(*changed), OutputConfig{})).dump(),
                      outputConfigToJson(*changed).dump());
            const bool kept = outputIdentityText(*changed) == outputIdentityText(*back);
            EXPECT_EQ(kept, contains(family->liveKeys, key));
        }
        for (const auto live : family->liveKeys) EXPECT_TRUE(written.has(live)) << live;
    }
}

TEST(OutputFamilies, LiveMembersOfEachType) {
    const std::map<std::string, std::vector<std::string>> expected = {
        {"ndi", {"flickerFilter"}},
        {"decklink", {"flickerFilter"}},
        {"audio", {"volume"}},
        {"window", {"x", "y", "width", "height", "topmost", "hideCursor", "movable", "background"}},
        {"record", {}},
    };
    ASSERT_EQ(outputFamilies().size(), expected.size());
    for (const auto& [type, keys] : expected) {
        const OutputFamily* family = findOutputFamily(type);
        ASSERT_TRUE(family) << type;
        EXPECT_EQ(std::vector<std::string>(family->liveKeys.begin(), family->liveKeys.end()), keys) << type;
    }
}

TEST(OutputFamilies, FactoriesAndTheTypesThisBuildLacks) {
    for (const OutputFamily* family : outputFamilies()) {
        OutputConfig config;
        config.type = std::string(family->type);
        SCOPED_TRACE(config.type);
        const auto output = makeOutput(config, nullptr);
        EXPECT_EQ(output != nullptr, family->make != nullptr);
        if (output) {
            EXPECT_EQ(output->type(), family->type);
        }
    }
    OutputConfig record;
    record.type = "record";
    EXPECT_TRUE(makeOutput(record, nullptr));
    OutputConfig unknown;
    unknown.type = "foo";
    EXPECT_FALSE(findOutputFamily("foo"));
    EXPECT_FALSE(makeOutput(unknown, nullptr));
    std::string error;
    EXPECT_FALSE(parseOutputConfig(Json{{"type", "foo"}}, OutputConfig{}, error));
    EXPECT_EQ(error, "unknown output type 'foo' (expected ndi, decklink, audio, window or record)");
}

// A configuration whose chosen source has what it needs.
ChannelConfig channelWithSource(std::string_view source) {
    ChannelConfig c = newChannelConfig();
    c.source = std::string(source);
    c.ndiInput.source = "CAMERA (1)";
    c.webcam.device = "cam0";
    c.stream.url = "rtsp://camera/stream";
    return c;
}

TEST(InputFamilies, EverySourceReadsBackWhatItWritesAndRestartsOnAChange) {
    ASSERT_FALSE(inputFamilies().empty());
    for (const InputFamily* family : inputFamilies()) {
        SCOPED_TRACE(std::string(family->source));
        EXPECT_EQ(findInputFamily(family->source), family);
        const ChannelConfig base = channelWithSource(family->source);
        const Json written = channelConfigToJson(base);
        ASSERT_TRUE(written.get(family->key).isObject());
        std::string error;
        const auto back = parseChannelConfig(written, ChannelConfig{}, error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(channelConfigToJson(*back).dump(), written.dump());
        EXPECT_FALSE(channelNeedsRestart(base, *back));

        for (const auto& [key, value] : written.get(family->key).members()) {
            SCOPED_TRACE(key);
            Json body = written;
            body[family->key][key] = altered(value);
            const auto changed = parseChannelConfig(body, base, error);
            if (!changed || channelConfigToJson(*changed) == written) continue;
            const auto again = parseChannelConfig(channelConfigToJson(*changed), ChannelConfig{}, error);
            ASSERT_TRUE(again) << error;
            EXPECT_EQ(channelConfigToJson(*again).dump(), channelConfigToJson(*changed).dump());
            EXPECT_EQ(channelNeedsRestart(base, *changed), !contains(family->liveKeys, key));
        }
        // Of the live inputs this build makes the stream, webcam, NDI and SDI inputs.
        EXPECT_EQ(static_cast<bool>(makeInput(base)), family->source == "stream" || family->source == "webcam" ||
                                                          family->source == "ndi" || family->source == "sdi");
    }
    std::string error;
    EXPECT_FALSE(parseChannelConfig(Json{{"source", "nope"}}, ChannelConfig{}, error));
    EXPECT_EQ(error,
              "source must be 'web', 'lumora', 'graphics', 'window', 'display', 'ndi', 'sdi', 'webcam' or 'stream'");
}

TEST(DataSourceTypes, TheFiveTypesAreRegistered) {
    for (const char* type : {"file", "http", "port", "raceresult", "zeitscore"}) {
        const DataSourceType* entry = findDataSourceType(type);
        ASSERT_TRUE(entry) << type;
        EXPECT_EQ(entry->type, type);
    }
    EXPECT_FALSE(findDataSourceType("File"));
}

} // namespace
} // namespace qn::channel
