/*
 * Imitates V4L2 capture devices in memory. open makes a Session keyed by an eventfd; ioctl then
 * negotiates format and rate, allocates buffers and starts a producer thread. On each frame
 * interval that thread takes a queued buffer, copies the ready-made picture into it, moves it to
 * the ready list and raises the eventfd, so that a poll wakes and DQBUF can collect it. Two kinds
 * of lock are in play: mutex_ for the session map and per-node switches, and each Session's lock
 * for its queues. The usual call order is S_FMT, S_PARM, REQBUFS, QBUF, STREAMON.
 */
#include "SimulatedCamera.h"

#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qn::capture::test {

namespace {

std::vector<std::uint8_t> rgbPattern(int w, int h) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The bar index is x * 4 / w: at w = 640 the colour changes at x = 160, 320 and 480.
            const auto* c = kBarRgb[std::min(3, x * 4 / w)];
            std::memcpy(&rgb[(std::size_t(y) * w + x) * 3], c, 3);
        }
    return rgb;
}

// Rec. 601, limited range, as cameras send YUYV and NV12.
void yuv(const std::uint8_t* rgb, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
    // Luma spans 16 to 235 and chroma is centred on 128. The last bar (235, 235, 235) gives y = 16
    // + 219 * 235 / 255 = 218 and u = v = 128, since the chroma factors cancel out for grey.
    const double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
    y = static_cast<std::uint8_t>(std::lround(16 + 65.481 * r + 128.553 * g + 24.966 * b));
    u = static_cast<std::uint8_t>(std::lround(128 - 37.797 * r - 74.203 * g + 112.0 * b));
    v = static_cast<std::uint8_t>(std::lround(128 + 112.0 * r - 93.786 * g - 18.214 * b));
}

std::vector<std::uint8_t> encode(std::uint32_t fourcc, int w, int h) {
    const auto rgb = rgbPattern(w, h);
    std::vector<std::uint8_t> out;
    if (fourcc == V4L2_PIX_FMT_YUYV) {
        out.resize(std::size_t(w) * h * 2);
        // Two pixels share four bytes, and the chroma comes from the left one; u1 and v1 are
        // dropped. The width must be even, or pairs would straddle rows.
        for (int i = 0; i < w * h; i += 2) {
            std::uint8_t y0, y1, u, v, u1, v1;
            yuv(&rgb[std::size_t(i) * 3], y0, u, v);
            yuv(&rgb[std::size_t(i + 1) * 3], y1, u1, v1);
            out[std::size_t(i) * 2 + 0] = y0;
            out[std::size_t(i) * 2 + 1] = u;
            out[std::size_t(i) * 2 + 2] = y1;
            out[std::size_t(i) * 2 + 3] = v;
        }
    } else if (fourcc == V4L2_PIX_FMT_NV12) {
        out.resize(std::size_t(w) * h * 3 / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t Y, u, v;
                yuv(&rgb[(std::size_t(y) * w + x) * 3], Y, u, v);
                out[std::size_t(y) * w + x] = Y;
                // One chroma pair per 2x2 block, taken from its top left pixel and stored
                // interleaved after the luma plane. In a 4x2 picture luma fills bytes 0 to 7, and
                // the block at x = 2 puts u at 10 and v at 11.
                if (y % 2 == 0 && x % 2 == 0) {
                    out[std::size_t(w) * h + std::size_t(y / 2) * w + x] = u;
                    out[std::size_t(w) * h + std::size_t(y / 2) * w + x + 1] = v;
                }
            }
    } else {
        // Any fourcc other than the two above ends up as JPEG. The pitch of 0 means tightly packed
        // rows, and as data starts null the library allocates the output, which tjFree must
        // release.
        tjhandle jpeg = tjInitCompress();
        unsigned char* data = nullptr;
        unsigned long size = 0;
        tjCompress2(jpeg, rgb.data(), w, 0, h, TJPF_RGB, &data, &size, TJSAMP_422, 90, TJFLAG_FASTDCT);
        out.assign(data, data + size);
        tjFree(data);
        tjDestroy(jpeg);
    }
    return out;
}

std::uint32_t imageSize(std::uint32_t fourcc, int w, int h) {
    if (fourcc == V4L2_PIX_FMT_NV12) return std::uint32_t(w) * h * 3 / 2;
    return std::uint32_t(w) * h * 2; // YUYV, and room for any JPEG of it
}

} // namespace

