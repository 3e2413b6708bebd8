#include "BrowserPage.h"

namespace qn::channel {

std::shared_ptr<ChannelPage> makeBrowserPage(const PageSettings&, std::shared_ptr<capture::FrameSurface>,
                                             std::shared_ptr<scanout::AudioFifo>, std::string* error) {
    if (error) *error = "the off-screen browser is not available in this build";
    return nullptr;
}

} // namespace qn::channel
