#include <gtest/gtest.h>

#include <qn/scanout/VideoOutput.h>

using namespace qn::scanout;

TEST(OutputStatus, StateNamesFallBackToStopped) {
    EXPECT_STREQ(outputStateName(0), "stopped");
    EXPECT_STREQ(outputStateName(1), "running");
    EXPECT_STREQ(outputStateName(2), "error");
    EXPECT_STREQ(outputStateName(7), "stopped");
    EXPECT_STREQ(outputStateName(-1), "stopped");
}

TEST(OutputStatus, FreshRecordShowsOnlyTheCommonFields) {
    OutputStatus fresh;
    EXPECT_EQ(fresh.connections, -1);
    EXPECT_EQ(fresh.buffered, -1);
    EXPECT_EQ(fresh.recording, -1);
    auto json = outputStatusJson(fresh);
    EXPECT_EQ(json.dump(), R"({"state":"stopped","message":"","framesOut":0,"framesDropped":0,"framesLate":0,)"
                           R"("tally":{"program":false,"preview":false}})");
}

TEST(OutputStatus, DeviceAndRecordingFieldsAppearWhenTheyApply) {
    OutputStatus s;
    s.state = OutputRunning;
    s.connections = 0;
    s.buffered = 3;
    s.recording = 0;
    s.file = "/tmp/a.mov";
    s.bytes = 1234;
    s.tallyPreview = true;
    auto json = outputStatusJson(s);
    EXPECT_EQ(json["state"].asString(""), "running");
    EXPECT_EQ(json["connections"].asInt(-99), 0);
    EXPECT_EQ(json["buffered"].asInt(-99), 3);
    EXPECT_FALSE(json["recording"].asBool(true));
    EXPECT_EQ(json["file"].asString(""), "/tmp/a.mov");
    EXPECT_EQ(json["bytes"].asInt(-99), 1234);
    EXPECT_TRUE(json["tally"]["preview"].asBool(false));
    s.recording = 1;
    EXPECT_TRUE(outputStatusJson(s)["recording"].asBool(false));
}

namespace {
struct MinimalOutput : VideoOutput {
    std::string_view type() const override { return "minimal"; }
    bool start(const VideoMode&) override { return true; }
    void stop() override {}
    bool wantsVideo() const override { return false; }
    OutputStatus status() const override { return {}; }
};
} // namespace

TEST(OutputStatus, InterfaceDefaults) {
    MinimalOutput out;
    auto f = out.frameFormat();
    EXPECT_EQ(f.format, PixelFormat::UYVY);
    EXPECT_FALSE(f.unpremultiply);
    EXPECT_FALSE(f.interlaced);
    EXPECT_EQ(f.flicker, 0.0f);
    EXPECT_TRUE(out.wantsFrame());
    EXPECT_FALSE(out.isIdle());
    EXPECT_FALSE(out.isClock());
    EXPECT_TRUE(out.waitReady(100));
}
