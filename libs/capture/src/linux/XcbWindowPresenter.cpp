#include "XcbWindowPresenter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <qn/web/Log.h>

#include "../Kernels.h"
#include "../RowPool.h"
#include "CpuContext.h"
#include "CpuFrameSurface.h"

namespace qn::capture {
namespace {

constexpr std::uint8_t kBadWindow = 3;
// Above the render thread's niceness: a busy machine serves the channel first.
constexpr int kPresenterNice = 5;
constexpr std::uint8_t kBadDrawable = 9;

struct Geometry {
    int areaWidth = 0;
    int areaHeight = 0;
    int cropX = 0;
    int cropY = 0;
    int windowWidth = 0;
    int windowHeight = 0;
    bool operator==(const Geometry&) const = default;
};

// The window's picture in memory, shared with the X server when it can be:
// what a swap chain is elsewhere. The presenter's own thread fits, converts
// and puts each picture, so a slow window or display never holds the caller.
// present copies the surface's picture into a one-picture mailbox only while
// that thread waits for one: a picture that comes while it is busy is dropped
// without being copied, so a presenter that is behind costs the caller
// nothing, and the one it takes next is the newest. One put is in flight at
// a time.
class XcbWindowPresenter final : public WindowPresenter {
public:
    XcbWindowPresenter(std::shared_ptr<CpuContext> context, xcb_connection_t* connection, xcb_window_t window,
                       xcb_gcontext_t gc, std::uint8_t depth, bool shm, std::uint8_t completionEvent,
                       std::size_t maxRequestBytes)
        : context_(std::move(context)), connection_(connection), window_(window), gc_(gc), depth_(depth), shm_(shm),
          completionEvent_(completionEvent), maxRequestBytes_(maxRequestBytes) {
        thread_ = std::thread([this] { run(); });
    }

    ~XcbWindowPresenter() override {
        {
            std::lock_guard lock(mailLock_);
            stopping_ = true;
        }
        mailReady_.notify_all();
        thread_.join();
        releaseImage();
        xcb_free_gc(connection_, gc_);
        xcb_flush(connection_);
        xcb_disconnect(connection_);
    }

    void setGeometry(int areaWidth, int areaHeight, int cropX, int cropY, int windowWidth,
                     int windowHeight) override {
        const Geometry next{areaWidth, areaHeight, cropX, cropY, windowWidth, windowHeight};
        std::lock_guard lock(lock_);
        if (!(next == geometry_)) changes_.fetch_add(1);
        geometry_ = next;
    }

    bool setVisible(bool visible) override {
        const bool previous = visible_.exchange(visible);
        if (previous != visible) changes_.fetch_add(1);
        return previous;
    }

    bool isVisible() const override { return visible_.load(); }
    std::uint64_t changeCount() const override { return changes_.load(); }

    void setBackground(float r, float g, float b, bool checkerboard) override {
        std::lock_guard lock(lock_);
        background_[0] = r;
        background_[1] = g;
        background_[2] = b;
        checkerboard_ = checkerboard;
        changes_.fetch_add(1);
    }

    bool present(FrameSurface& surface, int field) override;

    std::uint64_t shown() const { return shown_.load(); }

private:
    // A surface's picture on its way to the window.
    struct Mail {
        std::vector<std::uint8_t> pixels; // premultiplied BGRA, rows of width * 4
        int width = 0;
        int height = 0;
    };

    void run();
    void show(const Mail& mail);
    // Takes in what the server said since the last look: the completion
    // of the put in flight, or its error. False when the window can no
    // longer be drawn into.
    bool collect();
    // Until the put in flight is done; false when it cannot be, or when the
    // presenter is going away.
    bool awaitPut();
    bool ensureImage(int width, int height);
    void releaseImage();
    void put(int width, int height);
    void logFailure(LogLevel level, std::string_view what, unsigned code);

    const std::shared_ptr<CpuContext> context_;
    xcb_connection_t* const connection_;
    const xcb_window_t window_;
    const xcb_gcontext_t gc_;
    const std::uint8_t depth_;
    bool shm_;
    const std::uint8_t completionEvent_;
    const std::size_t maxRequestBytes_;

