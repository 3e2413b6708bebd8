#pragma once

#include <qn/capture/V4l2Io.h>
#include <qn/channel/ChannelConfig.h>
#include <qn/scanout/VideoInput.h>

#include <memory>

namespace qn::channel {

// The "webcam" source's input: the camera through `io` (the system's when
// null), without a microphone when the channel's audio is off.
std::unique_ptr<scanout::VideoInput> makeWebcamInput(const ChannelConfig& config,
                                                     std::shared_ptr<capture::V4l2Io> io = nullptr);

} // namespace qn::channel
