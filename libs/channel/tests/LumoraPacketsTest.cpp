#include <gtest/gtest.h>

#include "qn/channel/LumoraLog.h"
#include "qn/channel/LumoraPackets.h"

using namespace qn::channel;

TEST(LumoraPackets, TypeSniff) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"$type":"Tessel.Packets.ShowLayoutPacket, Tessel.Packets","LayoutName":"x"})", "ShowLayoutPacket"},
        {R"({"$type" : "Tessel.Packets.RequestOnAirPacket"})", "RequestOnAirPacket"},
        {R"({"$type":"Plain"})", "Plain"},
        {R"({"LayoutName":"x"})", ""},
        {R"({"$type":)", ""},
        {R"({"$type":"Unterminated)", ""},
        {std::string(250, ' ') + R"({"$type":"Tessel.Packets.Late, Tessel.Packets"})", ""},
    };
    for (const auto& [packet, type] : cases) EXPECT_EQ(packetType(packet), type) << packet;
}

TEST(LumoraPackets, Summary) {
    EXPECT_EQ(packetSummary(R"({"$type":"Tessel.Packets.SetPropertyPacket, Tessel.Packets","LayoutName":"Lower",)"
                            R"("ElementName":"Name","PropertyName":"Text","Value":"Ann"})"),
              "SetPropertyPacket Lower.Name.Text = Ann");
    EXPECT_EQ(packetSummary(R"({"$type":"X.CallMethodPacket","LayoutName":"L","MethodName":"Go","Filename":"a.html"})"),
              "CallMethodPacket L.Go() (a.html)");
    EXPECT_EQ(packetSummary("not json"), "(no $type)");
    EXPECT_EQ(packetSummary(R"({"StoryboardName":"In","PropertyName":"W","Value":12.5})"), "(no $type).W = 12.5 In");
    const std::string longValue(200, 'v');
    EXPECT_EQ(packetSummary(R"({"LayoutName":")" + longValue + "\"}"), "(no $type) " + std::string(117, 'v') + "...");
    // Characters, not bytes: 120 of them stay whole, and a cut keeps UTF-8 intact.
    const auto repeat = [](const std::string& unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    EXPECT_EQ(packetSummary(R"({"LayoutName":")" + repeat("\u00e9", 120) + "\"}"), "(no $type) " + repeat("é", 120));
    EXPECT_EQ(packetSummary(R"({"LayoutName":")" + repeat("é", 121) + "\"}"), "(no $type) " + repeat("é", 117) + "...");
}

TEST(LumoraPackets, Base64) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(std::vector<std::uint8_t>(in.begin(), in.end())), out);
}

TEST(LumoraLog, RingNumbering) {
    LumoraLog log;
    for (int i = 0; i < 2005; ++i) log.add("info", std::to_string(i + 1));
    auto all = log.entries(5000, 0);
    ASSERT_EQ(all.size(), 2000u);
    EXPECT_EQ(all.front().seq, 6u);
    EXPECT_EQ(all.back().seq, 2005u);
    auto tail = log.entries(10, 2000);
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail.front().seq, 2001u);
    auto newest = log.entries(3, 0);
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest.front().seq, 2003u);
    log.clear();
    EXPECT_TRUE(log.entries(10, 0).empty());
    log.add("warn", "after");
    EXPECT_EQ(log.entries(10, 0).at(0).seq, 2006u);
}
