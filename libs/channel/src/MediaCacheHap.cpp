#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <qn/scanout/HapWriter.h>
#include <qn/scanout/MediaDecode.h>
#include <qn/web/Log.h>

#include "MediaCacheParts.h"
#include "qn/channel/MediaCache.h"

namespace qn::channel {

using namespace mediacache;
using web::Json;

namespace {

// Codecs not decoded cheaply on the GPU, which get a copy.
bool copiedCodec(const std::string& codec) {
    static const std::set<std::string> codecs{"prores", "vp8",  "vp9",     "qtrle", "png",  "apng", "mjpeg",
                                              "dnxhd",  "cfhd", "ffv1",    "utvideo", "tiff", "av1"};
    return codecs.count(codec) > 0;
}

bool finishedCopy(const fs::path& entry) {
    return loadJson(entry / "info.json").has_value() && isPlainFile(entry / "clip.mov");
}

} // namespace

std::optional<fs::path> MediaCache::hapCopy(const fs::path& video) {
    std::error_code ec;
    if (!isVideoFile(video) || !fs::is_regular_file(video, ec)) return std::nullopt;
    const std::string key = hapKey(video);
    const fs::path entry = root() / key;
    if (finishedCopy(entry)) {
        touch(entry / "info.json");
        return entry / "clip.mov";
    }
    {
        std::lock_guard lock(mutex_);
        if (hapSkipped_.count(key)) return std::nullopt;
    }
    enqueue(Job{video, "", key, {}, true});
    return std::nullopt;
}

std::string MediaCache::hapState(const fs::path& video) {
    std::error_code ec;
    if (!isVideoFile(video) || !fs::is_regular_file(video, ec)) return "none";
    if (hapCopy(video)) return "ready";
    const std::string key = hapKey(video);
    std::lock_guard lock(mutex_);
    if (hapSkipped_.count(key)) return "none";
    return pending_.count(key) ? "working" : "none";
}

void MediaCache::skipHap(const Job& job, const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    hapSkipped_[job.key] = Skipped{job.source.string(), reason};
    logInfo("Media cache: no HAP copy of {}: {}", job.source.string(), reason);
}

void MediaCache::makeHap(const Job& job) {
    const std::string source = job.source.string();
    if (!scanout::hapAvailable()) return skipHap(job, "this build has no HAP");
    std::string error;
    const auto probe = scanout::probeVideoFile(source, &error);
    if (!probe) return skipHap(job, error.empty() ? "cannot read it" : error);
    if (!copiedCodec(probe->codec)) return skipHap(job, probe->codec + " is decoded cheaply (on the GPU)");
    if (probe->width % 4 != 0 || probe->height % 4 != 0)
        return skipHap(job, fmt::format("{}x{}: HAP needs a size in steps of 4 pixels", probe->width, probe->height));
    if (!(probe->duration > 0)) return skipHap(job, "its length is not known");
    const double fps = probe->fps > 0 ? probe->fps : 50.0;
    const double estimateMB =
        probe->duration * fps * probe->width * probe->height * (probe->alpha ? 1.0 : 0.5) / 1048576.0;
    const int limitMB = maxDiskMB();
    const double ceilingMB = limitMB < 1 ? 4096.0 : std::min(4096.0, limitMB / 4.0);
    if (estimateMB > ceilingMB)
        return skipHap(job, fmt::format("the copy would take about {:.0f} MB (at most {:.0f} MB)", estimateMB, ceilingMB));

    const auto start = Clock::now();
    const fs::path final = root() / job.key;
    const fs::path work = fs::path(final.string() + ".part");
    removeAll(work);
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return skipHap(job, "cannot write to the cache: " + ec.message());

    std::unique_ptr<scanout::HapWriter> writer;
    bool opened = false;
    int width = 0, height = 0, frames = 0;
    std::string writeError;
    const bool decoded = scanout::decodePictures(
        source,
        [&](const scanout::MediaPicture& picture) {
            if (isStopping()) return false;
            if (!opened) {
                width = picture.width;
                height = picture.height;
                if (!scanout::openHapWriter(writer, (work / "clip.mov").string(), width, height, fps, probe->alpha,
                                            &writeError))
                    return false;
                opened = true;
            }
            if (picture.width != width || picture.height != height) return true;
            if (!scanout::writeHapFrame(writer, picture.pixels.data(), static_cast<std::size_t>(width) * 4,
                                        &writeError))
                return false;
            setProgress(job.key, ++frames);
            return true;
        },
        nullptr, &error);
    bool made = decoded && error.empty() && writeError.empty() && opened;
    if (made) made = scanout::finishHapWriter(writer, &writeError) && frames > 0;
    writer.reset();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            removeAll(work);
            return;
        }
    }
    if (made) {
        const Json info{{"source", source},  {"codec", probe->codec}, {"frames", frames},
                        {"fps", fps},        {"width", width},        {"height", height},
                        {"alpha", probe->alpha}};
        const std::string text = info.dump(2);
        removeAll(final);
        if (saveFile(work / "info.json", text.data(), text.size())) {
            fs::rename(work, final, ec);
            if (!ec) {
                const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                logInfo("Media cache: HAP copy of {} ready ({}, {} frames {}x{}, {} MB) in {:.1f} s - played instead "
                        "of it from now on",
                        source, probe->codec, frames, width, height, folderBytes(final) / 1048576, seconds);
                evict();
                return;
            }
        }
        error.clear();
        writeError.clear();
    }
    removeAll(work);
    const std::string reason = !error.empty() ? error : writeError;
    skipHap(job, reason.empty() ? "cannot make it" : reason);
}

} // namespace qn::channel
