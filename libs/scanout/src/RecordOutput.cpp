#include <qn/scanout/RecordOutput.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <qn/scanout/Ffmpeg.h>
#include <qn/web/Log.h>

namespace qn::scanout {
namespace {

// Ends a recording and frees its ring and encoders. glibc keeps the freed
// frame buffers in its arenas: without the trim every recording of a long
// session leaves its hundreds of MB behind.
void closeRecording(Recording& recording) {
    recording.close();
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace

RecordOutput::RecordOutput(Options options) : options_(std::move(options)) {
    mode_.name = "1080p25";
    mode_.width = 1920;
    mode_.height = 1080;
    mode_.rate = FrameRate{25, 1};
    mode_.interlaced = false;
}

RecordOutput::~RecordOutput() { stop(); }

std::shared_ptr<Recording> RecordOutput::currentRecording() const {
    std::lock_guard lock(statusLock_);
    return recording_;
}

bool RecordOutput::start(const VideoMode& mode) {
    stop();
    std::lock_guard lifecycle(lifecycleLock_);
    initFfmpeg();
    mode_ = mode;
    std::string error;
    const RecordingCodec* codec = findRecordingCodec(options_.codec);
    if (!codec) {
        error = fmt::format("unknown codec '{}'", options_.codec);
    } else if (codec->intra) {
        AVCodecContext* test = openRecordingEncoder(*codec, mode_, error);
        avcodec_free_context(&test);
    } else if (!hasRecordingEncoder(*codec)) {
        error = fmt::format("{} has no encoder in this FFmpeg build", codec->name);
    }
    {
        std::lock_guard lock(statusLock_);
        state_ = error.empty() ? OutputRunning : OutputError;
        message_ = error;
    }
    if (!error.empty()) logError("Record output '{}': {}", options_.name, error);
    return error.empty();
}

void RecordOutput::stop() {
    stopRecording();
    std::lock_guard lifecycle(lifecycleLock_);
    std::lock_guard lock(statusLock_);
    if (state_ == OutputRunning) state_ = OutputStopped;
}

FrameFormat RecordOutput::frameFormat() const {
    const RecordingCodec* codec = findRecordingCodec(options_.codec);
    FrameFormat format;
    format.format = PixelFormat::BGRA;
    format.unpremultiply = !codec || codec->alpha;
    return format;
}

bool RecordOutput::isIdle() const {
    const auto recording = currentRecording();
    return !(recording && recording->running());
}

void RecordOutput::sendVideo(const FrameView& frame) {
    if (const auto recording = currentRecording()) recording->pushVideo(frame);
}

void RecordOutput::sendAudio(const AudioBlock& audio) {
    if (!options_.audio || audio.channelCount < 1 || audio.samplesPerChannel < 1) return;
    if (const auto recording = currentRecording()) recording->pushAudio(audio);
}

void RecordOutput::setFreeSpaceQuery(FreeSpaceQuery query) {
    std::lock_guard lifecycle(lifecycleLock_);
    freeSpace_ = std::move(query);
}

bool RecordOutput::startRecording(std::string* error) {
    std::lock_guard lifecycle(lifecycleLock_);
    auto setError = [&](const std::string& text) {
        if (error) *error = text;
        std::lock_guard lock(statusLock_);
        message_ = text;
        return false;
    };
    std::int32_t state = OutputStopped;
    {
        std::lock_guard lock(statusLock_);
        if (recording_ && recording_->running()) return true;
        state = state_;
    }
    if (state != OutputRunning) return setError("the output is not running");
    const RecordingCodec* codec = findRecordingCodec(options_.codec);
    if (!codec) return setError(fmt::format("unknown codec '{}'", options_.codec));
    // An ended recording may still be finishing its file; let it end here
    // rather than on whichever thread drops the last reference.
    if (const auto previous = currentRecording()) closeRecording(*previous);
    auto recording = std::make_shared<Recording>(options_, mode_, *codec);
    if (freeSpace_) recording->setFreeSpaceQuery(freeSpace_);
    std::string openError;
    if (!recording->open(openError)) {
        recording.reset();
        return setError(openError);
    }
    std::shared_ptr<Recording> old;
    {
        std::lock_guard lock(statusLock_);
        message_.clear();
        old = std::move(recording_);
        recording_ = std::move(recording);
    }
    if (error) error->clear();
    return true;
}

void RecordOutput::stopRecording() {
    std::lock_guard lifecycle(lifecycleLock_);
    const auto recording = currentRecording();
    if (!recording) return;
    closeRecording(*recording);
    const std::string message = recording->message();
    std::lock_guard lock(statusLock_);
    message_ = message;
}

OutputStatus RecordOutput::status() const {
    OutputStatus s;
    std::shared_ptr<Recording> recording;
    {
        std::lock_guard lock(statusLock_);
        s.state = state_;
        s.message = message_;
        recording = recording_;
    }
    s.recording = recording && recording->running() ? 1 : 0;
    if (recording) {
        s.file = recording->file();
        s.bytes = recording->bytes();
        s.framesOut = recording->framesOut();
        s.framesDropped = recording->framesDropped();
        std::string message = recording->message();
        if (!message.empty()) s.message = std::move(message);
    }
    return s;
}

} // namespace qn::scanout
