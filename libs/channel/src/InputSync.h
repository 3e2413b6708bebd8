#pragma once

#include <memory>
#include <string>

#include <qn/channel/ChannelParts.h>

namespace qn::channel {

// The channel's input frame synchroniser: the capture library's, sized to the mode.
std::unique_ptr<InputFrameSync> makeInputFrameSync(const scanout::VideoMode& mode, StretchMode fit,
                                                   scanout::FrameRate rate, bool interlaced, std::string* error);

} // namespace qn::channel
