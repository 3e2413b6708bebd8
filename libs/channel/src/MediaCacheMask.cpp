#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <qn/scanout/MediaDecode.h>
#include <qn/web/Log.h>

#include "MediaCacheParts.h"
#include "qn/channel/MediaCache.h"

namespace qn::channel {

using namespace mediacache;
using web::Json;

namespace {

struct Pass {
    bool ok = false;
    std::string error;
    int frames = 0;
    double fps = 0;
    int width = 0, height = 0, cellWidth = 0, cellHeight = 0, halfWidth = 0, halfHeight = 0;
    bool transparent = false;
    std::vector<std::vector<std::uint8_t>> cells;
};

bool writePicture(const fs::path& file, const std::vector<std::uint8_t>& plane, int width, int height) {
    const auto png = alphaPng(plane, width, height);
    return !png.empty() && saveFile(file, png.data(), png.size());
}

// Encodes and writes the frame pictures of one pass on a few threads, as
// PNG encoding costs more than decoding. At most a few planes wait.
class PictureWriters {
public:
    struct Picture {
        std::vector<std::uint8_t> plane;
        int width = 0, height = 0, halfWidth = 0, halfHeight = 0;
        fs::path file, halfFile;
    };

    PictureWriters() {
        const unsigned count = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
        limit_ = count * 2;
    }
    ~PictureWriters() { finish(); }

    // False once a picture could not be written.
    bool add(Picture picture) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queue_.size() < limit_ || failed_; });
        if (failed_) return false;
        queue_.push_back(std::move(picture));
        work_.notify_one();
        return true;
    }
    // Waits for every picture; false when one could not be written.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        return !failed_;
    }

private:
    void run() {
        for (;;) {
            Picture picture;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty() || closing_; });
                if (queue_.empty()) return;
                picture = std::move(queue_.front());
                queue_.pop_front();
            }
            room_.notify_one();
            bool written = writePicture(picture.file, picture.plane, picture.width, picture.height);
            if (written && picture.halfWidth)
                written = writePicture(picture.halfFile,
                                       boxResize(picture.plane, picture.width, picture.height, picture.halfWidth,
                                                 picture.halfHeight),
                                       picture.halfWidth, picture.halfHeight);
            if (!written) {
                std::lock_guard lock(mutex_);
                failed_ = true;
                room_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<Picture> queue_;
    std::size_t limit_ = 2;
    bool closing_ = false;
    bool failed_ = false;
    std::vector<std::thread> threads_;
};

} // namespace

MediaCache::MaskInfo MediaCache::maskInfo(const fs::path& video, const std::string& requested) {
    MaskInfo info;
    const std::string channel = requested == "alpha" || requested == "luma" ? requested : "";
    std::error_code ec;
    if (!fs::is_regular_file(video, ec)) {
        info.state = "failed";
        info.error = "no such file";
        return info;
    }
    if (!isVideoFile(video)) {
        info.state = "failed";
        info.error = "not a video file";
        return info;
    }
    info.key = maskKey(video, channel);
    const fs::path entry = root() / info.key;
    if (const auto json = loadJson(entry / "info.json")) {
        info.state = "ready";
        auto number = [&](const char* name) { return static_cast<int>(json->getInt(name, 0)); };
        info.frames = number("frames");
        info.fps = json->getDouble("fps", 0);
        info.width = number("width");
        info.height = number("height");
        info.halfWidth = number("halfWidth");
        info.halfHeight = number("halfHeight");
        info.columns = number("columns");
        info.rows = number("rows");
        info.sheetWidth = number("sheetWidth");
        info.sheetHeight = number("sheetHeight");
        info.channel = json->getString("channel", "");
        touch(entry / "info.json");
        return info;
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto failure = maskFailures_.find(info.key); failure != maskFailures_.end()) {
            info.state = "failed";
            info.error = failure->second;
            return info;
        }
        info.state = "working";
        if (const auto done = progress_.find(info.key); done != progress_.end()) info.frames = done->second;
    }
    enqueue(Job{video, channel, info.key, {}, false});
    return info;
}

