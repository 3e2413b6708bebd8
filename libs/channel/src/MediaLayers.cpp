#include "qn/channel/MediaLayers.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <qn/scanout/NdiInput.h>
#include <qn/scanout/StreamInput.h>
#include <qn/scanout/UrlText.h>
#include <qn/web/Log.h>

#include "MediaLayerParts.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/MediaCache.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::Json;

namespace {

constexpr std::size_t kMaxWaiting = 8;
constexpr auto kKeepFor = std::chrono::seconds(60);
constexpr std::size_t kMaxPrepared = 8;
constexpr std::size_t kReadBlock = 1 << 20;
constexpr int kReadBlocks = 64;

double round2(double value) { return std::round(value * 100.0) / 100.0; }

scanout::FitMode fitOf(const std::string& fit) {
    if (fit == "fill") return scanout::FitMode::Stretch;
    if (fit == "none") return scanout::FitMode::None;
    return scanout::FitMode::Fit;
}

// Reads each file's first 64 MiB so that the system has it cached.
void readFilesAhead(std::vector<fs::path> files) {
    std::vector<char> block(kReadBlock);
    for (const fs::path& path : files) {
        const auto copy = MediaCache::instance().hapCopy(path);
        std::ifstream in(copy ? *copy : path, std::ios::binary);
        for (int i = 0; i < kReadBlocks && in; ++i) in.read(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

} // namespace

MediaLayers::SurfaceSize MediaLayers::surfaceSize(double width, double height, bool mask, bool full, int channelWidth,
                                                   int channelHeight) {
    const double w = std::max(width, 16.0);
    const double h = std::max(height, 16.0);
    const double bw = mask ? 8192.0 : channelWidth;
    const double bh = mask ? 8192.0 : channelHeight;
    double s = std::min(bw / w, bh / h);
    if (!full) s = std::min(s, 1.0);
    SurfaceSize size;
    if (mask) {
        size.width = 4 * static_cast<int>(std::round(w * s / 4));
        size.height = 2 * static_cast<int>(std::round(h * s / 2));
    } else {
        size.width = 4 * static_cast<int>(std::ceil(w * s / 4 - 0.000001));
        size.height = 2 * static_cast<int>(std::ceil(h * s / 2 - 0.000001));
    }
    size.width = std::max(size.width, 16);
    size.height = std::max(size.height, 16);
    return size;
}

MediaLayers::MediaLayers(std::string channelId, std::shared_ptr<capture::GpuContext> gpu, scanout::VideoMode mode,
                         fs::path layoutsFolder, Options options)
    : channelId_(std::move(channelId)), gpu_(std::move(gpu)), mode_(std::move(mode)),
      layoutsFolder_(std::move(layoutsFolder)), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
    if (!options_.runDetached)
        options_.runDetached = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    if (!options_.readAhead)
        options_.readAhead = [](std::vector<fs::path> files) { std::thread(readFilesAhead, std::move(files)).detach(); };
}

MediaLayers::~MediaLayers() { reset(); }

void MediaLayers::command(const std::string& text) {
    const auto message = Json::parse(text);
    if (!message || !message->isObject()) return;
    const std::string op = message->getString("op", "");
    if (op == "open") open(*message);
    else if (op == "close") close(message->getString("key", ""));
    else if (op == "control") control(*message);
    else if (op == "reset") reset();
    else if (op == "prepare") prepare(*message);
}

std::optional<fs::path> MediaLayers::layoutFile(const std::string& text, const std::string& layout) const {
    fs::path own = layoutsFolder_;
    if (const auto relative = relativeLayoutPath(layout)) own /= relative->parent_path();
    return layoutMediaFile(layoutsFolder_, own, text);
}

void MediaLayers::pruneWaiting(std::vector<std::shared_ptr<Layer>>& out) {
    const Clock::time_point now = options_.now();
    while (!waiting_.empty() && (waiting_.size() > kMaxWaiting || now - waiting_.front().parkedAt > kKeepFor)) {
        out.push_back(std::move(waiting_.front().layer));
        waiting_.pop_front();
    }
}

void MediaLayers::removeIdleFeeds(std::vector<std::shared_ptr<Feed>>& out) {
    const Clock::time_point now = options_.now();
    for (auto it = feeds_.begin(); it != feeds_.end();) {
        bool idle = false;
        if (!it->second->pinned) {
            std::lock_guard lock(it->second->mutex);
            idle = it->second->sinks.empty() && now - it->second->idleSince > kKeepFor;
        }
        if (idle) {
            out.push_back(std::move(it->second));
            it = feeds_.erase(it);
        } else {
            ++it;
        }
    }
}

void MediaLayers::dispose(std::vector<std::shared_ptr<Layer>> layers, std::vector<std::shared_ptr<Feed>> feeds) {
    if (layers.empty() && feeds.empty()) return;
    // Decoders and surfaces are never torn down on the page or render thread.
    auto held = std::make_shared<std::pair<std::vector<std::shared_ptr<Layer>>, std::vector<std::shared_ptr<Feed>>>>(
        std::move(layers), std::move(feeds));
    options_.runDetached([held] {
        for (auto& layer : held->first) layer->detach(Clock::now());
        for (auto& feed : held->second)
            if (feed->input) feed->input->stop();
        held->first.clear();
        held->second.clear();
    });
}

void MediaLayers::open(const Json& message) {
    const std::string key = message.getString("key", "");
    const std::string file = message.getString("file", "");
    const std::string ndi = message.getString("ndi", "");
    const std::string stream = message.getString("stream", "");
    const std::string transport = message.getString("transport", "tcp");
    if (key.empty() || (file.empty() && ndi.empty() && stream.empty())) return;
    close(key);

    const bool mask = message.getBool("mask", false);
    const bool full = message.getBool("full", false);
    const bool loop = message.getBool("loop", true);
    const std::string fit = message.getString("fit", "");
    scanout::VideoMode mode;
    {
        std::lock_guard lock(mutex_);
        mode = mode_;
    }
    const SurfaceSize size = surfaceSize(message.getDouble("width", mode.width), message.getDouble("height", mode.height),
                                         mask, full, mode.width, mode.height);
    // A video is looked for in its layout's own folder first, a mask sheet
    // in the root only.
    std::optional<fs::path> path;
    if (!file.empty() && !file.starts_with("cache:"))
        path = layoutFile(file, mask ? std::string() : message.getString("layout", ""));
    // The signature names the file found: layouts of two folders may name
    // one clip by two texts, or two clips by one text.
    const std::string fileText =
        path ? path->lexically_relative(layoutsFolder_.lexically_normal()).generic_string() : file;
    const std::string sourceText = !file.empty() ? "file:" + fileText
                                   : !ndi.empty() ? "ndi:" + ndi
                                                  : "stream:" + stream + "|" + transport;
    const std::string signature = fmt::format("{}|{}|{}x{}|{}", sourceText, mask ? "mask" : fit, size.width,
                                              size.height, full ? "full" : "");

    std::vector<std::shared_ptr<Layer>> pruned;
    std::shared_ptr<Layer> reused;
    {
        std::lock_guard lock(mutex_);
        pruneWaiting(pruned);
        for (const auto& [other, layer] : layers_) {
            if ((mask && layer->mask && !file.empty() && layer->source == file) ||
                (file.empty() && layer->fromFeed && layer->signature == signature)) {
                layers_[key] = layer;
                reused = layer;
                break;
            }
        }
        if (!reused) {
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->layer->signature != signature) continue;
                reused = std::move(it->layer);
                waiting_.erase(it);
                layers_[key] = reused;
                if (reused->file) {
                    reused->file->setLoop(loop);
                    reused->file->restart(false);
                    reused->endedSeen = false;
                }
                logInfo("[{}] media layer {}: {} again (ready)", channelId_, key, reused->source);
                break;
            }
        }
    }
    dispose(std::move(pruned), {});
    if (reused) return;