    std::mutex lock_; // geometry and background
    Geometry geometry_;
    float background_[3] = {0.0f, 0.0f, 0.0f};
    bool checkerboard_ = true;
    std::atomic<bool> visible_{true};
    std::atomic<std::uint64_t> changes_{1};
    std::atomic<bool> sizeLogged_{false};
    // Set by the presenter thread once the window is gone or the display lost.
    std::atomic<bool> gone_{false};
    std::atomic<std::uint64_t> shown_{0};

    // The caller's side: the picture being filled, then swapped into the box.
    std::mutex postLock_;
    Mail spare_;

    std::mutex mailLock_;
    std::condition_variable mailReady_;
    Mail mailbox_;
    bool wanting_ = false; // the thread waits for a picture and nobody is filling one
    bool mailFull_ = false;
    bool stopping_ = false;

    // Everything below belongs to the presenter thread (and the destructor).
    std::thread thread_;
    Mail working_;
    // The kernel's own threads (the context's pool serves the render thread),
    // made by the presenter thread so that they share its lower priority.
    std::unique_ptr<RowPool> pool_;
    int imageWidth_ = 0;
    int imageHeight_ = 0;
    std::uint8_t* pixels_ = nullptr;
    int shmId_ = -1;
    xcb_shm_seg_t segment_ = 0;
    std::vector<std::uint8_t> plain_;
    bool inFlight_ = false;
    unsigned putSequence_ = 0;
    xcb_get_input_focus_cookie_t fence_{};
    bool failureLogged_ = false;
    ResampleScratch scratch_;
};

void XcbWindowPresenter::logFailure(LogLevel level, std::string_view what, unsigned code) {
    if (failureLogged_) return;
    failureLogged_ = true;
    log(level, fmt::format("Monitor window: {} failed 0x{:08X}", what, code));
}

bool XcbWindowPresenter::collect() {
    if (const int broken = xcb_connection_has_error(connection_)) {
        gone_.store(true);
        logFailure(LogLevel::warn, "Present", static_cast<unsigned>(broken));
        return false;
    }
    bool failed = false;
    unsigned code = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
            failed = true;
            code = error->error_code;
            if (error->error_code == kBadWindow || error->error_code == kBadDrawable) gone_.store(true);
            if (shm_ && error->sequence == static_cast<std::uint16_t>(putSequence_)) inFlight_ = false;
        } else if (shm_ && type == completionEvent_) {
            inFlight_ = false;
        }
        std::free(event);
    }
    if (inFlight_ && !shm_) {
        // The plain put is done once the server answered the request after it.
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection_, fence_.sequence, &reply, &error)) {
            inFlight_ = false;
            std::free(reply);
            std::free(error);
        }
    }
    if (failed) logFailure(LogLevel::warn, "Present", code);
    // A window destroyed meanwhile leaves no completion to wait for.
    if (gone_.load()) inFlight_ = false;
    return !failed && !gone_.load();
}

bool XcbWindowPresenter::awaitPut() {
    for (;;) {
        if (!collect()) return false;
        if (!inFlight_) return true;
        {
            std::lock_guard lock(mailLock_);
            if (stopping_) return false;
        }
        // Short waits, so that going away is never held by a stalled display.
        pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&fd, 1, 10);
    }
}

void XcbWindowPresenter::releaseImage() {
    if (segment_ != 0) {
        xcb_shm_detach(connection_, segment_);
        segment_ = 0;
    }
    if (pixels_ && shmId_ >= 0) shmdt(pixels_);
    shmId_ = -1;
    pixels_ = nullptr;
    std::vector<std::uint8_t>().swap(plain_);
    imageWidth_ = imageHeight_ = 0;
}

bool XcbWindowPresenter::ensureImage(int width, int height) {
    if (pixels_ && imageWidth_ == width && imageHeight_ == height) return true;
    // The server reads the old picture while it handles the put; a detach
    // sent after it is handled after it, so the memory can go now.
    releaseImage();
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (shm_) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) {
            logFailure(LogLevel::error, "CreateSwapChainForHwnd", static_cast<unsigned>(errno));
            return false;
        }
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            const int err = errno;
            shmctl(id, IPC_RMID, nullptr);
            logFailure(LogLevel::error, "CreateSwapChainForHwnd", static_cast<unsigned>(err));
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(connection_);
        xcb_generic_error_t* error =
            xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, static_cast<std::uint32_t>(id), 1));
        // Both sides hold it now (or the server never will): removed with
        // the last detach, also when this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (!error) {
            shmId_ = id;
            segment_ = segment;
            pixels_ = static_cast<std::uint8_t*>(address);
            imageWidth_ = width;
            imageHeight_ = height;
            return true;
        }
        // The server cannot map our memory (a display on another machine):
        // put the pictures plainly from now on.
        std::free(error);
        shmdt(address);
        shm_ = false;
        logDebug("Monitor window: shared memory not usable, putting pictures plainly");
    }
    try {
        plain_.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        logFailure(LogLevel::error, "CreateSwapChainForHwnd", static_cast<unsigned>(ENOMEM));
        return false;
    }
    pixels_ = plain_.data();
    imageWidth_ = width;
    imageHeight_ = height;
    return true;
}

