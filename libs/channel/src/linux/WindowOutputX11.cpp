#include <qn/channel/WindowOutputX11.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>

#include <qn/capture/WindowPresenter.h>
#include <qn/web/Log.h>

namespace qn::channel {

namespace {

// The window thread's own messages: place the window, destroy it.
constexpr int kPlace = 1;
constexpr int kDestroy = 2;

// ICCCM and Motif values the window sets about itself.
constexpr std::uint32_t kInputHint = 1;
constexpr std::uint32_t kUSPosition = 1, kUSSize = 2, kPMinSize = 16, kPMaxSize = 32;
constexpr std::uint32_t kMotifDecorations = 2;
constexpr std::uint32_t kNetWmStateRemove = 0, kNetWmStateAdd = 1;
constexpr std::uint16_t kFleurGlyph = 52;

struct Size {
    std::int32_t width;
    std::int32_t height;
};

Size windowSize(const WindowOutput::Options& o, const scanout::VideoMode& mode) {
    return {o.width < 1 ? mode.width : o.width, o.height < 1 ? mode.height : o.height};
}

} // namespace

struct X11WindowOutput::Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t protocols = 0, deleteWindow = 0, place = 0, destroy = 0, netWmState = 0, above = 0;

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }
    void property(const char* name, xcb_atom_t type, std::uint8_t format, const void* data, std::uint32_t count) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), type, format, count, data);
    }
    void sizeHints(std::int32_t x, std::int32_t y, Size size) {
        // flags, x, y, width, height, min w/h, max w/h, increments, aspects, base, gravity
        std::uint32_t hints[18] = {};
        hints[0] = kUSPosition | kUSSize | kPMinSize | kPMaxSize;
        hints[1] = static_cast<std::uint32_t>(x);
        hints[2] = static_cast<std::uint32_t>(y);
        hints[3] = hints[5] = hints[7] = static_cast<std::uint32_t>(size.width);
        hints[4] = hints[6] = hints[8] = static_cast<std::uint32_t>(size.height);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            18, hints);
    }
    // Topmost through the window manager, or by raising without one.
    void setAbove(bool on, bool mapped) {
        if (mapped) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = netWmState;
            event.data.data32[0] = on ? kNetWmStateAdd : kNetWmStateRemove;
            event.data.data32[1] = above;
            event.data.data32[3] = 1; // a normal application
            xcb_send_event(c, 0, screen->root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&event));
        }
    }
};

void backgroundColour(const std::string& text, float rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = 0.0f;
    if (text.size() != 7 || text[0] != '#') return;
    unsigned value = 0;
    for (std::size_t i = 1; i < 7; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return;
        value = value * 16 + digit;
    }
    rgb[0] = static_cast<float>((value >> 16) & 0xff) / 255.0f;
    rgb[1] = static_cast<float>((value >> 8) & 0xff) / 255.0f;
    rgb[2] = static_cast<float>(value & 0xff) / 255.0f;
}

X11WindowOutput::X11WindowOutput(Options options, std::shared_ptr<capture::GpuContext> gpu)
    : gpu_(std::move(gpu)), options_(std::move(options)) {}

X11WindowOutput::~X11WindowOutput() { stop(); }

WindowOutput::Options X11WindowOutput::options() const {
    std::lock_guard lock(lock_);
    return options_;
}

scanout::OutputStatus X11WindowOutput::status() const {
    scanout::OutputStatus status;
    std::lock_guard lock(lock_);
    status.state = state_;
    status.message = message_;
    status.framesOut = framesOut_.load();
    status.framesDropped = framesDropped_.load();
    return status;
}

void X11WindowOutput::fail(const std::string& message) {
    {
        std::lock_guard lock(lock_);
        // The channel's retry failing alike changes nothing worth a line.
        if (state_ == scanout::OutputError && message_ == message) return;
        state_ = scanout::OutputError;
        message_ = message;
    }
    logError("Window output: {}", message);
}

