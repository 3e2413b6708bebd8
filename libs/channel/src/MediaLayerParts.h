#pragma once

// What a media layer and a live feed hold.

#include <mutex>
#include <string>
#include <vector>

#include <qn/capture/FrameSurface.h>
#include <qn/capture/FrameSync.h>
#include <qn/scanout/FileInput.h>
#include <qn/scanout/VideoInput.h>

#include "qn/channel/MediaLayers.h"

namespace qn::channel {

struct MediaLayers::Feed {
    std::string description;
    std::unique_ptr<scanout::VideoInput> input;
    std::mutex mutex;
    std::vector<capture::FrameSync*> sinks;
    Clock::time_point idleSince;
    bool pinned = false;

    // Stops the input before the members it feeds go.
    ~Feed() {
        if (input) input->stop();
    }
};

struct MediaLayers::Layer {
    std::string key;
    std::string source;
    std::unique_ptr<capture::FrameSync> frameSync;
    std::unique_ptr<capture::FrameSurface> surface;
    std::unique_ptr<scanout::VideoInput> input; // after frameSync: stopped before it goes
    std::shared_ptr<Feed> feed;
    scanout::FileInput* file = nullptr;
    std::string signature;
    bool fromFeed = false;
    bool hap = false;
    bool mask = false;
    bool endedSeen = false;

    // Leaves use: off its feed, or its own input stopped.
    void detach(Clock::time_point now) {
        if (feed) {
            std::lock_guard lock(feed->mutex);
            std::erase(feed->sinks, frameSync.get());
            if (feed->sinks.empty()) feed->idleSince = now;
        }
        if (input) input->stop();
    }
    ~Layer() {
        if (input) input->stop();
        if (feed) {
            std::lock_guard lock(feed->mutex);
            std::erase(feed->sinks, frameSync.get());
        }
    }
};

} // namespace qn::channel
