#include <qn/scanout/NdiInput.h>

#include <qn/scanout/NdiRuntime.h>
#include <qn/web/Log.h>

#include <chrono>
#include <map>

namespace qn::scanout {
namespace {

using Clock = std::chrono::steady_clock;

// The largest picture side handed on; beyond it a sender's frame is taken as faulty.
constexpr std::int32_t kMaxSide = 16384;


struct Finder {
    NDIlib_find_instance_t handle = nullptr;
    Clock::time_point created;
};

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Finder>& registry() {
    static std::map<std::string, Finder> finders;
    return finders;
}

bool isAlphaFourCC(std::uint32_t fourCC) {
    return fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_UYVA;
}

std::string describe(const NDIlib_video_frame_v2_t& video) {
    const bool interleaved = video.frame_format_type == NDIlib_frame_format_type_interleaved;
    double rate = video.frame_rate_D == 0 ? 0.0 : double(video.frame_rate_N) / double(video.frame_rate_D);
    if (interleaved) rate *= 2;
    return fmt::format("{}x{} {:.4g}{}{}", video.xres, video.yres, rate, interleaved ? "i" : "p",
                       isAlphaFourCC(video.FourCC) ? ", alpha" : "");
}

// Whether the frame's layout lets a reader stay inside the sender's buffer.
bool plausible(const NDIlib_video_frame_v2_t& video, std::int64_t rowBytes) {
    if (video.xres <= 0 || video.yres <= 0 || video.xres > kMaxSide || video.yres > kMaxSide) return false;
    return video.line_stride_in_bytes >= rowBytes;
}

} // namespace

std::string normalizeAddressList(const std::string& text) {
    constexpr const char* separators = ", ;\t\r\n";
    std::string joined;
    std::size_t pos = text.find_first_not_of(separators);
    while (pos != std::string::npos) {
        const std::size_t end = text.find_first_of(separators, pos);
        if (!joined.empty()) joined.push_back(',');
        joined.append(text, pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? end : text.find_first_not_of(separators, end);
    }
    return joined;
}

NdiInput::NdiInput(Options options) : options_(std::move(options)) {}

NdiInput::~NdiInput() { stop(); }

std::vector<std::pair<std::string, std::string>> NdiInput::findSources(const NdiTable& ndi,
                                                                       const std::string& extraIps,
                                                                       std::int32_t waitMs) {
    std::vector<std::pair<std::string, std::string>> found;
    std::lock_guard guard(registryMutex());
    auto& finders = registry();
    auto it = finders.find(extraIps);
    if (it == finders.end()) {
        NDIlib_find_create_t create{};
        create.show_local_sources = true;
        create.p_groups = nullptr;
        create.p_extra_ips = extraIps.empty() ? nullptr : extraIps.c_str();
        NDIlib_find_instance_t handle = ndi.find_create_v2(&create);
        if (!handle) return found;
        it = finders.emplace(extraIps, Finder{handle, Clock::now()}).first;
    }
    const Finder& finder = it->second;
    const auto until = finder.created + std::chrono::milliseconds(waitMs);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (!ndi.find_wait_for_sources(finder.handle, std::uint32_t(std::max<std::int64_t>(left, 1)))) break;
    }
    std::uint32_t count = 0;
    const NDIlib_source_t* sources = ndi.find_get_current_sources(finder.handle, &count);
    for (std::uint32_t i = 0; sources && i < count; ++i) {
        if (!sources[i].p_ndi_name || !*sources[i].p_ndi_name) continue;
        found.emplace_back(sources[i].p_ndi_name, sources[i].p_url_address ? sources[i].p_url_address : "");
    }
    return found;
}

bool NdiInput::start(InputVideoCallback onVideo, InputAudioCallback onAudio) {
    stop();
    std::string error;
    ndi_ = getNdi(&error);
    if (!ndi_) {
        setStatus(InputError, error);
        return false;
    }
    if (options_.source.empty()) {
        setStatus(InputError, "no NDI source selected");
        return false;
    }
    onVideo_ = std::move(onVideo);
    onAudio_ = std::move(onAudio);
    framesIn_ = 0;
    {
        std::lock_guard guard(statusMutex_);
        status_.framesIn = 0;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void NdiInput::stop() {
    if (refuseStopOnOwnThread(*this, fmt::format("NDI input '{}'", options_.source))) return;
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(statusMutex_);
    status_.state = InputStopped;
    status_.message.clear();
}

InputStatus NdiInput::status() const {
    std::lock_guard guard(statusMutex_);
    InputStatus copy = status_;
    copy.framesIn = framesIn_.load();
    return copy;
}

void NdiInput::setStatus(std::int32_t state, const std::string& message) {
    std::string description;
    {
        std::lock_guard guard(statusMutex_);
        if (status_.state == state && status_.message == message) return;
        status_.state = state;
        status_.message = message;
        description = status_.description;
    }
    if (state == InputReceiving)
        logInfo("NDI input '{}': receiving {}", options_.source, description);
    else if (state == InputWaiting || state == InputError)
        logWarn("NDI input '{}': {}", options_.source, message);
}

NDIlib_recv_instance_t NdiInput::createReceiver(bool fastest) const {
    NDIlib_recv_create_v3_t create{};
    create.source_to_connect_to.p_ndi_name = options_.source.c_str();
    create.source_to_connect_to.p_url_address = nullptr;
    create.color_format = fastest ? NDIlib_recv_color_format_fastest : NDIlib_recv_color_format_BGRX_BGRA;
    create.bandwidth = options_.lowBandwidth ? NDIlib_recv_bandwidth_lowest : NDIlib_recv_bandwidth_highest;
    create.allow_video_fields = false;
    create.p_ndi_recv_name = options_.receiverName.c_str();
    return ndi_->recv_create_v3(&create);
}

void NdiInput::run() {
    const InputThreadScope own(*this);
    const NdiTable& ndi = *ndi_;
    bool fastest = options_.fastestColor;
    NDIlib_recv_instance_t receiver = createReceiver(fastest);
    if (!receiver) {
        setStatus(InputError, "cannot create an NDI receiver");
        return;
    }
    const std::string extra = normalizeAddressList(options_.extraIps);
    std::string lastUrl;
    auto nextSearch = Clock::now();
    setStatus(InputWaiting, extra.empty() ? std::string("looking for the source on the network")
                                          : "looking for the source on the network and on " + extra);

    bool tallyReported = false;
    NDIlib_tally_t reported{};
    bool receiving = false;
    auto lastPicture = Clock::now();
    std::vector<const float*> channels;

    while (running_) {
        if (!tallyReported || reported.on_program != tally_.on_program || reported.on_preview != tally_.on_preview) {
            ndi.recv_set_tally(receiver, &tally_);
            reported = tally_;
            tallyReported = true;
        }

        if (!extra.empty() && Clock::now() >= nextSearch && ndi.recv_get_no_connections(receiver) == 0) {
            nextSearch = Clock::now() + std::chrono::seconds(1);
            for (const auto& [name, url] : findSources(ndi, extra, 0)) {
                if (name != options_.source || url.empty() || url == lastUrl) continue;
                logInfo("NDI input '{}': connecting to {}", options_.source, url);
                const NDIlib_source_t target{name.c_str(), url.c_str()};
                ndi.recv_connect(receiver, &target);
                lastUrl = url;
                break;
            }
        }

        NDIlib_video_frame_v2_t video{};
        NDIlib_audio_frame_v3_t audio{};
        const NDIlib_frame_type_e type = ndi.recv_capture_v3(receiver, &video, &audio, nullptr, 100);
        if (type == NDIlib_frame_type_video) {
            const bool field = video.frame_format_type == NDIlib_frame_format_type_field_0 ||
                               video.frame_format_type == NDIlib_frame_format_type_field_1;
            const bool usual = video.FourCC == NDIlib_FourCC_video_type_UYVY ||
                               video.FourCC == NDIlib_FourCC_video_type_UYVA ||
                               video.FourCC == NDIlib_FourCC_video_type_BGRA ||
                               video.FourCC == NDIlib_FourCC_video_type_BGRX;
            if (fastest && (!usual || field)) {
                logInfo("NDI input '{}': {}, receiving BGRA instead", options_.source,
                        field ? "the source sends separate fields" : "unusual pixel format");
                ndi.recv_free_video_v2(receiver, &video);
                ndi.recv_destroy(receiver);
                fastest = false;
                lastUrl.clear();
                receiver = createReceiver(false);
                if (!receiver) {
                    setStatus(InputError, "cannot create an NDI receiver");
                    return;
                }
                continue;
            }
            lastPicture = Clock::now();
            {
                std::lock_guard guard(statusMutex_);
                status_.description = describe(video);
            }
            if (!receiving) {
                receiving = true;
                setStatus(InputReceiving, "");
                tallyReported = false;
            }

            InputVideoFrame frame;
            frame.format = video.FourCC == NDIlib_FourCC_video_type_UYVY   ? PixelFormat::UYVY
                           : video.FourCC == NDIlib_FourCC_video_type_UYVA ? PixelFormat::UYVA
                                                                           : PixelFormat::BGRA;
            frame.width = video.xres;
            frame.height = video.yres;
            frame.data = video.p_data;
            frame.stride = video.line_stride_in_bytes;
            frame.size = frame.format == PixelFormat::UYVA
                             ? std::int64_t(video.yres) * (frame.stride + video.xres)
                             : std::int64_t(video.yres) * frame.stride;
            frame.sequence = framesIn_.load();
            frame.straightAlpha = true;
            frame.opaque = video.FourCC == NDIlib_FourCC_video_type_BGRX ||
                           video.FourCC == NDIlib_FourCC_video_type_UYVY;
            frame.bt709 = video.yres >= 720 ? 1 : 0;
            frame.rate = video.frame_rate_N > 0 && video.frame_rate_D > 0
                             ? FrameRate{video.frame_rate_N, video.frame_rate_D}
                             : FrameRate{50, 1};
            frame.interlaced = video.frame_format_type == NDIlib_frame_format_type_interleaved;
            ++framesIn_;
            const std::int64_t rowBytes =
                std::int64_t(video.xres) * (frame.format == PixelFormat::BGRA ? 4 : 2);
            // A faulty sender's layout would make the reader run past its buffer.
            if (onVideo_ && video.p_data && plausible(video, rowBytes)) onVideo_(frame);
            ndi.recv_free_video_v2(receiver, &video);
        } else if (type == NDIlib_frame_type_audio) {
            if (onAudio_ && audio.p_data && audio.no_channels > 0 && audio.no_samples > 0) {
                channels.resize(std::size_t(audio.no_channels));
                for (std::int32_t c = 0; c < audio.no_channels; ++c)
                    channels[std::size_t(c)] = reinterpret_cast<const float*>(
                        audio.p_data + std::size_t(c) * std::size_t(audio.channel_stride_in_bytes));
                InputAudio block;
                block.channels = channels.data();
                block.channelCount = audio.no_channels;
                block.samplesPerChannel = audio.no_samples;
                block.sampleRate = audio.sample_rate;
                onAudio_(block);
            }
            ndi.recv_free_audio_v3(receiver, &audio);
        }

        if (receiving && Clock::now() - lastPicture > std::chrono::seconds(2)) {
            receiving = false;
            setStatus(InputWaiting, ndi.recv_get_no_connections(receiver) > 0
                                        ? "source sends no video"
                                        : "source disconnected, waiting for it");
        }
    }
    ndi.recv_destroy(receiver);
}

} // namespace qn::scanout
