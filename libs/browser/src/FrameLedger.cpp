#include "FrameLedger.h"

#include <cstdlib>

namespace qn::browser {

int FrameLedger::sent(std::int64_t frameUs) {
    const int repeated = anySent_ && !pictureSinceSent_ ? 1 : 0;
    anySent_ = true;
    pictureSinceSent_ = false;
    if (!pictured_) {
        ++unpicturedSends_;
    }
    frames_.push_back(Frame{frameUs, nextIndex_++});
    while (frames_.size() > keep) {
        frames_.pop_front();
    }
    return repeated;
}

void FrameLedger::unsent(std::int64_t frameUs) {
    if (!frames_.empty() && frames_.back().frameUs == frameUs) {
        frames_.pop_back();
    }
}

FrameLedger::Frame* FrameLedger::find(std::int64_t frameUs) {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->frameUs == frameUs) {
            return &*it;
        }
    }
    return nullptr;
}

FrameLedger::Answer FrameLedger::answered(std::int64_t frameUs, bool damage, Clock::time_point at) {
    Answer answer;
    Frame* f = find(frameUs);
    if (f == nullptr) {
        return answer;
    }
    f->answered = true;
    f->damage = damage;
    stillSinceDamage_ = !damage;
    if (!damage || f->pictured) {
        return answer;
    }
    if (f->index > settleIndex_ + 1) {
        owed_ = true;
    }
    // One damaged frame without a picture is normal: the engine often
    // reports damage for the frame after a change that shows nothing new.
    // Damage that goes on without pictures is not.
    if (!unpicturedSince_) {
        unpicturedSince_ = at;
    } else if (!stillUnpictured_ && at - *unpicturedSince_ >= silenceStep) {
        stillUnpictured_ = at;
        answer.checkSilence = true;
    }
    return answer;
}

std::optional<std::int64_t> FrameLedger::match(std::int64_t stampUs, std::int64_t intervalUs) const {
    const std::int64_t wanted = stampUs - intervalUs;
    std::optional<std::int64_t> best;
    std::int64_t bestDistance = matchToleranceUs + 1;
    for (const auto& f : frames_) {
        const std::int64_t distance = std::llabs(f.frameUs - wanted);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = f.frameUs;
        }
    }
    return best;
}

bool FrameLedger::picture(std::int64_t frameUs) {
    if (newestPictureUs_ && frameUs <= *newestPictureUs_) {
        return false; // a later begin frame's picture is already there
    }
    newestPictureUs_ = frameUs;
    pictureSinceSent_ = true;
    pictured_ = true;
    matchedSinceRestart_ = true;
    owed_ = false;
    for (auto& f : frames_) {
        if (f.frameUs <= frameUs) {
            f.pictured = true;
        }
    }
    unpicturedSince_.reset();
    stillUnpictured_.reset();
    return true;
}

bool FrameLedger::startPicture() {
    if (matchedSinceRestart_) {
        return false;
    }
    pictureSinceSent_ = true;
    pictured_ = true;
    unpicturedSince_.reset();
    stillUnpictured_.reset();
    return true;
}

bool FrameLedger::silentAt(Clock::time_point now) const {
    return stillUnpictured_ && now - *stillUnpictured_ >= silenceStep;
}

void FrameLedger::restart() {
    matchedSinceRestart_ = false;
    pictured_ = false;
    unpicturedSends_ = 0;
    unpicturedSince_.reset();
    stillUnpictured_.reset();
}

} // namespace qn::browser