// One opened descriptor. lock guards the queues, used, streaming and ending. format, rate, frame
// and buffers are written without it, so change them only while no producer runs.
struct SimulatedCameras::Session {
    SimCamera camera;
    int fd = -1;
    SimFormat format{};
    std::uint32_t fourcc = 0;
    scanout::FrameRate rate{30, 1};
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<std::uint8_t> frame; // the encoded picture, made once per format
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::uint32_t> queued, ready;
    std::map<std::uint32_t, std::uint32_t> used;
    bool streaming = false;
    bool ending = false;
    std::thread producer;
    // Not owned; the producer reads the owner's switches through it, so the thread must be joined
    // before the owner's members go away.
    SimulatedCameras* owner = nullptr;

    // Destroying a thread that is still joinable would terminate the process.
    ~Session() { stopStreaming(); }

    void stopStreaming() {
        {
            // ending is set under the lock so that the producer cannot miss it between testing and
            // waiting. The lock must be free again before join, because the producer needs it to
            // leave its wait.
            std::lock_guard g(lock);
            ending = true;
            streaming = false;
        }
        wake.notify_all();
        if (producer.joinable()) producer.join();
        std::lock_guard g(lock);
        // Cleared so that a later STREAMON can run a new producer. Dropping both queues means
        // buffers must be queued again after a stop.
        ending = false;
        ready.clear();
        queued.clear();
    }

    void produce() {
        // Worked out once per stream, so a rate set later takes effect at the next STREAMON. A
        // rate of 30/1 gives 33333333 ns; the max avoids a division by zero.
        const auto period = std::chrono::nanoseconds(std::int64_t(1e9) * rate.den / std::max(1, rate.num));
        auto due = std::chrono::steady_clock::now() + period;
        std::unique_lock g(lock);
        while (!ending) {
            // The wait gives up the lock, which lets QBUF and DQBUF work between frames.
            wake.wait_until(g, due, [&] { return ending; });
            if (ending) break;
            if (std::chrono::steady_clock::now() < due) continue;
            // Adding to the planned time rather than to the current time keeps late wake-ups from
            // slowing the average rate.
            due += period;
            bool silent = false, gone = false;
            {
                // Here mutex_ is taken while the session lock is held. Code that holds mutex_ must
                // therefore never take a session lock or join a producer, or the two could
                // deadlock.
                std::lock_guard o(owner->mutex_);
                silent = owner->silent_[camera.node];
                gone = owner->unplugged_[camera.node];
            }
            // Keeps the descriptor readable after unplugging, so a polling reader wakes up and
            // gets ENODEV from its next DQBUF.
            if (gone) {
                const std::uint64_t one = 1;
                if (::write(fd, &one, sizeof one) < 0) {
                }
                continue;
            }
            // With no buffer queued the frame is simply lost; it is not made up for later.
            if (silent || queued.empty()) continue;
            const std::uint32_t index = queued.front();
            queued.pop_front();
            auto& target = buffers[index];
            // A JPEG is normally shorter than its buffer, so the copied length is kept for DQBUF
            // to report as bytesused.
            const std::size_t n = std::min(target.size(), frame.size());
            std::memcpy(target.data(), frame.data(), n);
            used[index] = static_cast<std::uint32_t>(n);
            ready.push_back(index);
            const std::uint64_t one = 1;
            if (::write(fd, &one, sizeof one) < 0) {
            }
        }
    }
};

SimulatedCameras::SimulatedCameras(std::vector<SimCamera> cameras) : cameras_(std::move(cameras)) {}

