// NDI sender. The sender itself is not in this build: the channel reports the
// output as not available and runs the others.

#include <qn/channel/OutputFamily.h>

#include "../../JsonRead.h"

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

constexpr std::string_view liveKeys[] = {"flickerFilter"};

} // namespace

const OutputFamily& ndiOutputFamily() {
    static const OutputFamily family{
        .type = "ndi",
        .interlace = true,
        .read = read,
        .write = write,
        .liveKeys = liveKeys,
    };
    return family;
}

} // namespace qn::channel
