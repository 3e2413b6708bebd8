#include "lumoranative/ChannelHandle.h"

namespace lumoranative {

// The channel engine is not part of this build yet: the application runs
// without a channel and its channel routes say why.
std::shared_ptr<ChannelHandle> createEngineChannel(const ChannelConfig&, std::shared_ptr<qn::capture::GpuContext>, bool,
                                                   std::uint16_t, std::string* error) {
    if (error) *error = "the channel engine is not in this build";
    return nullptr;
}

} // namespace lumoranative
