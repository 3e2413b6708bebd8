#include <gtest/gtest.h>

#include <qn/scanout/VideoInput.h>

using namespace qn::scanout;

TEST(InputRecords, StateNames) {
    EXPECT_STREQ(inputStateName(0), "stopped");
    EXPECT_STREQ(inputStateName(1), "waiting");
    EXPECT_STREQ(inputStateName(2), "receiving");
    EXPECT_STREQ(inputStateName(3), "error");
    EXPECT_STREQ(inputStateName(7), "stopped");
}

TEST(InputRecords, Defaults) {
    InputStatus status;
    EXPECT_EQ(status.state, InputStopped);
    EXPECT_TRUE(status.message.empty());
    EXPECT_TRUE(status.description.empty());
    EXPECT_EQ(status.framesIn, 0);

    InputVideoFrame frame;
    EXPECT_EQ(frame.format, PixelFormat::UYVY);
    EXPECT_EQ(frame.bt709, 1);
    EXPECT_EQ(frame.rate, (FrameRate{50, 1}));
    EXPECT_EQ(frame.data, nullptr);
}

TEST(InputRecords, FrameSizeCountsTheAlphaPlane) {
    EXPECT_EQ(inputFrameSize(PixelFormat::UYVA, 1920, 1080, 3840), 1080LL * (3840 + 1920));
    EXPECT_EQ(inputFrameSize(PixelFormat::UYVY, 1920, 1080, 3840), 1080LL * 3840);
    EXPECT_EQ(inputFrameSize(PixelFormat::BGRA, 1920, 1080, 7680), 1080LL * 7680);
    EXPECT_EQ(inputFrameSize(PixelFormat::BGRA, 0, 1080, 7680), 0);
}
