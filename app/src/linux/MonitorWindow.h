#pragma once

#include <qn/capture/WindowPresenter.h>

// The native views' child windows: X11 children of the control window's X
// window, black, never focused, with an empty input shape so that clicks
// reach the page below. UI thread only.
namespace lumoranative {

// 0 on failure (no display, no such parent).
qn::capture::WindowHandle createMonitorWindow(qn::capture::WindowHandle parent);
// Places the window at the top of its siblings and shows it.
void showMonitorWindow(qn::capture::WindowHandle window, int x, int y, int width, int height);
void hideMonitorWindow(qn::capture::WindowHandle window);
void destroyMonitorWindow(qn::capture::WindowHandle window);

} // namespace lumoranative
