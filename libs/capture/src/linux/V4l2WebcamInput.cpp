// The webcam input on Video4Linux2: the camera found by its link or name,
// the mode picked for the channel, mmap streaming, frames turned into BGRA
// on a capture thread of its own.

#include <qn/capture/WebcamInput.h>

#include "WebcamPictures.h"

#include <qn/web/Log.h>

#include <fmt/format.h>

#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace qn::capture {

namespace {

constexpr std::uint32_t kBufferCount = 4;

struct NativeType {
    std::uint32_t fourcc = 0;
    WebcamMode mode;
};

bool usable(std::uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_MJPEG ||
           fourcc == V4L2_PIX_FMT_JPEG;
}
bool compressed(std::uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG; }

std::string cardName(const v4l2_capability& caps) {
    const char* text = reinterpret_cast<const char*>(caps.card);
    return std::string(text, strnlen(text, sizeof caps.card));
}

void raiseCapturePriority() {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -5) == 0) return;
    static std::once_flag once;
    std::call_once(once, [] { qn::logInfo("Webcam: a higher priority is not allowed here, normal priority"); });
}

class V4l2WebcamInput final : public WebcamInputBase {
public:
    V4l2WebcamInput(Options options, WebcamChannelMode mode, std::shared_ptr<V4l2Io> io)
        : WebcamInputBase(std::move(options), mode), io_(std::move(io)),
          stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~V4l2WebcamInput() override {
        WebcamInputBase::stop();
        if (stopEvent_ >= 0) ::close(stopEvent_);
    }

protected:
    bool openDevice(std::string& error) override {
        running_ = true;
        std::uint64_t drained = 0;
        while (::read(stopEvent_, &drained, sizeof drained) > 0) {
        }
        std::promise<std::string> result;
        std::future<std::string> started = result.get_future();
        thread_ = std::thread([this, r = std::move(result)]() mutable { captureThread(r); });
        error = started.get();
        if (error.empty()) return true;
        running_ = false;
        thread_.join();
        return false;
    }

    void closeDevice() override {
        if (!thread_.joinable()) return;
        running_ = false;
        const std::uint64_t one = 1;
        if (::write(stopEvent_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }

private:
    struct Device {
        explicit Device(V4l2Io& device) : io(device) {}
        V4l2Io& io;
        int fd = -1;
        std::vector<std::pair<void*, std::size_t>> maps;
        bool streaming = false;
        ~Device() {
            if (fd < 0) return;
            if (streaming) {
                int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                io.ioctl(fd, VIDIOC_STREAMOFF, &type);
            }
            for (auto& [address, length] : maps) io.munmap(address, length);
            if (!maps.empty()) {
                v4l2_requestbuffers none{};
                none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                none.memory = V4L2_MEMORY_MMAP;
                io.ioctl(fd, VIDIOC_REQBUFS, &none);
            }
            io.close(fd);
        }
    };

    // The camera by its link (that ends the search) or else its name, among
    // the nodes that capture video. Opens it; empty text when found.
    std::string findCamera(Device& device, std::string& name) {
        struct Node {
            std::string path;
        };
        std::vector<Node> byLink, byName;
        for (const std::string& node : io_->videoNodes()) {
            if (!options_.device.empty() && (io_->deviceLink(node) == options_.device || node == options_.device))
                byLink.push_back({node});
            else if (!options_.name.empty() && io_->deviceName(node) == options_.name)
                byName.push_back({node});
        }
        int firstErrno = 0;
        const auto tryNode = [&](const Node& n) -> bool {
            const int fd = io_->open(n.path, O_RDWR | O_NONBLOCK);
            if (fd < 0) {
                if (firstErrno == 0) firstErrno = errno;
                return false;
            }
            v4l2_capability caps{};
            const bool capture = io_->ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 &&
                                 ((caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities) &
                                     V4L2_CAP_VIDEO_CAPTURE;
            if (!capture) {
                io_->close(fd);
                return false;
            }
            device.fd = fd;
            name = cardName(caps);
            return true;
        };
        // A link match ends the search; a name match is the fallback.
        for (const Node& n : byLink)
            if (tryNode(n)) return {};
        for (const Node& n : byName)
            if (tryNode(n)) return {};
        // The camera is there but cannot be opened: say why.
        if (firstErrno != 0) return webcamErrorText(firstErrno);
        return "camera not connected";
    }

    std::vector<NativeType> nativeTypes(int fd) {
        std::vector<NativeType> types;
        for (std::uint32_t f = 0; f < 256; ++f) {
            v4l2_fmtdesc format{};
            format.index = f;
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (io_->ioctl(fd, VIDIOC_ENUM_FMT, &format) != 0) break;
            if (!usable(format.pixelformat)) continue;
            std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
            for (std::uint32_t s = 0; s < 1024; ++s) {
                v4l2_frmsizeenum size{};
                size.index = s;
                size.pixel_format = format.pixelformat;
                if (io_->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
                if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    sizes.emplace_back(size.discrete.width, size.discrete.height);
                } else {
                    sizes.emplace_back(size.stepwise.max_width, size.stepwise.max_height);
                    break;
                }
            }
            for (const auto& [w, h] : sizes) {
                for (std::uint32_t i = 0; i < 1024; ++i) {
                    v4l2_frmivalenum interval{};
                    interval.index = i;
                    interval.pixel_format = format.pixelformat;
                    interval.width = w;
                    interval.height = h;
                    if (io_->ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
                    const auto add = [&](const v4l2_fract& t) {
                        // An interval of n/d seconds is d/n frames a second.
                        if (t.numerator != 0 && t.denominator != 0)
                            types.push_back({format.pixelformat,
                                             {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                              double(t.denominator) / t.numerator}});
                    };
                    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                        add(interval.discrete);
                    } else {
                        add(interval.stepwise.min);
                        add(interval.stepwise.max);
                        break;
                    }
                }
            }
        }
        return types;
    }

    std::string openStream(Device& device, const std::string& name, scanout::FrameRate& rate, v4l2_pix_format& pix) {
        const std::vector<NativeType> types = nativeTypes(device.fd);
        std::vector<WebcamMode> offered;
        for (const auto& t : types) offered.push_back(t.mode);
        const WebcamMode chosen = chooseWebcamMode(uniqueWebcamModes(offered), options_, mode_);
        const NativeType* type = nullptr;
        for (const auto& t : types) {
            if (t.mode.width != chosen.width || t.mode.height != chosen.height || std::fabs(t.mode.fps - chosen.fps) > 0.01)
                continue;
            // An uncompressed type beats a JPEG one of the same mode.
            if (!type || (compressed(type->fourcc) && !compressed(t.fourcc))) type = &t;
            if (!compressed(type->fourcc)) break;
        }
        if (!type) return "the camera offers no usable video format";

        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = static_cast<std::uint32_t>(chosen.width);
        format.fmt.pix.height = static_cast<std::uint32_t>(chosen.height);
        format.fmt.pix.pixelformat = type->fourcc;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        if (io_->ioctl(device.fd, VIDIOC_S_FMT, &format) != 0) return webcamErrorText(errno);
        pix = format.fmt.pix;
        if (!usable(pix.pixelformat) || pix.width == 0 || pix.height == 0)
            return "the camera offers no usable video format";

        rate = frameRateFromFps(chosen.fps);
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = static_cast<std::uint32_t>(rate.den);
        parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(rate.num);
        // Cameras without a rate setting keep their own.
        if (io_->ioctl(device.fd, VIDIOC_S_PARM, &parm) != 0 && errno != EINVAL && errno != ENOTTY)
            return webcamErrorText(errno);

        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (io_->ioctl(device.fd, VIDIOC_REQBUFS, &request) != 0) return webcamErrorText(errno);
        if (request.count == 0) return webcamErrorText(ENOMEM);
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (io_->ioctl(device.fd, VIDIOC_QUERYBUF, &buffer) != 0) return webcamErrorText(errno);
            void* address = io_->mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device.fd, buffer.m.offset);
            if (address == MAP_FAILED) return webcamErrorText(errno);
            device.maps.emplace_back(address, buffer.length);
            if (io_->ioctl(device.fd, VIDIOC_QBUF, &buffer) != 0) return webcamErrorText(errno);
        }
        int streamType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io_->ioctl(device.fd, VIDIOC_STREAMON, &streamType) != 0) return webcamErrorText(errno);
        device.streaming = true;
        qn::logInfo("Webcam '{}': {}x{} at {:.4g} fps", name, pix.width, pix.height, chosen.fps);
        return {};
    }

