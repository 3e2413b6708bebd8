// NDI sender. The output lives in libs/scanout; this is what the channel
// needs to configure and make one.

#include <qn/channel/OutputFamily.h>

#include <qn/scanout/NdiOutput.h>

#include "../../JsonRead.h"
#include "../OutputFromSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, OutputConfig& out, std::string& error) {
    auto& ndi = out.ndi;
    readText(body, "name", ndi.name);
    readText(body, "groups", ndi.groups);
    readBool(body, "alpha", ndi.alpha);
    if (ndi.name.empty()) {
        error = "NDI source name must not be empty";
        return false;
    }
    return true;
}

void write(const OutputConfig& output, web::Json& json) {
    json["name"] = output.ndi.name;
    json["groups"] = output.ndi.groups;
    json["alpha"] = output.ndi.alpha;
}

} // namespace

const OutputFamily& ndiOutputFamily() {
    static const OutputFamily family{
        .type = "ndi",
        .interlace = true,
        .read = read,
        .write = write,
        .liveKeys = kFlickerFilterLive,
        .make = makeOutputFrom<scanout::NdiOutput, &OutputConfig::ndi>,
    };
    return family;
}

} // namespace qn::channel
