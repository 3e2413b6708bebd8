#include "XcbWindowCapture.h"

#include <qn/capture/FrameSurface.h>
#include <qn/web/Log.h>

#include <xcb/composite.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>

namespace qn::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the desktop lacks for capture; empty when it has it all.
std::string missingSupport(xcb_connection_t* c, bool window) {
    if (!c) return "no X display";
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present) return "no MIT-SHM on the X display";
    if (window) {
        const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
        if (!composite || !composite->present) return "no Composite on the X display";
        x11::Reply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        if (!version || (version->major_version == 0 && version->minor_version < 2))
            return "Composite 0.2 or later needed";
    }
    return {};
}

std::string windowDescription(const scanout::WindowCaptureSettings& s) {
    if (!s.process.empty() && !s.title.empty()) return s.process + " / " + s.title;
    if (!s.process.empty()) return s.process;
    if (!s.title.empty()) return s.title;
    return "any window";
}

std::string displayLabel(const scanout::DisplayCaptureSettings& s) {
    return s.monitor.empty() || s.monitor == "primary" ? std::string("primary display") : s.monitor;
}

// The window-manager frame around a client: its top-level ancestor below the root.
xcb_window_t frameOf(xcb_connection_t* c, xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 64; ++depth) {
        x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, current), nullptr));
        if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) return current;
        current = tree->parent;
    }
    return window;
}

struct Geometry {
    int width = 0;
    int height = 0;
    int depth = 0;
};

std::optional<Geometry> geometryOf(xcb_connection_t* c, xcb_drawable_t drawable) {
    x11::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), nullptr));
    if (!g) return std::nullopt;
    return Geometry{g->width, g->height, g->depth};
}

bool isViewable(xcb_connection_t* c, xcb_window_t window, bool* exists) {
    x11::Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    *exists = attrs != nullptr;
    return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

} // namespace

XcbWindowCapture::XcbWindowCapture(std::shared_ptr<GpuContext> gpu, std::shared_ptr<FrameSurface> surface,
                                   scanout::WindowCaptureSettings settings)
    : gpu_(std::move(gpu)), surface_(std::move(surface)), windowSettings_(std::move(settings)) {
    start();
}

XcbWindowCapture::XcbWindowCapture(std::shared_ptr<GpuContext> gpu, std::shared_ptr<FrameSurface> surface,
                                   scanout::DisplayCaptureSettings settings)
    : gpu_(std::move(gpu)), surface_(std::move(surface)), displaySettings_(std::move(settings)), isDisplay_(true) {
    start();
}

void XcbWindowCapture::start() {
    thread_ = std::thread([this] { run(); });
}

XcbWindowCapture::~XcbWindowCapture() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string XcbWindowCapture::status() const {
    std::lock_guard lock(mutex_);
    return statusText_;
}

void XcbWindowCapture::setStatus(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text == statusText_) return;
    logInfo("{} capture: {}", isDisplay_ ? "Display" : "Window", text);
    statusText_ = text;
}

bool XcbWindowCapture::waitFor(std::chrono::milliseconds time) {
    return waitUntil(Clock::now() + time);
}

bool XcbWindowCapture::waitUntil(Clock::time_point when) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, when, [this] { return stop_; });
}

std::chrono::nanoseconds XcbWindowCapture::grabPeriod() const {
    const double fps = isDisplay_ ? displaySettings_.fps : windowSettings_.fps;
    // 95 % of the frame period, so no frame of the channel is missed; 50 fps when unknown.
    const double rate = fps > 0 && std::isfinite(fps) ? fps : 50.0;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(0.95e9 / rate)));
}

void XcbWindowCapture::run() {
    // A connection of this thread's own.
    x11::Connection connection;
    const std::string missing = missingSupport(connection.get(), !isDisplay_);
    if (!missing.empty()) {
        setStatus("capture unavailable: " + missing);
        return;
    }
    if (isDisplay_) displayLoop(connection.get());
    else windowLoop(connection.get());
    capturing_ = false;
}

void XcbWindowCapture::deliver(const x11::ShmImage& image, int width, int height, scanout::FitMode fit) {
    CaptureTexture texture;
    texture.data = image.data();
    texture.width = width;
    texture.height = height;
    texture.stride = image.stride();
    texture.hasAlpha = image.depth() == 32;
    CaptureRegion region;
    region.width = width;
    region.height = height;
    region.fit = fit;
    region.opaque = !keepAlpha_.load();
    surface_->setCaptureTexture(texture, region);
}

