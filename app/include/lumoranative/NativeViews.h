#pragma once

#include <qn/capture/GpuContext.h>
#include <qn/capture/WindowPresenter.h>
#include <qn/web/Json.h>

#include "lumoranative/MonitorsAnswer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace lumoranative {

// Where one view goes, in the page's viewport pixels (device pixels).
struct NativeViewRect {
    bool shown = false;
    int areaWidth = 0; // the page's whole monitor area; the picture is fitted into it
    int areaHeight = 0;
    int cropX = 0; // where the visible part starts within that area
    int cropY = 0;
    int x = 0; // the visible part in the viewport (the child window)
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const NativeViewRect&) const = default;
};

using PresenterMap = std::map<std::string, std::shared_ptr<qn::capture::WindowPresenter>>;

// Not an object: a rect not shown, all numbers 0.
NativeViewRect parseViewRect(const qn::web::Json& value);

// The program and preview pictures drawn by the program itself in child
// windows over the control window's monitor areas. UI thread only, except
// `unavailable` and `ready`. Owned through a shared pointer.
class NativeViews : public std::enable_shared_from_this<NativeViews> {
public:
    using PresentersFn = std::function<void(const PresenterMap&)>;
    // Asks where the page's viewport lies in the parent window (device
    // pixels; an info bar above the page moves it down); the answer comes
    // later on the UI thread, or not at all.
    using OffsetSource = std::function<void(std::function<void(int x, int y)> answer)>;

    NativeViews(std::shared_ptr<qn::capture::GpuContext> gpu, PresentersFn presenters);
    ~NativeViews();
    NativeViews(const NativeViews&) = delete;
    NativeViews& operator=(const NativeViews&) = delete;

    void setParent(qn::capture::WindowHandle parent);
    void setShown(bool shown);
    void detach();
    void setCheckerboard(bool checkerboard);
    void applyViews(const std::map<std::string, NativeViewRect>& rects);
    void publish();
    // Asked on attaching and at every report.
    void setOffsetSource(OffsetSource source);
    void setOffset(int x, int y);

    // The child window of a view, 0 when there is none.
    qn::capture::WindowHandle viewWindow(const std::string& name) const;

    // No presenter could be made for "program".
    std::atomic<bool> unavailable{false};
    // A report would show: attached, "program" has a presenter and the
    // control window is shown.
    std::atomic<bool> ready{false};

private:
    struct NativeView {
        qn::capture::WindowHandle window = 0;
        std::shared_ptr<qn::capture::WindowPresenter> presenter;
        NativeViewRect rect;
    };

    NativeView* ensureView(const std::string& name);
    void applyView(NativeView& view);
    static void dropView(NativeView& view);
    void updateReady();
    void measureOffset();

    std::shared_ptr<qn::capture::GpuContext> gpu_;
    PresentersFn presenters_;
    qn::capture::WindowHandle parent_ = 0;
    std::map<std::string, NativeView> views_;
    bool shown_ = true;
    bool checkerboard_ = true;
    OffsetSource offsetSource_;
    int offsetX_ = 0;
    int offsetY_ = 0;
};

// The monitors route's handler (any thread): unavailable once "program" has
// no presenter, notAttached while the views cannot show it; otherwise the
// layout is posted to the UI thread with `post`, where it reaches the views
// when they still exist.
MonitorsAnswer handleMonitors(const std::weak_ptr<NativeViews>& views, const qn::web::Json& body,
                              const std::function<void(std::function<void()>)>& post);

} // namespace lumoranative