bool X11WindowOutput::start(const scanout::VideoMode& mode) {
    stop();
    {
        std::lock_guard lock(lock_);
        mode_ = mode;
    }
    std::promise<std::uint32_t> handover;
    auto handle = handover.get_future();
    thread_ = std::thread([this, promise = std::move(handover)]() mutable { windowThread(std::move(promise)); });
    const std::uint32_t window = handle.get();
    if (window == 0) {
        thread_.join();
        fail("cannot create the window");
        return false;
    }
    std::string error;
    auto presenter = capture::createWindowPresenter(gpu_, window, &error);
    if (!presenter) {
        stop();
        fail("cannot draw into the window: " + (error.empty() ? std::string("no GPU") : error));
        return false;
    }
    Options options;
    {
        std::lock_guard lock(lock_);
        presenter_ = std::move(presenter);
        state_ = scanout::OutputRunning;
        message_.clear();
        options = options_;
    }
    applyOptions();
    const Size size = windowSize(options, mode);
    logInfo("Window output: {}x{} at {}, {}", size.width, size.height, options.x, options.y);
    return true;
}

void X11WindowOutput::stop() {
    std::shared_ptr<capture::WindowPresenter> presenter;
    {
        std::lock_guard lock(lock_);
        presenter = std::move(presenter_);
        if (state_ == scanout::OutputRunning) state_ = scanout::OutputStopped;
    }
    // Its thread may be finishing a picture: done before the window goes,
    // and without the lock, which the status reads.
    presenter.reset();
    post(kDestroy);
    if (thread_.joinable()) thread_.join();
}

bool X11WindowOutput::present(capture::FrameSurface& surface, int field) {
    std::lock_guard lock(lock_);
    if (!presenter_ || state_ != scanout::OutputRunning) return false;
    const bool shown = presenter_->present(surface, field);
    (shown ? framesOut_ : framesDropped_).fetch_add(1);
    return shown;
}

void X11WindowOutput::setOptions(const Options& options) {
    {
        std::lock_guard lock(lock_);
        options_ = options;
    }
    applyOptions();
}

void X11WindowOutput::applyOptions() {
    {
        std::lock_guard lock(lock_);
        if (presenter_) {
            const Size size = windowSize(options_, mode_);
            presenter_->setGeometry(size.width, size.height, 0, 0, size.width, size.height);
            float rgb[3];
            backgroundColour(options_.background, rgb);
            presenter_->setBackground(rgb[0], rgb[1], rgb[2], false);
        }
    }
    post(kPlace);
}

void X11WindowOutput::post(int message) {
    std::lock_guard lock(postLock_);
    if (!connection_) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = connection_->window;
    event.type = message == kPlace ? connection_->place : connection_->destroy;
    // No event mask: the event goes to the window's own client, this thread's connection.
    xcb_send_event(connection_->c, 0, connection_->window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection_->c);
}