void XcbWindowCapture::windowLoop(xcb_connection_t* c) {
    const std::string description = windowDescription(windowSettings_);
    for (;;) {
        const WindowId window = findWindow(c, windowSettings_);
        if (!window) {
            setStatus("waiting for window: " + description);
            if (!waitFor(1000ms)) return;
            continue;
        }
        if (!captureWindow(c, window, description)) return;
    }
}

bool XcbWindowCapture::captureWindow(xcb_connection_t* c, WindowId window, const std::string& description) {
    const xcb_window_t target = windowSettings_.clientOnly ? window : frameOf(c, window);
    auto geometry = geometryOf(c, target);
    xcb_generic_error_t* failed = nullptr;
    if (geometry) {
        failed = xcb_request_check(c, xcb_composite_redirect_window_checked(c, target, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        // Size and map changes come as events of the target.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        if (!failed) xcb_change_window_attributes(c, target, XCB_CW_EVENT_MASK, &mask);
    }
    if (!geometry || failed) {
        setStatus("cannot capture window: " + (geometry ? x11::errorText(failed) : std::string("the window is gone")));
        std::free(failed);
        if (geometry) xcb_composite_unredirect_window(c, target, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c);
        return waitFor(2000ms);
    }
    bool keep = false;
    switch (windowSettings_.alpha) {
    case scanout::AlphaMode::Keep: keep = true; break;
    case scanout::AlphaMode::Opaque: keep = false; break;
    default: keep = geometry->depth == 32; break;
    }
    keepAlpha_ = keep;
    setStatus(fmt::format("'{}' ({}), alpha {}", windowText(c, window), processFileName(c, window),
                          keep ? "kept" : "opaque"));
    capturing_ = true;

    x11::ShmImage image(c);
    xcb_pixmap_t pixmap = XCB_NONE;
    bool stale = true; // the pixmap is named again after a map or a resize
    bool mapped = true;
    bool gone = false;
    bool stopping = false;
    auto nextCheck = Clock::now() + 500ms;
    auto nextGrab = Clock::now();
    const auto period = grabPeriod();
    while (!gone) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            switch (event->response_type & 0x7F) {
            case XCB_CONFIGURE_NOTIFY: {
                auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (e->window == target && (e->width != geometry->width || e->height != geometry->height)) {
                    geometry->width = e->width;
                    geometry->height = e->height;
                    stale = true;
                }
                break;
            }
            case XCB_MAP_NOTIFY:
                if (reinterpret_cast<xcb_map_notify_event_t*>(event)->window == target) mapped = stale = true;
                break;
            case XCB_UNMAP_NOTIFY:
                if (reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == target) mapped = false;
                break;
            case XCB_DESTROY_NOTIFY:
                if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == target) gone = true;
                break;
            default: break;
            }
            std::free(event);
        }
        if (gone) break;
        if (Clock::now() >= nextCheck) {
            bool exists = false;
            isViewable(c, window, &exists);
            if (!exists) break;
            nextCheck = Clock::now() + 500ms;
        }
        if (mapped) {
            if (stale) {
                if (pixmap != XCB_NONE) xcb_free_pixmap(c, pixmap);
                pixmap = xcb_generate_id(c);
                xcb_generic_error_t* named =
                    xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, target, pixmap));
                if (named) {
                    // Unmapped meanwhile: nothing to show until it maps again.
                    std::free(named);
                    pixmap = XCB_NONE;
                    mapped = false;
                } else {
                    if (auto g = geometryOf(c, pixmap)) {
                        geometry->width = g->width;
                        geometry->height = g->height;
                    }
                    stale = false;
                }
            }
            if (pixmap != XCB_NONE) {
                std::string error;
                if (image.grab(pixmap, 0, 0, geometry->width, geometry->height, &error))
                    deliver(image, geometry->width, geometry->height, windowSettings_.fit);
                else if (mapped)
                    logWarn("Window capture frame failed: {}", error);
            }
        }
        nextGrab += period;
        const auto now = Clock::now();
        if (nextGrab < now) nextGrab = now;
        if (!waitUntil(std::min(nextGrab, nextCheck))) {
            stopping = true;
            break;
        }
    }
    capturing_ = false;
    if (pixmap != XCB_NONE) xcb_free_pixmap(c, pixmap);
    xcb_composite_unredirect_window(c, target, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const std::uint32_t none = 0;
    xcb_change_window_attributes(c, target, XCB_CW_EVENT_MASK, &none);
    xcb_flush(c);
    if (stopping) return false;
    surface_->clear();
    setStatus("window closed, waiting for it to reappear: " + description);
    return true;
}

