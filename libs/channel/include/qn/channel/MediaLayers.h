#pragma once

// The media layers of one channel: clips, streams, NDI sources and mask
// sheets that the layout page asks for, each decoded into a surface of its
// own and drawn every tick where the page places its element.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qn/scanout/VideoMode.h>
#include <qn/web/Json.h>

#include "qn/channel/ChannelParts.h"

namespace qn::capture {
class FrameSurface;
class FrameSync;
class GpuContext;
} // namespace qn::capture

namespace qn::scanout {
class VideoInput;
class FileInput;
} // namespace qn::scanout

namespace qn::channel {

class MediaLayers final : public MediaLayerComposer {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::function<Clock::time_point()> now; // the steady clock of the 60 s rules
        // Reads a file ahead into the system's cache; default: a detached thread.
        std::function<void(std::vector<std::filesystem::path>)> readAhead;
        // Runs a disposal off the calling thread; default: a detached thread.
        std::function<void(std::function<void()>)> runDetached;
    };

    struct Quad {
        float x0 = 0, y0 = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0;
        // The matrix from an output pixel to a source pixel of a
        // (width x height) picture mapped onto the corners; false when the
        // corners give no mapping.
        bool inverseHomography(double width, double height, float matrix[9]) const;
    };

    struct PlacementMask {
        std::string key;
        Quad quad;
        float rect[4] = {0, 0, 1, 1};
        bool invert = false;
        bool shape = false;
        float inside = 1, outside = 0;
    };

    struct Placement {
        std::string key; // empty: the page
        Quad quad;
        float width = 0, height = 0, opacity = 1, radius = 0;
        std::vector<PlacementMask> masks; // at most 2
    };

    struct SurfaceSize {
        int width = 0, height = 0;
    };
    // The surface of an element of (width x height) on a channel of
    // (channelWidth x channelHeight).
    static SurfaceSize surfaceSize(double width, double height, bool mask, bool full, int channelWidth,
                                   int channelHeight);
    // The "layers:" report read; none when it is not an array.
    static std::optional<std::vector<Placement>> parsePlacements(std::string_view text);

    MediaLayers(std::string channelId, std::shared_ptr<capture::GpuContext> gpu, scanout::VideoMode mode,
                std::filesystem::path layoutsFolder, Options options = {});
    ~MediaLayers() override;
    MediaLayers(const MediaLayers&) = delete;
    MediaLayers& operator=(const MediaLayers&) = delete;

    void command(const std::string& text) override;
    void place(const std::string& text) override;
    bool compose(capture::FrameSurface& target, int field) override;
    web::Json status() const override;
    void setVideoMode(const scanout::VideoMode& mode) override;
    void reset() override;

    struct Layer;
    struct Feed;

private:
    struct Waiting {
        std::shared_ptr<Layer> layer;
        Clock::time_point parkedAt;
    };

    void open(const web::Json& message);
    void close(const std::string& key);
    void control(const web::Json& message);
    void prepare(const web::Json& message);
    std::shared_ptr<Feed> feed(const std::string& kind, const std::string& source, const std::string& transport);
    // The file of the layout folder that `text` names in the layout file
    // `layout` (its path in the folder; empty: a layout of the root); none
    // when there is no such file inside the folder.
    std::optional<std::filesystem::path> layoutFile(const std::string& text, const std::string& layout) const;
    // Under mutex_: what leaves the waiting list.
    void pruneWaiting(std::vector<std::shared_ptr<Layer>>& out);
    void removeIdleFeeds(std::vector<std::shared_ptr<Feed>>& out);
    void dispose(std::vector<std::shared_ptr<Layer>> layers, std::vector<std::shared_ptr<Feed>> feeds);

    const std::string channelId_;
    const std::shared_ptr<capture::GpuContext> gpu_;
    scanout::VideoMode mode_;
    const std::filesystem::path layoutsFolder_;
    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Layer>> layers_;
    std::list<Waiting> waiting_;
    std::map<std::string, std::shared_ptr<Feed>> feeds_;
    std::set<std::string> preparedFiles_;
    std::vector<Placement> placements_;
    bool hasPlacements_ = false;
    std::atomic<bool> composed_{false};
};

} // namespace qn::channel
