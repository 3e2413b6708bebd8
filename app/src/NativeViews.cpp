#include "lumoranative/NativeViews.h"

#include "linux/MonitorWindow.h"

#include <qn/web/Log.h>

#include <algorithm>
#include <limits>

namespace lumoranative {
namespace {

const char* const fixedViews[] = {"program", "preview"};

bool isFixed(const std::string& name) { return name == "program" || name == "preview"; }

int intOf(const qn::web::Json& value, const char* key) {
    const std::int64_t v = value.getInt(key, 0);
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

} // namespace

NativeViewRect parseViewRect(const qn::web::Json& value) {
    NativeViewRect rect;
    if (!value.isObject()) return rect;
    rect.shown = true;
    rect.areaWidth = intOf(value, "areaWidth");
    rect.areaHeight = intOf(value, "areaHeight");
    rect.cropX = intOf(value, "cropX");
    rect.cropY = intOf(value, "cropY");
    rect.x = intOf(value, "x");
    rect.y = intOf(value, "y");
    rect.width = intOf(value, "width");
    rect.height = intOf(value, "height");
    return rect;
}

NativeViews::NativeViews(std::shared_ptr<qn::capture::GpuContext> gpu, PresentersFn presenters)
    : gpu_(std::move(gpu)), presenters_(std::move(presenters)) {}

NativeViews::~NativeViews() { detach(); }

void NativeViews::setParent(qn::capture::WindowHandle parent) {
    if (parent == parent_) return;
    detach();
    parent_ = parent;
    for (const char* name : fixedViews) ensureView(name);
    const NativeView* program = ensureView("program");
    unavailable = !program || !program->presenter;
    updateReady();
    publish();
    measureOffset();
}

void NativeViews::setShown(bool shown) {
    shown_ = shown;
    updateReady();
    for (auto& [name, view] : views_) applyView(view);
}

void NativeViews::setOffsetSource(OffsetSource source) { offsetSource_ = std::move(source); }

void NativeViews::setOffset(int x, int y) {
    if (x == offsetX_ && y == offsetY_) return;
    offsetX_ = x;
    offsetY_ = y;
    for (auto& [name, view] : views_) applyView(view);
}

void NativeViews::updateReady() {
    const auto program = views_.find("program");
    ready = parent_ != 0 && shown_ && program != views_.end() && program->second.window && program->second.presenter;
}

// Placed at once with the offset known so far; a changed answer moves them.
void NativeViews::measureOffset() {
    if (!offsetSource_ || parent_ == 0) return;
    offsetSource_([weak = weak_from_this()](int x, int y) {
        if (const auto host = weak.lock()) host->setOffset(x, y);
    });
}

void NativeViews::detach() {
    if (parent_ == 0) return;
    // The channel lets go of the windows before they are destroyed.
    if (presenters_) presenters_({});
    for (auto& [name, view] : views_) dropView(view);
    views_.clear();
    parent_ = 0;
    ready = false;
}

void NativeViews::setCheckerboard(bool checkerboard) {
    if (checkerboard == checkerboard_) return;
    checkerboard_ = checkerboard;
    for (auto& [name, view] : views_)
        if (view.presenter) view.presenter->setBackground(0, 0, 0, checkerboard_);
}

void NativeViews::applyViews(const std::map<std::string, NativeViewRect>& rects) {
    if (parent_ == 0) return;
    bool changed = false;
    for (const auto& [name, rect] : rects) {
        if (!views_.count(name)) changed = true;
        if (NativeView* view = ensureView(name)) view->rect = rect;
    }
    std::vector<NativeView> removed;
    for (auto it = views_.begin(); it != views_.end();) {
        if (!rects.count(it->first) && !isFixed(it->first)) {
            removed.push_back(std::move(it->second));
            it = views_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) publish();
    for (auto& view : removed) dropView(view);
    for (auto& [name, view] : views_) applyView(view);
    measureOffset();
}

void NativeViews::publish() {
    if (!presenters_) return;
    PresenterMap map;
    for (const auto& [name, view] : views_)
        if (view.presenter) map.emplace(name, view.presenter);
    presenters_(map);
}

qn::capture::WindowHandle NativeViews::viewWindow(const std::string& name) const {
    const auto it = views_.find(name);
    return it == views_.end() ? 0 : it->second.window;
}

NativeViews::NativeView* NativeViews::ensureView(const std::string& name) {
    if (auto it = views_.find(name); it != views_.end()) return &it->second;
    if (parent_ == 0) return nullptr;
    NativeView view;
    view.window = createMonitorWindow(parent_);
    std::string error;
    if (view.window) view.presenter = qn::capture::createWindowPresenter(gpu_, view.window, &error);
    if (view.presenter) {
        view.presenter->setVisible(false);
        view.presenter->setBackground(0, 0, 0, checkerboard_);
    } else {
        qn::logWarn("Native view '{}' not available ({}), the control UI shows pictures instead", name, error);
    }
    return &views_.emplace(name, std::move(view)).first->second;
}

void NativeViews::applyView(NativeView& view) {
    if (!view.window || !view.presenter) return;
    const NativeViewRect& r = view.rect;
    if (shown_ && r.shown && r.width > 1 && r.height > 1) {
        view.presenter->setGeometry(r.areaWidth, r.areaHeight, r.cropX, r.cropY, r.width, r.height);
        view.presenter->setVisible(true);
        showMonitorWindow(view.window, r.x + offsetX_, r.y + offsetY_, r.width, r.height);
    } else {
        view.presenter->setVisible(false);
        hideMonitorWindow(view.window);
    }
}

void NativeViews::dropView(NativeView& view) {
    view.presenter.reset();
    destroyMonitorWindow(view.window);
    view.window = 0;
}

MonitorsAnswer handleMonitors(const std::weak_ptr<NativeViews>& views, const qn::web::Json& body,
                              const std::function<void(std::function<void()>)>& post) {
    {
        const auto host = views.lock();
        if (!host || host->unavailable) return MonitorsAnswer::unavailable;
        // Accepted, the page would hide its pictures with nothing over them.
        if (!host->ready) return MonitorsAnswer::notAttached;
    }
    std::map<std::string, NativeViewRect> rects{{"program", {}}, {"preview", {}}};
    if (const qn::web::Json& given = body.get("views"); given.isObject())
        for (const auto& [name, value] : given.members())
            if (isFixed(name)) rects[name] = parseViewRect(value);
    const bool checkerboard = body.get("checkerboard").asBool(true);
    post([views, rects = std::move(rects), checkerboard] {
        if (const auto host = views.lock()) {
            host->setCheckerboard(checkerboard);
            host->applyViews(rects);
        }
    });
    return MonitorsAnswer::accepted;
}

} // namespace lumoranative