void MediaCache::make(const Job& job) {
    const auto start = Clock::now();
    const std::string source = job.source.string();
    const fs::path final = root() / job.key;
    const fs::path work = fs::path(final.string() + ".part");
    removeAll(work);
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) {
        const std::string text = "cannot write to the cache: " + ec.message();
        std::lock_guard lock(mutex_);
        maskFailures_[job.key] = text;
        logWarn("Media cache: {}", text);
        return;
    }

    auto runPass = [&](bool luma) {
        Pass pass;
        std::string decodeError;
        PictureWriters writers;
        const bool decoded = scanout::decodePictures(
            source,
            [&](const scanout::MediaPicture& picture) {
                if (isStopping()) return false;
                if (pass.frames == 0) {
                    pass.width = picture.width;
                    pass.height = picture.height;
                    cellSize(pass.width, pass.height, &pass.cellWidth, &pass.cellHeight);
                    pass.halfWidth = pass.width < 640 ? 0 : pass.width / 2;
                    pass.halfHeight = pass.width < 640 ? 0 : std::max(2, pass.height / 2);
                    if (pass.halfWidth) fs::create_directories(work / "half", ec);
                }
                if (picture.width != pass.width || picture.height != pass.height) return true;
                const std::uint64_t cellBytes = static_cast<std::uint64_t>(pass.cellWidth) * pass.cellHeight;
                // Every cell stays in memory until the sheet is built: a long
                // clip would take the process down.
                if (cellBytes * (static_cast<std::uint64_t>(pass.frames) + 1) > options_.maxMaskCellBytes) {
                    pass.error = "the clip is too long for a mask sprite sheet";
                    return false;
                }
                if (picture.hasTransparency) pass.transparent = true;
                const std::size_t count = static_cast<std::size_t>(pass.width) * pass.height;
                std::vector<std::uint8_t> plane(count);
                const std::uint8_t* px = picture.pixels.data();
                for (std::size_t i = 0; i < count; ++i, px += 4)
                    plane[i] = luma ? static_cast<std::uint8_t>(std::lround(0.7152 * px[1] + 0.0722 * px[0] +
                                                                             0.2126 * px[2]))
                                    : px[3];
                pass.cells.push_back(boxResize(plane, pass.width, pass.height, pass.cellWidth, pass.cellHeight));
                const std::string name = fmt::format("{:04}.png", pass.frames);
                PictureWriters::Picture frame{std::move(plane), pass.width,  pass.height, pass.halfWidth,
                                              pass.halfHeight,  work / name, work / "half" / name};
                if (!writers.add(std::move(frame))) {
                    pass.error = "cannot write the frames";
                    return false;
                }
                setProgress(job.key, ++pass.frames);
                return true;
            },
            &pass.fps, &decodeError);
        // Every picture is on disk (or failed) before the pass ends.
        if (!writers.finish() && pass.error.empty()) pass.error = "cannot write the frames";
        if (pass.error.empty()) pass.error = decodeError;
        pass.ok = decoded && pass.error.empty();
        return pass;
    };

    std::string channel = job.channel;
    Pass pass = runPass(channel == "luma");
    if (pass.ok && channel.empty()) {
        channel = pass.transparent ? "alpha" : "luma";
        if (channel == "luma") pass = runPass(true);
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            removeAll(work);
            return;
        }
    }

    std::string failure;
    if (!pass.ok) {
        failure = pass.error.empty() ? "cannot read the clip" : pass.error;
    } else if (pass.frames == 0) {
        failure = "no picture could be decoded";
    } else {
        const SheetLayout layout =
            sheetLayout(pass.frames, pass.cellWidth, pass.cellHeight, pass.width, pass.height);
        const int sheetWidth = layout.columns * layout.cellWidth;
        const int sheetHeight = layout.rows * layout.cellHeight;
        std::vector<std::uint8_t> sheet(static_cast<std::size_t>(sheetWidth) * sheetHeight, 0);
        for (int i = 0; i < pass.frames; ++i) {
            std::vector<std::uint8_t> cell = std::move(pass.cells[static_cast<std::size_t>(i)]);
            if (layout.cellWidth != pass.cellWidth || layout.cellHeight != pass.cellHeight)
                cell = boxResize(cell, pass.cellWidth, pass.cellHeight, layout.cellWidth, layout.cellHeight);
            const std::size_t x = static_cast<std::size_t>(i % layout.columns) * layout.cellWidth;
            const std::size_t y = static_cast<std::size_t>(i / layout.columns) * layout.cellHeight;
            for (int row = 0; row < layout.cellHeight; ++row)
                std::memcpy(&sheet[(y + row) * sheetWidth + x], &cell[static_cast<std::size_t>(row) * layout.cellWidth],
                            static_cast<std::size_t>(layout.cellWidth));
        }
        pass.cells.clear();
        const double fps = pass.fps > 0 ? pass.fps : 50.0;
        const Json info{{"source", source},
                        {"frames", pass.frames},
                        {"fps", fps},
                        {"width", pass.width},
                        {"height", pass.height},
                        {"halfWidth", pass.halfWidth},
                        {"halfHeight", pass.halfHeight},
                        {"columns", layout.columns},
                        {"rows", layout.rows},
                        {"sheetWidth", layout.cellWidth},
                        {"sheetHeight", layout.cellHeight},
                        {"channel", channel}};
        const auto png = alphaPng(sheet, sheetWidth, sheetHeight);
        const std::string text = info.dump(2);
        if (png.empty() || !saveFile(work / "sheet.png", png.data(), png.size()) ||
            !saveFile(work / "info.json", text.data(), text.size())) {
            failure = "cannot write the sheet";
        } else {
            removeAll(final);
            fs::rename(work, final, ec);
            if (ec) {
                failure = "cannot write to the cache: " + ec.message();
            } else {
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                logInfo("Media cache: mask {} ready, {} frames {}x{} ({}) in {:.1f} s", source, pass.frames,
                        pass.width, pass.height, channel, seconds);
                evict();
                return;
            }
        }
    }
    removeAll(work);
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    maskFailures_[job.key] = failure;
    logWarn("Media cache: mask {} failed: {}", source, failure);
}

} // namespace qn::channel