void XcbWindowPresenter::put(int width, int height) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    if (shm_) {
        putSequence_ = xcb_shm_put_image(connection_, window_, gc_, static_cast<std::uint16_t>(width),
                                         static_cast<std::uint16_t>(height), 0, 0, static_cast<std::uint16_t>(width),
                                         static_cast<std::uint16_t>(height), 0, 0, depth_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                         1, segment_, 0)
                           .sequence;
    } else {
        // Bands of rows that fit one request.
        const std::size_t header = 24;
        const int rows = static_cast<int>(std::max<std::size_t>(1, (maxRequestBytes_ - header) / rowBytes));
        for (int y = 0; y < height; y += rows) {
            const int band = std::min(rows, height - y);
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(band), 0, static_cast<std::int16_t>(y), 0, depth_,
                          static_cast<std::uint32_t>(rowBytes * static_cast<std::size_t>(band)),
                          pixels_ + rowBytes * static_cast<std::size_t>(y));
        }
        fence_ = xcb_get_input_focus(connection_);
    }
    inFlight_ = true;
    xcb_flush(connection_);
}

bool XcbWindowPresenter::present(FrameSurface& surface, int field) {
    if (!visible_.load() || gone_.load()) return false;
    auto* cpu = dynamic_cast<CpuFrameSurface*>(&surface);
    if (!cpu) return false;
    Geometry g;
    {
        std::lock_guard lock(lock_);
        g = geometry_;
    }
    if (g.windowWidth < 2 || g.windowHeight < 2 || g.areaWidth < 2 || g.areaHeight < 2) return false;
    if (g.windowWidth > kMaxPresentSize || g.windowHeight > kMaxPresentSize) {
        if (!sizeLogged_.exchange(true))
            logWarn("Monitor window: a window of {}x{} is larger than {} and is not drawn", g.windowWidth,
                    g.windowHeight, kMaxPresentSize);
        return false;
    }

    {
        // Busy with an earlier picture: this one is dropped.
        std::lock_guard lock(mailLock_);
        if (!wanting_) return false;
        wanting_ = false;
    }
    std::lock_guard post(postLock_);
    bool copied = false;
    cpu->readOutputPicture(field, [&](const Picture& picture) {
        if (picture.width <= 0 || picture.height <= 0) return;
        const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 4;
        try {
            spare_.pixels.resize(rowBytes * static_cast<std::size_t>(picture.height));
        } catch (const std::bad_alloc&) {
            return;
        }
        for (int y = 0; y < picture.height; ++y)
            std::memcpy(spare_.pixels.data() + rowBytes * static_cast<std::size_t>(y),
                        picture.data + picture.stride * static_cast<std::size_t>(y), rowBytes);
        spare_.width = picture.width;
        spare_.height = picture.height;
        copied = true;
    });
    {
        std::lock_guard lock(mailLock_);
        if (!copied) {
            wanting_ = true;
            return false;
        }
        std::swap(spare_, mailbox_);
        mailFull_ = true;
    }
    mailReady_.notify_one();
    return true;
}

void XcbWindowPresenter::run() {
    // A monitor yields the processor to the channel's own threads; made by
    // the render thread, it would share that thread's real-time class.
    pthread_setname_np(pthread_self(), kPresenterThreadName);
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPresenterNice);
    pool_ = std::make_unique<RowPool>(2);
    for (;;) {
        {
            std::unique_lock lock(mailLock_);
            wanting_ = true;
            mailReady_.wait(lock, [this] { return stopping_ || mailFull_; });
            if (stopping_) return;
            std::swap(mailbox_, working_);
            mailFull_ = false;
        }
        show(working_);
    }
}

