// NDI receiver. The input lives in libs/scanout; this is what the channel
// needs to configure and make one.

#include <qn/channel/InputFamily.h>

#include <qn/scanout/NdiInput.h>

#include "../../JsonRead.h"
#include "../LiveInputSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, ChannelConfig& config, bool isSource, std::string&) {
    auto& ndi = config.ndiInput;
    readText(body, "name", ndi.source);
    readBool(body, "lowBandwidth", ndi.lowBandwidth);
    ndi.extraIps = normalizeAddressList(body.getString("extraIps", ndi.extraIps));
    readInputFit(body, config, isSource);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& ndi = config.ndiInput;
    return withInputFit(web::Json{{"name", ndi.source},
                                   {"lowBandwidth", ndi.lowBandwidth},
                                   {"extraIps", ndi.extraIps}},
                        config);
}

bool check(const ChannelConfig& config, std::string& error) {
    if (!config.ndiInput.source.empty()) return true;
    error = "choose the NDI source to receive";
    return false;
}

} // namespace

const InputFamily& ndiInputFamily() {
    static const InputFamily family{
        .source = "ndi",
        .key = "ndiInput",
        .read = read,
        .write = write,
        .check = check,
        .make = makeInputFrom<scanout::NdiInput, &ChannelConfig::ndiInput>,
    };
    return family;
}

} // namespace qn::channel