    auto layer = std::make_shared<Layer>();
    layer->key = key;
    layer->mask = mask;
    layer->signature = signature;
    layer->fromFeed = file.empty();
    std::string error;
    layer->surface = capture::createFrameSurface(gpu_, size.width, size.height, mode.height >= 720, &error);
    if (!layer->surface) {
        logError("[{}] media layer {}: {}", channelId_, key, error);
        return;
    }
    layer->frameSync = std::make_unique<capture::FrameSync>(size.width, size.height, fitOf(fit), mode.rate,
                                                            mode.interlaced);
    layer->frameSync->nearSizeUnscaled = !mask;

    if (!file.empty()) {
        if (file.starts_with("cache:")) {
            path = MediaCache::instance().cacheFile(file.substr(6));
            if (!path) {
                logWarn("[{}] media layer {}: {} is not in the media cache", channelId_, key, file);
                return;
            }
        } else {
            if (!path) {
                logWarn("[{}] media layer {}: {} is not a file in the layout folder", channelId_, key, file);
                return;
            }
            if (!mask) {
                if (auto copy = MediaCache::instance().hapCopy(*path)) {
                    path = std::move(copy);
                    layer->hap = true;
                }
            }
        }
        // A paused or finished clip stays visible.
        layer->frameSync->holdLastFrame = true;
        scanout::FileInput::Options options;
        options.path = path->string();
        options.loop = loop;
        options.play = false;
        options.hardwareDecode = true;
        options.repeat = false;
        options.maxWidth = size.width;
        options.maxHeight = size.height;
        auto input = std::make_unique<scanout::FileInput>(options);
        layer->file = input.get();
        layer->input = std::move(input);
        layer->source = file;
        capture::FrameSync* sync = layer->frameSync.get();
        if (!layer->input->start([sync](const scanout::InputVideoFrame& frame) { sync->push(frame); }, nullptr)) {
            logWarn("[{}] media layer {}: {}", channelId_, file, layer->input->status().message);
            layer->detach(options_.now());
            return;
        }
    } else {
        layer->feed = !ndi.empty() ? feed("ndi", ndi, "") : feed("stream", stream, transport);
        if (!layer->feed) return;
        layer->source = layer->feed->description;
        std::lock_guard lock(layer->feed->mutex);
        layer->feed->sinks.push_back(layer->frameSync.get());
    }
    logInfo("[{}] media layer {}: {} ({}x{}){}", channelId_, key, layer->source, size.width, size.height,
            layer->file ? " from " + layoutsFolder_.string() : std::string());
    std::lock_guard lock(mutex_);
    layers_[key] = std::move(layer);
}