void X11WindowOutput::windowThread(std::promise<std::uint32_t> handle) {
    Connection x;
    x.c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x.c)) {
        xcb_disconnect(x.c);
        handle.set_value(0);
        return;
    }
    x.screen = xcb_setup_roots_iterator(xcb_get_setup(x.c)).data;
    Options o;
    scanout::VideoMode mode;
    {
        std::lock_guard lock(lock_);
        o = options_;
        mode = mode_;
    }
    Size size = windowSize(o, mode);
    x.window = xcb_generate_id(x.c);
    const std::uint32_t values[] = {x.screen->black_pixel,
                                    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_BUTTON_MOTION};
    xcb_generic_error_t* error = xcb_request_check(
        x.c, xcb_create_window_checked(x.c, XCB_COPY_FROM_PARENT, x.window, x.screen->root,
                                       static_cast<std::int16_t>(o.x), static_cast<std::int16_t>(o.y),
                                       static_cast<std::uint16_t>(size.width), static_cast<std::uint16_t>(size.height),
                                       0, XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen->root_visual,
                                       XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values));
    if (error) {
        std::free(error);
        xcb_disconnect(x.c);
        handle.set_value(0);
        return;
    }
    x.protocols = x.atom("WM_PROTOCOLS");
    x.deleteWindow = x.atom("WM_DELETE_WINDOW");
    x.place = x.atom("_VARNEL_STAGEWELL_OUTPUT_PLACE");
    x.destroy = x.atom("_VARNEL_STAGEWELL_OUTPUT_DESTROY");
    x.netWmState = x.atom("_NET_WM_STATE");
    x.above = x.atom("_NET_WM_STATE_ABOVE");

    static const char wmClass[] = "VarnelStagewellOutput\0VarnelStagewellOutput";
    x.property("WM_CLASS", XCB_ATOM_STRING, 8, wmClass, sizeof(wmClass));
    static const char title[] = "Varnel Stagewell output";
    x.property("WM_NAME", XCB_ATOM_STRING, 8, title, sizeof(title) - 1);
    x.property("_NET_WM_NAME", x.atom("UTF8_STRING"), 8, title, sizeof(title) - 1);
    // A close request is taken, and ignored.
    x.property("WM_PROTOCOLS", XCB_ATOM_ATOM, 32, &x.deleteWindow, 1);
    const std::uint32_t motif[5] = {kMotifDecorations, 0, 0, 0, 0};
    x.property("_MOTIF_WM_HINTS", x.atom("_MOTIF_WM_HINTS"), 32, motif, 5);
    // Never focused: the input hint is false.
    const std::uint32_t wmHints[9] = {kInputHint, 0, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, x.window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, wmHints);
    std::vector<xcb_atom_t> states{x.atom("_NET_WM_STATE_SKIP_TASKBAR"), x.atom("_NET_WM_STATE_SKIP_PAGER")};
    if (o.topmost) states.push_back(x.above);
    x.property("_NET_WM_STATE", XCB_ATOM_ATOM, 32, states.data(), static_cast<std::uint32_t>(states.size()));
    x.sizeHints(o.x, o.y, size);

    // Cursors: none at all when hidden, four arrows over a movable window.
    xcb_cursor_t hidden = xcb_generate_id(x.c);
    {
        const xcb_pixmap_t empty = xcb_generate_id(x.c);
        xcb_create_pixmap(x.c, 1, empty, x.window, 1, 1);
        const xcb_gcontext_t gc = xcb_generate_id(x.c);
        const std::uint32_t zero[] = {0};
        xcb_create_gc(x.c, gc, empty, XCB_GC_FOREGROUND, zero);
        const xcb_rectangle_t all{0, 0, 1, 1};
        xcb_poly_fill_rectangle(x.c, empty, gc, 1, &all);
        xcb_create_cursor(x.c, hidden, empty, empty, 0, 0, 0, 0, 0, 0, 0, 0);
        xcb_free_gc(x.c, gc);
        xcb_free_pixmap(x.c, empty);
    }
    xcb_cursor_t arrows = xcb_generate_id(x.c);
    {
        const xcb_font_t font = xcb_generate_id(x.c);
        xcb_open_font(x.c, font, 6, "cursor");
        xcb_create_glyph_cursor(x.c, arrows, font, font, kFleurGlyph, kFleurGlyph + 1, 0, 0, 0, 0xffff, 0xffff,
                                0xffff);
        xcb_close_font(x.c, font);
    }
    xcb_cursor_t cursor = XCB_NONE;
    auto setCursor = [&](const Options& opts) {
        const xcb_cursor_t want = opts.hideCursor ? hidden : opts.movable ? arrows : XCB_NONE;
        if (want == cursor) return;
        cursor = want;
        const std::uint32_t value[] = {want};
        xcb_change_window_attributes(x.c, x.window, XCB_CW_CURSOR, value);
    };
    setCursor(o);

    xcb_map_window(x.c, x.window);
    xcb_flush(x.c);
    {
        std::lock_guard lock(postLock_);
        connection_ = &x;
    }
    window_.store(x.window);
    handle.set_value(x.window);

    bool topmost = o.topmost;
    bool mapped = false;
    // A drag: where the pointer went down on the screen, and where the window was.
    bool dragging = false;
    std::int32_t pressX = 0, pressY = 0, startX = 0, startY = 0, lastX = 0, lastY = 0;

    auto place = [&] {
        Options opts;
        {
            std::lock_guard lock(lock_);
            opts = options_;
            mode = mode_;
        }
        size = windowSize(opts, mode);
        x.sizeHints(opts.x, opts.y, size);
        if (opts.topmost != topmost) x.setAbove(opts.topmost, mapped);
        topmost = opts.topmost;
        const std::uint32_t geometry[] = {static_cast<std::uint32_t>(opts.x), static_cast<std::uint32_t>(opts.y),
                                          static_cast<std::uint32_t>(size.width),
                                          static_cast<std::uint32_t>(size.height), XCB_STACK_MODE_ABOVE};
        const std::uint16_t mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                   XCB_CONFIG_WINDOW_HEIGHT | (topmost ? XCB_CONFIG_WINDOW_STACK_MODE : 0);
        xcb_configure_window(x.c, x.window, mask, geometry);
        setCursor(opts);
        xcb_map_window(x.c, x.window);
        xcb_flush(x.c);
    };

    bool running = true;
    while (running) {
        xcb_generic_event_t* event = xcb_wait_for_event(x.c);
        if (!event) break; // the connection broke
        switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            if (message->type == x.place) place();
            else if (message->type == x.destroy) running = false;
            // WM_DELETE_WINDOW and every other request are ignored.
            break;
        }
        case XCB_MAP_NOTIFY:
            mapped = true;
            break;
        case XCB_UNMAP_NOTIFY:
            // Nothing here unmaps the window: minimising is answered by mapping again.
            mapped = false;
            xcb_map_window(x.c, x.window);
            xcb_flush(x.c);
            break;
        case XCB_BUTTON_PRESS: {
            const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
            std::lock_guard lock(lock_);
            if (press->detail == 1 && options_.movable) {
                dragging = true;
                pressX = press->root_x;
                pressY = press->root_y;
                startX = lastX = options_.x;
                startY = lastY = options_.y;
            }
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
            if (!dragging) break;
            lastX = startX + (motion->root_x - pressX);
            lastY = startY + (motion->root_y - pressY);
            const std::uint32_t position[] = {static_cast<std::uint32_t>(lastX), static_cast<std::uint32_t>(lastY)};
            xcb_configure_window(x.c, x.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
            xcb_flush(x.c);
            break;
        }
        case XCB_BUTTON_RELEASE: {
            const auto* release = reinterpret_cast<const xcb_button_release_event_t*>(event);
            if (!dragging || release->detail != 1) break;
            dragging = false;
            lastX = startX + (release->root_x - pressX);
            lastY = startY + (release->root_y - pressY);
            bool moved = false;
            {
                std::lock_guard lock(lock_);
                if (lastX != options_.x || lastY != options_.y) {
                    options_.x = lastX;
                    options_.y = lastY;
                    moved = true;
                }
            }
            if (moved) {
                const std::uint32_t position[] = {static_cast<std::uint32_t>(lastX),
                                                  static_cast<std::uint32_t>(lastY)};
                xcb_configure_window(x.c, x.window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
                x.sizeHints(lastX, lastY, size);
                xcb_flush(x.c);
                logInfo("Window output moved to {}, {}", lastX, lastY);
                if (onMoved) onMoved(lastX, lastY);
            }
            break;
        }
        default:
            break;
        }
        std::free(event);
    }

    {
        std::lock_guard lock(postLock_);
        connection_ = nullptr;
    }
    window_.store(0);
    xcb_destroy_window(x.c, x.window);
    xcb_free_cursor(x.c, hidden);
    xcb_free_cursor(x.c, arrows);
    xcb_flush(x.c);
    xcb_disconnect(x.c);
}

} // namespace qn::channel
