#pragma once

#include <memory>
#include <string>

#include <qn/channel/ChannelParts.h>

namespace qn::channel {

// The off-screen browser page painting into the surface and sounding into the FIFO.
std::shared_ptr<ChannelPage> makeBrowserPage(const PageSettings& settings, std::shared_ptr<capture::FrameSurface> surface,
                                             std::shared_ptr<scanout::AudioFifo> audio, std::string* error);

} // namespace qn::channel