std::shared_ptr<MediaLayers::Feed> MediaLayers::feed(const std::string& kind, const std::string& source,
                                                     const std::string& transport) {
    const std::string via = transport.empty() ? "tcp" : transport;
    const std::string feedKey = kind == "ndi" ? "ndi:" + source : "stream:" + source + "|" + via;
    scanout::VideoMode mode;
    {
        std::lock_guard lock(mutex_);
        if (auto found = feeds_.find(feedKey); found != feeds_.end()) return found->second;
        mode = mode_;
    }
    auto made = std::make_shared<Feed>();
    made->idleSince = options_.now();
    if (kind == "ndi") {
        made->description = "NDI " + source;
        scanout::NdiInput::Options options;
        options.source = source;
        options.lowBandwidth = false;
        options.extraIps.clear();
        options.receiverName = "Varnel Stagewell (layout)";
        options.fastestColor = false;
        made->input = std::make_unique<scanout::NdiInput>(options);
    } else {
        // SRT and RIST secrets too, not just the user info.
        made->description = "stream " + scanout::maskStreamSecrets(source);
        scanout::StreamInput::Options options;
        options.url = source;
        options.transport = via;
        options.hardwareDecode = true;
        options.maxWidth = mode.width;
        options.maxHeight = mode.height;
        made->input = std::make_unique<scanout::StreamInput>(options);
    }
    Feed* raw = made.get(); // the input stops before the feed goes
    if (!made->input->start(
            [raw](const scanout::InputVideoFrame& frame) {
                std::lock_guard lock(raw->mutex);
                for (capture::FrameSync* sink : raw->sinks) sink->push(frame);
            },
            nullptr)) {
        logWarn("[{}] {}: {}", channelId_, made->description, made->input->status().message);
        return nullptr;
    }
    std::shared_ptr<Feed> stored;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = feeds_.emplace(feedKey, made);
        stored = it->second;
        if (inserted) return stored;
    }
    dispose({}, {std::move(made)});
    return stored;
}

