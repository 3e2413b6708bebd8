#include "FrameLedger.h"

#include <gtest/gtest.h>

namespace qn::browser {
namespace {

using Clock = FrameLedger::Clock;
using std::chrono::milliseconds;

constexpr std::int64_t interval = 20'000;

TEST(FrameLedgerTest, PicturesMatchTheirBeginFrameByStampMinusInterval) {
    FrameLedger ledger;
    for (std::int64_t f : {1'000'000, 1'020'000, 1'040'000}) {
        ledger.sent(f);
    }
    // The engine's stamp is the frame time plus the interval, to the
    // microsecond or so.
    EXPECT_EQ(ledger.match(1'040'000 + interval, interval), 1'040'000);
    EXPECT_EQ(ledger.match(1'020'000 + interval - 1, interval), 1'020'000);
    EXPECT_EQ(ledger.match(1'000'000 + interval + 400, interval), 1'000'000);
    // Nothing near: a time of no begin frame of ours, or the frame time
    // itself without the interval.
    EXPECT_EQ(ledger.match(1'010'000 + interval, interval), std::nullopt);
    EXPECT_EQ(ledger.match(1'040'000, interval + 10'000), std::nullopt);
    EXPECT_EQ(ledger.match(5'000'000, interval), std::nullopt);
}

TEST(FrameLedgerTest, ALatePictureIsUsedUnlessANewerOneCame) {
    FrameLedger ledger;
    const auto t = Clock::now();
    EXPECT_EQ(ledger.sent(100), 0); // the first: nothing before it to repeat
    ledger.answered(100, true, t);
    // Its picture is not there when the next begin frame goes out: that
    // tick repeats the last picture.
    EXPECT_EQ(ledger.sent(200), 1);
    ledger.answered(200, true, t);
    EXPECT_TRUE(ledger.picture(100)); // late, but nothing newer came
    EXPECT_TRUE(ledger.picture(200));
    EXPECT_FALSE(ledger.picture(200)); // twice
    EXPECT_EQ(ledger.sent(300), 0);
    EXPECT_EQ(ledger.sent(400), 1);
    EXPECT_TRUE(ledger.picture(400));
    EXPECT_FALSE(ledger.picture(300)); // older than what is shown
    // A picture a tick behind all along is no repeat: each tick has a new one.
    EXPECT_EQ(ledger.sent(500), 0);
    for (std::int64_t f = 600; f <= 1000; f += 100) {
        ledger.answered(f - 100, true, t);
        EXPECT_TRUE(ledger.picture(f - 100)) << f;
        EXPECT_EQ(ledger.sent(f), 0) << f;
    }
    // No damage, no picture: the next tick repeats.
    ledger.answered(1000, false, t);
    EXPECT_EQ(ledger.sent(1100), 1);
}

TEST(FrameLedgerTest, OnlyDamageThatGoesOnWithoutPicturesIsSilence) {
    struct Case {
        const char* name;
        std::vector<int> damagedAtMs; // answers with damage, none pictured
        int checkAtMs;                // when the silence is asked after
        bool asks;                    // a check is wanted
        bool silent;
    };
    const Case cases[] = {
        // The frame after a change often reports damage and shows nothing.
        {"one damaged frame, then still", {0}, 5000, false, false},
        {"a burst of damage", {0, 20, 40, 60}, 5000, false, false},
        {"damage for a second", {0, 100, 200, 300, 400, 500, 600}, 1000, true, true},
        {"asked too soon", {0, 500}, 900, true, false},
        // Its picture normally comes within milliseconds and ends it.
        {"a change long after the last", {0, 60000}, 60490, true, false},
    };
    for (const auto& c : cases) {
        FrameLedger ledger;
        const auto t0 = Clock::now();
        bool asked = false;
        std::int64_t frame = 1;
        for (int ms : c.damagedAtMs) {
            ledger.sent(frame);
            asked |= ledger.answered(frame, true, t0 + milliseconds(ms)).checkSilence;
            ++frame;
        }
        EXPECT_EQ(ledger.silentAt(t0 + milliseconds(c.checkAtMs)), c.silent) << c.name;
        EXPECT_EQ(asked, c.asks) << c.name;
    }
}

TEST(FrameLedgerTest, APictureOrARestartEndsTheSilence) {
    for (bool restart : {false, true}) {
        FrameLedger ledger;
        const auto t0 = Clock::now();
        ledger.sent(1);
        ledger.answered(1, true, t0);
        ledger.sent(2);
        ASSERT_TRUE(ledger.answered(2, true, t0 + milliseconds(600)).checkSilence);
        if (restart) {
            ledger.restart();
        } else {
            ledger.picture(2);
        }
        EXPECT_FALSE(ledger.silentAt(t0 + milliseconds(2000))) << restart;
        // And it counts afresh from the next damage.
        ledger.sent(3);
        ledger.answered(3, true, t0 + milliseconds(2000));
        ledger.sent(4);
        EXPECT_TRUE(ledger.answered(4, true, t0 + milliseconds(2600)).checkSilence);
        EXPECT_TRUE(ledger.silentAt(t0 + milliseconds(3100)));
    }
}

TEST(FrameLedgerTest, AStartPictureIsShownOnlyBeforeAnyPictureOfABeginFrame) {
    FrameLedger ledger;
    const auto t0 = Clock::now();
    ledger.sent(1);
    ledger.answered(1, true, t0);
    ledger.sent(2);
    ledger.answered(2, true, t0 + milliseconds(600));
    EXPECT_TRUE(ledger.startPicture());
    EXPECT_FALSE(ledger.silentAt(t0 + milliseconds(2000))); // a picture came
    EXPECT_EQ(ledger.sent(3), 0);
    EXPECT_TRUE(ledger.picture(3));
    EXPECT_FALSE(ledger.startPicture()); // after a begin frame's picture
    ledger.restart();
    EXPECT_TRUE(ledger.startPicture());
    EXPECT_TRUE(ledger.picture(4));
    EXPECT_FALSE(ledger.picture(3)); // the order still holds across a restart
}

TEST(FrameLedgerTest, AChangeWithoutItsPictureIsOwedOnceThePageStandsStill) {
    FrameLedger ledger;
    const auto t = Clock::now();
    ledger.sent(1);
    ledger.answered(1, true, t);
    EXPECT_FALSE(ledger.owesPicture()); // its picture may still come
    ledger.sent(2);
    ledger.answered(2, false, t);
    EXPECT_TRUE(ledger.owesPicture());
    // The screenshot, or any later picture, pays it.
    ledger.sent(3);
    ledger.answered(3, true, t);
    EXPECT_TRUE(ledger.picture(3));
    ledger.sent(4);
    ledger.answered(4, false, t);
    EXPECT_FALSE(ledger.owesPicture());
    // The frame after the screenshot reporting damage without a picture
    // owes nothing.
    ledger.sent(7);
    ledger.answered(7, true, t);
    ledger.sent(8);
    ledger.answered(8, false, t);
    ASSERT_TRUE(ledger.owesPicture());
    ledger.settling();
    ledger.sent(9);
    EXPECT_TRUE(ledger.picture(9)); // the screenshot
    ledger.answered(9, true, t);
    ledger.sent(10);
    ledger.answered(10, true, t); // the frame after it
    ledger.sent(11);
    ledger.answered(11, false, t);
    EXPECT_FALSE(ledger.owesPicture());
    // A later change without its picture owes again.
    ledger.sent(12);
    ledger.answered(12, true, t);
    ledger.sent(13);
    ledger.answered(13, false, t);
    EXPECT_TRUE(ledger.owesPicture());
}

TEST(FrameLedgerTest, AChangeWhosePictureCameOwesNothing) {
    FrameLedger ledger;
    const auto t = Clock::now();
    // A change whose picture came owes nothing.
    ledger.sent(5);
    EXPECT_TRUE(ledger.picture(5));
    ledger.answered(5, true, t);
    ledger.sent(6);
    ledger.answered(6, false, t);
    EXPECT_FALSE(ledger.owesPicture());
}

TEST(FrameLedgerTest, KeepsOnlyRecentFrames) {
    FrameLedger ledger;
    for (std::int64_t f = 1; f <= 1000; ++f) {
        ledger.sent(f * interval);
    }
    EXPECT_LE(ledger.recent(), 64u);
    EXPECT_EQ(ledger.match(1000 * interval + interval, interval), 1000 * interval);
    EXPECT_EQ(ledger.match(2 * interval + interval, interval), std::nullopt);
}

// A page the engine drew without a word (no damage, no screencast picture):
// a screenshot is asked after some frames, again as many later, and never
// once any picture came; a new start counts afresh.
TEST(FrameLedgerTest, NoPictureAtAllSinceTheStartAsksForAScreenshot) {
    FrameLedger ledger;
    std::int64_t f = 0;
    const auto send = [&](int n) {
        for (int i = 0; i < n; ++i) ledger.sent(f += interval);
    };
    send(FrameLedger::firstPictureFrames - 1);
    EXPECT_FALSE(ledger.owesFirstPicture());
    send(1);
    EXPECT_TRUE(ledger.owesFirstPicture());
    ledger.firstPictureAsked();
    EXPECT_FALSE(ledger.owesFirstPicture());
    send(FrameLedger::firstPictureFrames);
    EXPECT_TRUE(ledger.owesFirstPicture()) << "asked again while none comes";

    for (const bool screencastStart : {false, true}) {
        SCOPED_TRACE(screencastStart ? "the screencast's start picture" : "a begin frame's picture");
        ledger.restart();
        send(FrameLedger::firstPictureFrames);
        ASSERT_TRUE(ledger.owesFirstPicture());
        if (screencastStart) {
            EXPECT_TRUE(ledger.startPicture());
        } else {
            EXPECT_TRUE(ledger.picture(f));
        }
        send(3 * FrameLedger::firstPictureFrames);
        EXPECT_FALSE(ledger.owesFirstPicture());
    }
}

} // namespace
} // namespace qn::browser
