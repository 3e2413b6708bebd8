#include <gtest/gtest.h>

#include "qn/web/Text.h"

TEST(Text, ToLower) {
    EXPECT_EQ(qn::toLower(""), "");
    EXPECT_EQ(qn::toLower("Clip.MP4"), "clip.mp4");
    // Upper-case A with diaeresis (C3 84) keeps its bytes.
    EXPECT_EQ(qn::toLower("\xC3\x84X"), "\xC3\x84x");
    EXPECT_EQ(qn::toLower("[@Z`]"), "[@z`]");
}