void MediaLayers::close(const std::string& key) {
    std::vector<std::shared_ptr<Layer>> pruned;
    std::shared_ptr<Layer> released;
    {
        std::lock_guard lock(mutex_);
        auto found = layers_.find(key);
        if (found == layers_.end()) return;
        std::shared_ptr<Layer> layer = std::move(found->second);
        layers_.erase(found);
        for (const auto& [other, shown] : layers_)
            if (shown == layer) return;
        if (layer->fromFeed) {
            layer->detach(options_.now());
            released = std::move(layer);
        } else {
            if (layer->file) layer->file->pause();
            waiting_.push_back({std::move(layer), options_.now()});
            pruneWaiting(pruned);
        }
    }
    released.reset(); // the last reference goes here, on this thread
    dispose(std::move(pruned), {});
}

void MediaLayers::control(const Json& message) {
    std::shared_ptr<Layer> layer;
    {
        std::lock_guard lock(mutex_);
        auto found = layers_.find(message.getString("key", ""));
        if (found == layers_.end()) return;
        layer = found->second;
    }
    scanout::FileInput* file = layer->file;
    if (!file) return;
    const std::string action = message.getString("action", "");
    const double value = message.getDouble("value", 0);
    if (action == "play") {
        if (file->playState().ended) file->restart(true);
        else file->play();
    } else if (action == "pause") {
        file->pause();
    } else if (action == "stop") {
        file->restart(false);
    } else if (action == "restart") {
        file->restart(true);
    } else if (action == "seek") {
        file->seek(std::max(value, 0.0));
    } else if (action == "loop") {
        file->setLoop(value != 0);
    }
}

void MediaLayers::reset() {
    std::vector<std::shared_ptr<Layer>> layers;
    std::map<std::string, std::shared_ptr<Feed>> feeds;
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, layer] : layers_) layers.push_back(std::move(layer));
        layers_.clear();
        for (Waiting& parked : waiting_) layers.push_back(std::move(parked.layer));
        waiting_.clear();
        feeds.swap(feeds_);
        placements_.clear();
        hasPlacements_ = false;
    }
    const Clock::time_point now = options_.now();
    for (auto& layer : layers)
        if (layer) layer->detach(now);
    for (auto& [key, feed] : feeds)
        if (feed->input) feed->input->stop();
}