void XcbWindowPresenter::show(const Mail& mail) {
    if (!visible_.load() || gone_.load()) return;
    Geometry g;
    float background[3];
    bool checkerboard = false;
    {
        std::lock_guard lock(lock_);
        g = geometry_;
        std::copy(background_, background_ + 3, background);
        checkerboard = checkerboard_;
    }
    if (g.windowWidth < 2 || g.windowHeight < 2 || g.areaWidth < 2 || g.areaHeight < 2) return;
    if (g.windowWidth > kMaxPresentSize || g.windowHeight > kMaxPresentSize) return;
    // The server may still read the picture of the previous put.
    if (!awaitPut()) return;
    if (!ensureImage(g.windowWidth, g.windowHeight)) return;

    const double sw = mail.width;
    const double sh = mail.height;
    const double s = std::min(g.areaHeight / sh, g.areaWidth / sw);
    const int picWidth = std::max(1, static_cast<int>(std::lround(sw * s)));
    const int picHeight = std::max(1, static_cast<int>(std::lround(sh * s)));
    DisplayParams params;
    params.width = g.windowWidth;
    params.height = g.windowHeight;
    params.cropX = g.cropX;
    params.cropY = g.cropY;
    params.picX = (g.areaWidth - picWidth) / 2;
    params.picY = (g.areaHeight - picHeight) / 2;
    params.picWidth = picWidth;
    params.picHeight = picHeight;
    // The kernel is built for finite maths.
    for (int i = 0; i < 3; ++i) params.background[i] = std::isfinite(background[i]) ? background[i] : 0.0f;
    params.checker = checkerboard;
    const Picture picture{mail.pixels.data(), mail.width, mail.height, static_cast<std::size_t>(mail.width) * 4};
    displayPicture(picture, params, pixels_, static_cast<std::size_t>(g.windowWidth) * 4, scratch_, pool_.get());
    put(g.windowWidth, g.windowHeight);
    shown_.fetch_add(1);
}

// The pixmap format of a window depth: 32 bits per pixel, blue first, as the
// display kernel writes them.
bool usableDepth(const xcb_setup_t* setup, std::uint8_t depth) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    if (depth != 24 && depth != 32) return false;
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
    for (; it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    return false;
}

} // namespace

std::shared_ptr<WindowPresenter> createXcbWindowPresenter(std::shared_ptr<GpuContext> context, WindowHandle window,
                                                          bool useShm, std::string* error) {
    auto fail = [&](const char* text) {
        if (error) *error = text;
        return std::shared_ptr<WindowPresenter>();
    };
    auto cpu = std::dynamic_pointer_cast<CpuContext>(context);
    if (!cpu || window == 0) return fail("no GPU or window");
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return fail("cannot open the display");
    }
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (!geometry) {
        xcb_disconnect(connection);
        return fail("no GPU or window");
    }
    const std::uint8_t depth = geometry->depth;
    std::free(geometry);
    if (!usableDepth(xcb_get_setup(connection), depth)) {
        xcb_disconnect(connection);
        return fail("unsupported window format");
    }

    bool shm = false;
    std::uint8_t completion = 0;
    if (useShm) {
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
        if (extension && extension->present) {
            xcb_shm_query_version_reply_t* version =
                xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
            shm = version != nullptr;
            std::free(version);
            completion = static_cast<std::uint8_t>(extension->first_event + XCB_SHM_COMPLETION);
        }
    }
    const std::size_t maxRequestBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(connection)) * 4;

    const xcb_gcontext_t gc = xcb_generate_id(connection);
    const std::uint32_t values[] = {0};
    xcb_create_gc(connection, gc, window, XCB_GC_GRAPHICS_EXPOSURES, values);
    return std::make_shared<XcbWindowPresenter>(std::move(cpu), connection, window, gc, depth, shm, completion,
                                                maxRequestBytes);
}

std::uint64_t shownPictures(const WindowPresenter& presenter) {
    const auto* xcb = dynamic_cast<const XcbWindowPresenter*>(&presenter);
    return xcb ? xcb->shown() : 0;
}

std::shared_ptr<WindowPresenter> createWindowPresenter(std::shared_ptr<GpuContext> context, WindowHandle window,
                                                       std::string* error) {
    return createXcbWindowPresenter(std::move(context), window, true, error);
}

} // namespace qn::capture
