#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace qn::browser {

// What became of each begin frame sent to a page: which picture belongs to
// it, which ticks got no new picture, and whether the engine's screencast
// has gone silent while the page kept changing.
//
// Frame times are whole microseconds of the steady clock. Not thread-safe:
// the owner holds a lock around every call.
class FrameLedger {
public:
    using Clock = std::chrono::steady_clock;

    // A screencast picture stamped with this time (the begin frame's time
    // plus its interval) belongs to the begin frame within this distance.
    static constexpr std::int64_t matchToleranceUs = 500;
    // Damage without any picture for this long, then still none this long
    // after: the screencast is taken as silent.
    static constexpr std::chrono::milliseconds silenceStep{500};

    // A begin frame went out. Returns 1 when no new picture came since the
    // one before it (that tick repeats the last picture: the page had not
    // changed, or the picture is late), else 0.
    int sent(std::int64_t frameUs);
    // It could not be sent after all.
    void unsent(std::int64_t frameUs);

    struct Answer {
        bool checkSilence = false; // ask silentAt() one silenceStep from now
    };
    // The engine answered the begin frame, saying whether the page changed.
    Answer answered(std::int64_t frameUs, bool damage, Clock::time_point at);

    // The begin frame a picture stamped `stampUs` with `intervalUs` belongs
    // to, when it is one of the recent ones.
    std::optional<std::int64_t> match(std::int64_t stampUs, std::int64_t intervalUs) const;

    // A picture of the begin frame `frameUs` arrived. True when it is to be
    // shown: no picture of a later begin frame came before it.
    bool picture(std::int64_t frameUs);

    // A picture that matches no begin frame arrived: the screencast's first
    // one after a start, which shows what is on the page at that moment,
    // stamped with a time of the engine's own. True when it is to be shown:
    // no picture of a begin frame came since the start.
    bool startPicture();

    // The page changed in a begin frame whose picture never came, and has
    // stood still since: the screencast will not show its last state, so
    // the next begin frame asks for a screenshot.
    bool owesPicture() const { return owed_ && stillSinceDamage_; }
    // The next begin frame carries that screenshot. The frame after it
    // often reports damage without a picture: that one owes nothing.
    void settling() {
        owed_ = false;
        settleIndex_ = nextIndex_;
    }

    // No picture at all since the start, this many begin frames on: the
    // engine at times draws a page that then stands still without telling
    // (no damage, no screencast picture), so only a screenshot shows it.
    static constexpr int firstPictureFrames = 25;
    bool owesFirstPicture() const { return !pictured_ && unpicturedSends_ >= firstPictureFrames; }
    // The next begin frame asks for it; asked again as many frames later.
    void firstPictureAsked() { unpicturedSends_ = 0; }

    // The page kept reporting damage for a silence step without any picture,
    // and no picture came in the step after that either.
    bool silentAt(Clock::time_point now) const;

    // The screencast started anew: earlier silence no longer counts.
    void restart();

    std::size_t recent() const { return frames_.size(); }

private:
    struct Frame {
        std::int64_t frameUs = 0;
        std::int64_t index = 0;
        bool answered = false;
        bool damage = false;
        bool pictured = false; // its picture, or a later one, came
    };
    Frame* find(std::int64_t frameUs);

    static constexpr std::size_t keep = 64;
    std::deque<Frame> frames_; // oldest first
    std::optional<std::int64_t> newestPictureUs_;
    bool anySent_ = false;
    bool matchedSinceRestart_ = false;
    bool owed_ = false;             // a damaged frame's picture, not come
    bool stillSinceDamage_ = false; // the last answer reported no damage
    std::int64_t nextIndex_ = 1;    // of the next begin frame sent
    std::int64_t settleIndex_ = -2; // of the last one with a settling screenshot
    bool pictureSinceSent_ = false;
    bool pictured_ = false;      // any picture since the start
    int unpicturedSends_ = 0;    // begin frames since the start or the last ask, while none
    // Answers with damage since the last picture: the first one, and the
    // first one at least a silence step after it.
    std::optional<Clock::time_point> unpicturedSince_;
    std::optional<Clock::time_point> stillUnpictured_;
};

} // namespace qn::browser