SimulatedCameras::~SimulatedCameras() {
    // The sessions are moved out under the mutex but stopped without it, since a producer may be
    // waiting for mutex_ in its tick. Each descriptor is closed only after its producer has ended,
    // so that nothing writes to a closed or reused number.
    std::map<int, std::unique_ptr<Session>> sessions;
    {
        std::lock_guard g(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& [fd, s] : sessions) {
        s->stopStreaming();
        ::close(fd);
    }
}

std::vector<std::string> SimulatedCameras::videoNodes() {
    std::vector<std::string> nodes;
    for (const auto& c : cameras_) nodes.push_back(c.node);
    return nodes;
}

std::string SimulatedCameras::deviceLink(const std::string& node) {
    for (const auto& c : cameras_)
        if (c.node == node) return c.link;
    return {};
}

std::string SimulatedCameras::deviceName(const std::string& node) {
    for (const auto& c : cameras_)
        if (c.node == node) return c.name;
    return {};
}

int SimulatedCameras::open(const std::string& node, int) {
    // The checks run in order: an unknown node gives ENOENT, then the camera's configured error
    // applies, then ENODEV if it was unplugged.
    const auto it = std::find_if(cameras_.begin(), cameras_.end(), [&](const SimCamera& c) { return c.node == node; });
    if (it == cameras_.end()) {
        errno = ENOENT;
        return -1;
    }
    if (it->openErrno != 0) {
        errno = it->openErrno;
        return -1;
    }
    std::lock_guard g(mutex_);
    if (unplugged_[node]) {
        errno = ENODEV;
        return -1;
    }
    auto s = std::make_unique<Session>();
    s->camera = *it;
    // Starts at zero, so not readable, and is non-blocking, so the reads that drain it in DQBUF
    // return at once. Opening a node twice gives two independent sessions.
    s->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->owner = this;
    const int fd = s->fd;
    sessions_[fd] = std::move(s);
    return fd;
}

int SimulatedCameras::close(int fd) {
    std::unique_ptr<Session> s;
    {
        std::lock_guard g(mutex_);
        auto it = sessions_.find(fd);
        if (it == sessions_.end()) {
            errno = EBADF;
            return -1;
        }
        // Taken out of the map first, so the join below happens without mutex_ and find no longer
        // returns this session.
        s = std::move(it->second);
        sessions_.erase(it);
    }
    s->stopStreaming();
    return ::close(fd);
}

// The pointer outlives the lock, but only until close is called for that descriptor; the caller
// must not overlap the two.
SimulatedCameras::Session* SimulatedCameras::find(int fd) {
    std::lock_guard g(mutex_);
    auto it = sessions_.find(fd);
    return it == sessions_.end() ? nullptr : it->second.get();
}

int SimulatedCameras::ioctl(int fd, unsigned long request, void* argument) {
    Session* s = find(fd);
    const auto fail = [](int e) {
        errno = e;
        return -1;
    };
    if (!s) return fail(EBADF);
    bool gone = false;
    {
        std::lock_guard g(mutex_);
        gone = unplugged_[s->camera.node];
    }
    // Stopping the stream and freeing buffers still work after unplugging, so the input can tear
    // down in an orderly way.
    if (gone && request != VIDIOC_STREAMOFF && request != VIDIOC_REQBUFS) return fail(ENODEV);
    const auto& formats = s->camera.formats;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* caps = static_cast<v4l2_capability*>(argument);
        *caps = {};
        std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "%s", s->camera.name.c_str());
        std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "qn-sim");
        caps->device_caps = s->camera.captures ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_META_CAPTURE;
        caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(argument);
        // Several sizes can share a fourcc, but each fourcc is listed once, in order of first
        // appearance. YUYV 640, YUYV 1280, MJPG gives index 0 for YUYV and 1 for MJPG; index 2
        // ends the listing with EINVAL.
        std::vector<std::uint32_t> fourccs;
        for (const auto& sf : formats)
            if (std::find(fourccs.begin(), fourccs.end(), sf.fourcc) == fourccs.end()) fourccs.push_back(sf.fourcc);
        if (f->index >= fourccs.size()) return fail(EINVAL);
        f->pixelformat = fourccs[f->index];
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* f = static_cast<v4l2_frmsizeenum*>(argument);
        std::uint32_t n = 0;
        // n advances only on entries with the wanted fourcc, so the index counts sizes within that
        // format.
        for (const auto& sf : formats)
            if (sf.fourcc == f->pixel_format && n++ == f->index) {
                f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                f->discrete.width = std::uint32_t(sf.width);
                f->discrete.height = std::uint32_t(sf.height);
                return 0;
            }
        return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* f = static_cast<v4l2_frmivalenum*>(argument);
        for (const auto& sf : formats)
            if (sf.fourcc == f->pixel_format && std::uint32_t(sf.width) == f->width &&
                std::uint32_t(sf.height) == f->height) {
                if (f->index >= sf.rates.size()) return fail(EINVAL);
                f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                // V4L2 lists intervals, not rates, so the fraction is turned over: 30/1 becomes
                // 1/30.
                f->discrete.numerator = std::uint32_t(sf.rates[f->index].den);
                f->discrete.denominator = std::uint32_t(sf.rates[f->index].num);
                return 0;
            }
        return fail(EINVAL);
    }
    case VIDIOC_S_FMT:
    case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(argument);
        if (request == VIDIOC_S_FMT) {
            // An unknown mode falls back to the first format instead of failing, so callers must
            // read back what was set. The camera needs at least one format, and each format at
            // least one rate.
            const SimFormat* pick = &formats.front();
            for (const auto& sf : formats)
                if (sf.fourcc == f->fmt.pix.pixelformat && std::uint32_t(sf.width) == f->fmt.pix.width &&
                    std::uint32_t(sf.height) == f->fmt.pix.height)
                    pick = &sf;
            s->format = *pick;
            s->fourcc = pick->fourcc;
            // Resets the rate to the first one offered, which is why S_PARM has to follow S_FMT.
            s->rate = pick->rates.front();
            s->frame = encode(pick->fourcc, pick->width, pick->height);
            std::lock_guard g(mutex_);
            chosen_[s->camera.node] = pick->fourcc;
        }
        f->fmt.pix.width = std::uint32_t(s->format.width);
        f->fmt.pix.height = std::uint32_t(s->format.height);
        f->fmt.pix.pixelformat = s->fourcc;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        // Compressed formats have no fixed line length, hence 0.
        f->fmt.pix.bytesperline = s->fourcc == V4L2_PIX_FMT_YUYV  ? std::uint32_t(s->format.width) * 2
                                  : s->fourcc == V4L2_PIX_FMT_NV12 ? std::uint32_t(s->format.width)
                                                                   : 0;
        f->fmt.pix.sizeimage = imageSize(s->fourcc, s->format.width, s->format.height);
        return 0;
    }
    case VIDIOC_S_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(argument);
        const auto& t = p->parm.capture.timeperframe;
        // Compares rate and interval by cross-multiplying, without division: 30/1 matches 1/30 as
        // 30 * 1 == 1 * 30. If no offered rate matches, the current one stays.
        for (const auto& r : s->format.rates)
            if (std::uint32_t(r.num) * t.numerator == std::uint32_t(r.den) * t.denominator) s->rate = r;
        std::lock_guard g(mutex_);
        chosenRate_[s->camera.node] = s->rate;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(argument);
        if (r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
        // The producer writes into the buffers, so it must end before they are replaced. Pointers
        // handed out by mmap become invalid here.
        s->stopStreaming();
        s->buffers.assign(r->count, std::vector<std::uint8_t>(imageSize(s->fourcc, s->format.width, s->format.height)));
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        if (b->index >= s->buffers.size()) return fail(EINVAL);
        b->length = static_cast<std::uint32_t>(s->buffers[b->index].size());
        // Only a token that carries the index to mmap, which shifts it back: buffer 2 gets
        // 33554432.
        b->m.offset = b->index << 24;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        if (b->index >= s->buffers.size()) return fail(EINVAL);
        std::lock_guard g(s->lock);
        s->queued.push_back(b->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(argument);
        std::lock_guard g(s->lock);
        // The descriptor can still be readable from before a stop or an unplugging; reading it
        // resets the count so that poll does not spin.
        if (s->ready.empty()) {
            std::uint64_t count = 0;
            if (::read(fd, &count, sizeof count) < 0) {
            }
            return fail(EAGAIN);
        }
        b->index = s->ready.front();
        s->ready.pop_front();
        b->bytesused = s->used[b->index];
        b->flags = 0;
        // The count is reset only with the last ready frame; until then the descriptor stays
        // readable for the others. The producer adds frames under the same lock, so no wake-up is
        // lost between the test and the read.
        if (s->ready.empty()) {
            std::uint64_t count = 0;
            if (::read(fd, &count, sizeof count) < 0) {
            }
        }
        return 0;
    }
    case VIDIOC_STREAMON: {
        std::lock_guard g(s->lock);
        // Assigning over a running thread would terminate the process, so a second STREAMON does
        // nothing.
        if (s->streaming) return 0;
        s->streaming = true;
        s->producer = std::thread([s] { s->produce(); });
        return 0;
    }
    case VIDIOC_STREAMOFF:
        s->stopStreaming();
        return 0;
    default:
        return fail(ENOTTY);
    }
}

