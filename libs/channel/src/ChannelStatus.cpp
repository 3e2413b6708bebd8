// The channel status document, the sound level and the snapshots.

#include <qn/channel/Channel.h>

#include <cmath>

#include <qn/capture/FrameSurface.h>
#include <qn/channel/InputFamily.h>
#include <qn/scanout/AudioFifo.h>

namespace qn::channel {

using web::Json;

namespace {

using namespace std::chrono_literals;

constexpr auto statusLockWait = 50ms;
constexpr const char* busyText = "starting, stopping or applying settings\u2026";

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

Json parsedOr(const std::string& text, Json fallback) {
    auto value = Json::parse(text);
    return value ? std::move(*value) : std::move(fallback);
}

bool isInputSource(const std::string& source) {
    const InputFamily* family = findInputFamily(source);
    return family && !family->capture;
}

bool isLayoutSource(const std::string& source) { return source == "lumora" || source == "graphics"; }

} // namespace

double levelDb(float amplitude) {
    if (!(amplitude > 0.00001f)) return -100.0;
    return std::round(200.0 * std::log10(static_cast<double>(amplitude))) / 10.0;
}

Json Channel::lumoraStatusLocked(const ChannelConfig& config) const {
    Json lumora{
        {"bindAddress", config.lumora.bindAddress},
        {"port", config.lumora.port},
        {"listening", server_ != nullptr && serverError_.empty()},
        {"error", serverError_},
        {"clients", server_ ? parsedOr(server_->clientsJson(), Json::array()) : Json::array()},
        {"pageReady", server_ && server_->isPageReady(LumoraServer::Page::layout)},
        {"preview", previewPage_ != nullptr},
        {"previewReady", server_ && previewPage_ && server_->isPageReady(LumoraServer::Page::preview)},
        {"layouts", server_ ? parsedOr(server_->layoutsJson(), Json::array()) : Json::array()},
    };
    if (mediaLayers_) lumora["media"] = mediaLayers_->status();
    if (server_) {
        lumora["masks"] = parsedOr(server_->masksJson(), Json::object());
        lumora["timing"] = parsedOr(server_->timingJson(), Json::object());
    }
    return lumora;
}

void Channel::readStatusLocked(const ChannelConfig& config, ChannelStatusCache& r) {
    r.startTime = startTime_;
    if (programPage_) {
        const PageStatus page = programPage_->status();
        r.alive = page.alive;
        r.loading = page.loading;
        r.url = page.url;
        r.title = page.title;
        r.error = page.error;
        r.crashes = page.crashes;
    }
    if (capture_) {
        r.title = capture_->status();
        if (!capture_->isCapturing()) r.error = r.title;
    }
    if (input_ && frameSync_) {
        scanout::InputStatus in = input_->status();
        if (inputFault_.failed()) {
            in.state = scanout::InputError;
            in.message = inputFault_.message();
        }
        const InputFrameSync::Stats sync = frameSync_->stats();
        if (in.state == scanout::InputReceiving) r.title = in.description;
        else r.error = in.message.empty() ? scanout::inputStateName(in.state) : in.message;
        r.input = Json{
            {"state", scanout::inputStateName(in.state)},
            {"description", in.description},
            {"message", in.message},
            {"framesIn", in.framesIn},
            {"fps", rounded(sync.inputFps, 2)},
            {"repeated", sync.repeated},
            {"dropped", sync.dropped},
            {"queued", sync.queued},
            {"convertMs", rounded(sync.convertMs, 2)},
        };
    }
    if (config.source == "lumora") r.lumora = lumoraStatusLocked(config);
    if (isLayoutSource(config.source)) {
        r.graphics = Json{
            {"pageReady", server_ && server_->isPageReady(LumoraServer::Page::layout)},
            {"instances", server_ ? parsedOr(server_->graphicsJson(), Json::array()) : Json::array()},
            {"lost", server_ ? parsedOr(server_->graphicsLostJson(), Json::array()) : Json::array()},
        };
    }
}

Json Channel::outputsStatus(const ChannelConfig& config) const {
    const auto slots = outputStatuses();
    Json list = Json::array();
    for (const auto& output : config.outputs) {
        Json entry = outputConfigToJson(output);
        entry["state"] = output.enabled ? "stopped" : "disabled";
        for (const auto& [slotConfig, status] : slots) {
            if (slotConfig.id != output.id) continue;
            const Json reported = scanout::outputStatusJson(status);
            for (const auto& [key, value] : reported.members()) entry[key] = value;
        }
        list.pushBack(std::move(entry));
    }
    return list;
}

Json Channel::status() {
    const ChannelConfig config = configCopy();
    const scanout::VideoMode mode = config.videoMode();
    const bool running = started_.load();
    Json out{{"id", id_}, {"name", config.name}, {"running", running}};

    ChannelStatusCache r;
    if (auto lock = tryLockLifecycle(statusLockWait); lock.owns_lock()) {
        readStatusLocked(config, r);
        lock.unlock();
        std::lock_guard cacheLock(statusCacheMutex_);
        statusCache_ = r;
    } else {
        {
            std::lock_guard cacheLock(statusCacheMutex_);
            r = statusCache_;
        }
        if (!isInputSource(config.source)) r.input = Json();
        if (config.source != "lumora") r.lumora = Json();
        if (!isLayoutSource(config.source)) r.graphics = Json();
        r.error = busyText;
    }

    if (!r.input.isNull()) out["input"] = r.input;
    out["source"] = config.source;
    out["url"] = r.url.empty() ? config.url : r.url;
    out["title"] = r.title;
    out["loading"] = r.loading;
    out["error"] = r.error;
    out["crashes"] = r.crashes;
    if (!r.lumora.isNull()) out["lumora"] = r.lumora;
    if (!r.graphics.isNull()) out["graphics"] = r.graphics;
    out["format"] = Json{
        {"id", mode.name},
        {"label", mode.label},
        {"width", mode.width},
        {"height", mode.height},
        {"fps", static_cast<double>(mode.rate.num) / mode.rate.den},
        {"interlaced", mode.interlaced},
    };

    const ChannelStatistics& s = stats_;
    std::int64_t uptime = 0;
    if (running && r.startTime != std::chrono::steady_clock::time_point{})
        uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - r.startTime).count();
    out["stats"] = Json{
        {"outputFps", rounded(s.outputFps.load(), 2)},
        {"browserFps", rounded(s.browserFps.load(), 1)},
        {"framesRendered", s.framesRendered.load()},
        {"framesSkipped", s.framesSkipped.load()},
        {"gpuLate", s.gpuLate.load()},
        {"convertMs", rounded(s.convertMs.load(), 2)},
        {"clock", s.clockIsOutput.load() == 1 ? "hardware" : "system"},
        {"maxWorkMs", rounded(s.maxWorkMs.load(), 1)},
        {"maxLateMs", rounded(s.maxLateMs.load(), 1)},
        {"uptime", std::max<std::int64_t>(0, uptime)},
    };
    out["outputs"] = outputsStatus(config);

    Json peaks = Json::array();
    peaks.pushBack(running ? levelDb(s.peakLeft.load()) : -100.0);
    peaks.pushBack(running ? levelDb(s.peakRight.load()) : -100.0);
    out["audio"] = Json{
        {"enabled", config.audio},
        {"peakDb", std::move(peaks)},
        {"bufferMs", s.bufferMs.load()},
        {"targetMs", static_cast<std::int64_t>(audio_->target()) * 1000 / 48000},
        {"underruns", audio_->underruns()},
    };
    return out;
}

std::vector<std::uint8_t> Channel::snapshot(int width, bool checkerboard) {
    std::shared_ptr<capture::FrameSurface> surface;
    {
        auto lock = lockLifecycle();
        surface = programSurface_;
    }
    return snapshotJpeg(surface, width, checkerboard);
}

std::vector<std::uint8_t> Channel::previewSnapshot(int width, bool checkerboard) {
    std::shared_ptr<capture::FrameSurface> surface;
    {
        auto lock = lockLifecycle();
        surface = previewSurface_;
    }
    return snapshotJpeg(surface, width, checkerboard);
}

} // namespace qn::channel
