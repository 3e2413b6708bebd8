#pragma once

#include <memory>
#include <string>

#include <qn/capture/WindowPresenter.h>

namespace qn::capture {

// The presenter on an X display. useShm false puts every picture through the
// core protocol, as on a display without MIT-SHM (or a remote one).
std::shared_ptr<WindowPresenter> createXcbWindowPresenter(std::shared_ptr<GpuContext> context, WindowHandle window,
                                                          bool useShm, std::string* error);

// Largest window side a presenter draws: beyond it the picture would take
// gigabytes, and window sizes can come from a network request.
inline constexpr int kMaxPresentSize = 16384;

} // namespace qn::capture
