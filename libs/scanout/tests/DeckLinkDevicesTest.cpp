// The DeckLink device helpers against the simulated driver.

#include "DeckLinkTestSupport.h"

#include <qn/scanout/DeckLinkDevices.h>
#include <qn/scanout/VideoMode.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace qn::scanout::test {
namespace {

namespace dl = decklink;

TEST(DeckLinkModes, TheTableMapsStandardModesOnly) {
    const auto& table = deckLinkModeTable();
    ASSERT_EQ(table.size(), 22u);
    EXPECT_EQ(table.front().name, "720p50");
    EXPECT_EQ(deckLinkDisplayMode("1080i5994"), dl::fourCC("Hi59"));
    EXPECT_EQ(deckLinkDisplayMode("2160p60"), dl::fourCC("4k60"));
    EXPECT_EQ(dl::fourCC("Hi59"), 0x48693539u); // the first character is the highest byte
    for (const char* none : {"custom", "1080I50", "576i50", ""}) EXPECT_FALSE(deckLinkDisplayMode(none)) << none;
    for (const auto& row : table) EXPECT_TRUE(findVideoMode(std::string(row.name))) << row.name;
}

TEST(DeckLinkDevices, GenerationsAndWhyACardCannotOutput) {
    Sim::load(R"({"cards":[
        {"name":"A","model":"M16","persistentId":11,"busy":true},
        {"name":"B","output":"14.3-15.x","modes":["720p50","1080i50"]},
        {"name":"C","output":"11.5-14.2","internalKeying":false},
        {"name":"D","output":"","videoIOSupport":1},
        {"name":"E","output":"","videoIOSupport":3},
        {"name":"F","output":"","attributes":false}]})");
    std::string error = "?";
    const auto devices = listDeckLinkDevices(&error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(devices.size(), 6u);
    struct Expect {
        const char* api;
        const char* status;
    };
    const Expect expected[] = {
        {"16.x", ""},
        {"14.3-15.x", ""},
        {"11.5-14.2", ""},
        {"", "input only (set this connector to output in Blackmagic Desktop Video Setup)"},
        {"", "no output interface (unsupported Desktop Video version?)"},
        {"", "not supported by this Desktop Video version (11.5 or newer required)"},
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i].name);
        EXPECT_EQ(devices[i].index, std::int32_t(i));
        EXPECT_EQ(devices[i].api, expected[i].api);
        EXPECT_EQ(devices[i].status, expected[i].status);
        EXPECT_EQ(devices[i].canOutput, std::string(expected[i].api) != "");
        if (!devices[i].canOutput) {
            EXPECT_TRUE(devices[i].formats.empty());
        }
    }
    EXPECT_EQ(devices[0].formats.size(), 22u);
    EXPECT_EQ(devices[1].formats, (std::vector<std::string>{"720p50", "1080i50"}));
    EXPECT_EQ(devices[0].persistentId, 11);
    EXPECT_EQ(devices[0].model, "M16");
    EXPECT_TRUE(devices[0].playbackBusy);
    EXPECT_FALSE(devices[2].internalKeying);
    EXPECT_EQ(devices[5].persistentId, 0);

    std::vector<std::string> keys;
    const web::Json json = deckLinkDeviceJson(devices[1]);
    for (const auto& [key, value] : json.members()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "persistentId", "name", "model", "canOutput", "internalKeying",
                                              "externalKeying", "formats", "api", "status", "playbackBusy"}));
    EXPECT_EQ(deckLinkApiVersion(), "16.0.1");
}

std::string openedName(std::int64_t persistentId, std::int32_t index, std::string& error) {
    dl::IDeckLink* card = openDeckLinkDevice(persistentId, index, error);
    if (!card) return {};
    dl::Text text = nullptr;
    card->GetDisplayName(&text);
    const std::string name = takeDriverText(text);
    card->Release();
    return name;
}

TEST(DeckLinkDevices, OpenByPersistentIdThenIndex) {
    Sim::load(R"({"cards":[{"name":"A","persistentId":11},{"name":"B","persistentId":22}]})");
    std::string error;
    EXPECT_EQ(openedName(22, 0, error), "B");
    EXPECT_EQ(openedName(0, 0, error), "A");
    EXPECT_EQ(openedName(99, 1, error), "B"); // no card has it: the index decides
    // The cards change places: the persistent id still finds its card.
    Sim::load(R"({"cards":[{"name":"B","persistentId":22},{"name":"A","persistentId":11}]})");
    EXPECT_EQ(openedName(22, 1, error), "B");
    EXPECT_EQ(openedName(0, 5, error), "");
    EXPECT_EQ(error, "DeckLink device not found");
}

TEST(DeckLinkDevices, SdiLevelIsWrittenOnlyWhenItChanges) {
    Sim::load(R"({"cards":[{"levelA":true},{"fail":["SetFlag"]},{"configuration":false}]})");
    std::string error;
    auto level = [&](int card, bool levelA) {
        dl::IDeckLink* device = openDeckLinkDevice(0, card, error);
        const int result = setSdiLevel(device, levelA);
        device->Release();
        return result;
    };
    bool levelA = false;
    EXPECT_EQ(level(0, true), 0);
    EXPECT_EQ(Sim::levelWrites(0, &levelA), 0);
    EXPECT_EQ(level(0, false), 1);
    EXPECT_EQ(Sim::levelWrites(0, &levelA), 1);
    EXPECT_FALSE(levelA);
    EXPECT_EQ(level(1, false), 2);
    EXPECT_EQ(level(2, false), 2);
}

TEST(DeckLinkDevices, WithoutDriverTheListIsEmptyWithItsReason) {
    // A process of its own: the driver is looked for once per process.
    FILE* pipe = ::popen("env -u LD_LIBRARY_PATH " QN_DECKLINK_LIST, "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> buffer{};
    std::string out;
    while (std::fgets(buffer.data(), int(buffer.size()), pipe)) out += buffer.data();
    EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 0);
    EXPECT_EQ(out, "{\"version\":\"\",\"error\":\"DeckLink driver (Blackmagic Desktop Video) not installed\","
                   "\"devices\":[]}\n");
}

} // namespace
} // namespace qn::scanout::test