void* SimulatedCameras::mmap(std::size_t length, int, int, int fd, off_t offset) {
    Session* s = find(fd);
    const std::size_t index = std::size_t(offset) >> 24;
    if (!s || index >= s->buffers.size() || length > s->buffers[index].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // The session's own memory, valid until the next REQBUFS or close; that is why munmap has
    // nothing to release.
    return s->buffers[index].data();
}

int SimulatedCameras::munmap(void*, std::size_t) { return 0; }

void SimulatedCameras::unplug(const std::string& node) {
    std::lock_guard g(mutex_);
    // Open sessions notice at their next ioctl or frame tick, and a new open fails with ENODEV.
    // Nothing here plugs the camera back in.
    unplugged_[node] = true;
}

void SimulatedCameras::setSilent(const std::string& node, bool silent) {
    std::lock_guard g(mutex_);
    silent_[node] = silent;
}

std::uint32_t SimulatedCameras::chosenFourcc(const std::string& node) {
    std::lock_guard g(mutex_);
    // The lookup adds a zero entry for a node that was never set, so it needs the lock although it
    // looks like a read.
    return chosen_[node];
}

scanout::FrameRate SimulatedCameras::chosenRate(const std::string& node) {
    std::lock_guard g(mutex_);
    return chosenRate_[node];
}

int SimulatedCameras::openDescriptors() {
    std::lock_guard g(mutex_);
    return static_cast<int>(sessions_.size());
}

} // namespace qn::capture::test