void MediaLayers::prepare(const Json& message) {
    struct Source {
        std::string kind, source, transport, key;
    };
    std::vector<Source> sources;
    auto add = [&](Source source) {
        if (sources.size() >= kMaxPrepared) return;
        source.key = source.kind == "ndi" ? "ndi:" + source.source : "stream:" + source.source + "|" + source.transport;
        for (const Source& s : sources)
            if (s.key == source.key) return;
        sources.push_back(std::move(source));
    };
    for (const Json& name : message.get("ndi").items())
        if (name.isString() && !name.asString("").empty()) add({"ndi", name.asString(""), "", ""});
    for (const Json& stream : message.get("streams").items()) {
        const Json& url = stream.get("url");
        if (!url.isString() || url.asString("").empty()) continue;
        add({"stream", url.asString(""), stream.getString("transport", "tcp"), ""});
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& [feedKey, shown] : feeds_) {
            const bool listed = std::any_of(sources.begin(), sources.end(), [&](const Source& s) { return s.key == feedKey; });
            if (shown->pinned && !listed) {
                shown->pinned = false;
                std::lock_guard feedLock(shown->mutex);
                shown->idleSince = options_.now();
            }
        }
    }
    for (const Source& source : sources) {
        if (auto made = feed(source.kind, source.source, source.transport)) {
            std::lock_guard lock(mutex_);
            made->pinned = true;
        }
    }
    std::vector<fs::path> queued;
    {
        std::lock_guard lock(mutex_);
        for (const Json& entry : message.get("files").items()) {
            if (!entry.isString()) continue;
            const std::string text = entry.asString("");
            const auto path = layoutFile(text, "");
            if (!path) continue;
            const auto stamp = fileStamp(*path);
            const std::string identity =
                stamp ? fmt::format("{}|{}|{}", text, static_cast<std::uint64_t>(stamp->size), stamp->writeTime)
                      : fmt::format("{}|{}|{}", text, std::numeric_limits<std::uint64_t>::max(),
                                    std::numeric_limits<std::int64_t>::min());
            if (preparedFiles_.insert(identity).second) queued.push_back(*path);
        }
    }
    if (!queued.empty()) options_.readAhead(std::move(queued));
}

void MediaLayers::setVideoMode(const scanout::VideoMode& mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    for (auto& [key, layer] : layers_) layer->frameSync->setFrameRate(mode.rate, mode.interlaced);
    for (Waiting& parked : waiting_) parked.layer->frameSync->setFrameRate(mode.rate, mode.interlaced);
}

Json MediaLayers::status() const {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = options_.now();
    Json layers = Json::array();
    for (const auto& [key, layer] : layers_) {
        const scanout::VideoInput* input = layer->feed ? layer->feed->input.get() : layer->input.get();
        const scanout::InputStatus in = input ? input->status() : scanout::InputStatus{};
        const auto stats = layer->frameSync->stats();
        Json entry{{"key", key},
                   {"source", layer->source},
                   {"width", layer->surface->width()},
                   {"height", layer->surface->height()},
                   {"state", scanout::inputStateName(in.state)},
                   {"message", in.message},
                   {"description", in.description},
                   {"frames", in.framesIn},
                   {"fps", round2(stats.fps)},
                   {"repeated", stats.repeated},
                   {"dropped", stats.dropped}};
        if (layer->file) {
            const auto play = layer->file->playState();
            entry["playing"] = play.playing;
            entry["ended"] = play.ended;
            entry["position"] = round2(play.position);
            entry["duration"] = round2(play.duration);
            if (layer->hap) entry["hap"] = true;
        }
        layers.pushBack(std::move(entry));
    }
    Json waiting = Json::array();
    for (const Waiting& parked : waiting_) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(parked.parkedAt + kKeepFor - now).count();
        waiting.pushBack(Json{{"source", parked.layer->source},
                              {"width", parked.layer->surface->width()},
                              {"height", parked.layer->surface->height()},
                              {"secondsLeft", left < 1 ? 0 : left}});
    }
    Json feeds = Json::array();
    for (const auto& [feedKey, shown] : feeds_) {
        const scanout::InputStatus in = shown->input->status();
        std::size_t sinks = 0;
        {
            std::lock_guard feedLock(shown->mutex);
            sinks = shown->sinks.size();
        }
        feeds.pushBack(Json{{"source", shown->description},
                            {"state", scanout::inputStateName(in.state)},
                            {"message", in.message},
                            {"frames", in.framesIn},
                            {"layers", sinks},
                            {"pinned", shown->pinned}});
    }
    const auto placed = std::count_if(placements_.begin(), placements_.end(),
                                      [](const Placement& p) { return !p.key.empty(); });
    return Json{{"layers", std::move(layers)},
                {"waiting", std::move(waiting)},
                {"feeds", std::move(feeds)},
                {"placed", static_cast<std::int64_t>(placed)},
                {"composed", composed_.load()}};
}

} // namespace qn::channel