    void captureThread(std::promise<std::string>& result) {
        const scanout::InputThreadScope own(*this);
        raiseCapturePriority();
        Device device(*io_);
        std::string name;
        std::string error = findCamera(device, name);
        scanout::FrameRate rate;
        v4l2_pix_format pix{};
        if (error.empty()) error = openStream(device, name, rate, pix);
        result.set_value(error);
        if (!error.empty()) return;

        detail::WebcamPictures pictures;
        std::int64_t sequence = 0;
        while (running_) {
            pollfd waits[2] = {{device.fd, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                setError(webcamErrorText(errno));
                break;
            }
            if (waits[1].revents || !running_) break;
            if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                setError("camera disconnected");
                break;
            }
            if (!(waits[0].revents & POLLIN)) continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (io_->ioctl(device.fd, VIDIOC_DQBUF, &buffer) != 0) {
                if (errno == EAGAIN) continue;
                setError(errno == ENODEV ? "camera disconnected" : webcamErrorText(errno));
                break;
            }
            if (buffer.index < device.maps.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
                const auto* data = static_cast<const std::uint8_t*>(device.maps[buffer.index].first);
                const std::size_t bytes = std::min<std::size_t>(buffer.bytesused, device.maps[buffer.index].second);
                const auto w = static_cast<std::int32_t>(pix.width), h = static_cast<std::int32_t>(pix.height);
                if (pictures.convert(pix.pixelformat, data, bytes, w, h, pix.bytesperline)) {
                    scanout::InputVideoFrame frame;
                    frame.format = scanout::PixelFormat::BGRA;
                    frame.width = w;
                    frame.height = h;
                    frame.data = pictures.bgra();
                    frame.stride = std::int64_t(w) * 4;
                    frame.size = frame.stride * h;
                    frame.sequence = sequence++;
                    frame.opaque = true;
                    frame.straightAlpha = false;
                    frame.interlaced = false;
                    frame.rate = rate;
                    onFrame(frame);
                }
            }
            if (io_->ioctl(device.fd, VIDIOC_QBUF, &buffer) != 0) {
                setError(errno == ENODEV ? "camera disconnected" : webcamErrorText(errno));
                break;
            }
        }
    }

    std::shared_ptr<V4l2Io> io_;
    int stopEvent_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<scanout::VideoInput> createWebcamInput(scanout::WebcamInputOptions options, WebcamChannelMode mode,
                                                       std::shared_ptr<V4l2Io> io) {
    return std::make_unique<V4l2WebcamInput>(std::move(options), mode, io ? std::move(io) : systemV4l2Io());
}

} // namespace qn::capture
