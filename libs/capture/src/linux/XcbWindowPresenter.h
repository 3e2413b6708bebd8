#pragma once

#include <cstdint>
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

// The name of each presenter's own thread.
inline constexpr char kPresenterThreadName[] = "qn-presenter";

// Pictures this build's presenter has put into its window so far (0 for any
// other presenter): for tests and benchmarks that wait for the window.
std::uint64_t shownPictures(const WindowPresenter& presenter);

} // namespace qn::capture