void XcbWindowCapture::displayLoop(xcb_connection_t* c) {
    const std::string label = displayLabel(displaySettings_);
    for (;;) {
        const auto display = findDisplay(c, displaySettings_.monitor);
        if (!display) {
            setStatus("waiting for display: " + label);
            if (!waitFor(1000ms)) return;
            continue;
        }
        if (!captureDisplay(c, *display)) return;
        surface_->clear();
        setStatus("display disconnected, waiting for it: " + label);
    }
}

bool XcbWindowCapture::captureDisplay(xcb_connection_t* c, const DisplayInfo& display) {
    keepAlpha_ = false;
    bool cursor = displaySettings_.cursor;
    if (cursor) {
        const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (xfixes && xfixes->present)
            std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        else
            cursor = false;
    }
    setStatus(fmt::format("display '{}' ({}, {}x{})", display.name.empty() ? display.id : display.name, display.id,
                          display.width, display.height));
    capturing_ = true;
    x11::ShmImage image(c);
    const xcb_window_t root = x11::rootOf(c);
    const auto period = grabPeriod();
    auto nextCheck = Clock::now() + 1000ms;
    auto nextGrab = Clock::now();
    for (;;) {
        if (Clock::now() >= nextCheck) {
            const auto now = findDisplay(c, displaySettings_.monitor);
            if (!now || *now != display) break;
            nextCheck = Clock::now() + 1000ms;
        }
        std::string error;
        if (image.grab(root, display.x, display.y, display.width, display.height, &error)) {
            if (cursor) drawCursor(c, image, display);
            deliver(image, display.width, display.height, displaySettings_.fit);
        } else {
            logWarn("Window capture frame failed: {}", error);
        }
        nextGrab += period;
        const auto now = Clock::now();
        if (nextGrab < now) nextGrab = now;
        if (!waitUntil(std::min(nextGrab, nextCheck))) {
            capturing_ = false;
            return false;
        }
    }
    capturing_ = false;
    return true;
}

void XcbWindowCapture::drawCursor(xcb_connection_t* c, x11::ShmImage& image, const DisplayInfo& display) {
    x11::Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursor) return;
    // Premultiplied ARGB over the picture.
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    const int left = cursor->x - cursor->xhot - display.x;
    const int top = cursor->y - cursor->yhot - display.y;
    for (int row = 0; row < cursor->height; ++row) {
        const int y = top + row;
        if (y < 0 || y >= display.height) continue;
        std::uint8_t* line = image.data() + static_cast<std::size_t>(y) * image.stride();
        for (int col = 0; col < cursor->width; ++col) {
            const int x = left + col;
            if (x < 0 || x >= display.width) continue;
            const std::uint32_t p = pixels[static_cast<std::size_t>(row) * cursor->width + col];
            const std::uint32_t a = p >> 24;
            if (a == 0) continue;
            std::uint8_t* d = line + static_cast<std::size_t>(x) * 4;
            for (int ch = 0; ch < 3; ++ch) {
                const std::uint32_t s = (p >> (8 * ch)) & 0xFF;
                d[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (d[ch] * (255 - a) + 127) / 255));
            }
        }
    }
}

std::unique_ptr<WindowCapture> createWindowCapture(std::shared_ptr<GpuContext> gpu,
                                                   std::shared_ptr<FrameSurface> surface,
                                                   scanout::WindowCaptureSettings settings) {
    x11::Connection probe;
    if (!surface || !missingSupport(probe.get(), true).empty()) {
        logError("Window capture is not supported on this display");
        return nullptr;
    }
    return std::make_unique<XcbWindowCapture>(std::move(gpu), std::move(surface), std::move(settings));
}

std::unique_ptr<WindowCapture> createDisplayCapture(std::shared_ptr<GpuContext> gpu,
                                                    std::shared_ptr<FrameSurface> surface,
                                                    scanout::DisplayCaptureSettings settings) {
    x11::Connection probe;
    if (!surface || !missingSupport(probe.get(), false).empty()) {
        logError("Display capture is not supported on this display");
        return nullptr;
    }
    return std::make_unique<XcbWindowCapture>(std::move(gpu), std::move(surface), std::move(settings));
}

} // namespace qn::capture
