// Network stream, read by the stream input with the channel's stored settings.

#include <qn/channel/InputFamily.h>
#include <qn/scanout/StreamInput.h>

#include "../../JsonRead.h"
#include "../LiveInputSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, ChannelConfig& config, bool isSource, std::string& error) {
    auto& stream = config.stream;
    readText(body, "url", stream.url);
    readText(body, "transport", stream.transport);
    if (stream.transport != "tcp" && stream.transport != "udp" && stream.transport != "auto") {
        error = "stream transport must be 'tcp', 'udp' or 'auto'";
        return false;
    }
    readBool(body, "hardwareDecode", stream.hardwareDecode);
    readInputFit(body, config, isSource);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& stream = config.stream;
    return withInputFit(web::Json{{"url", stream.url},
                                   {"transport", stream.transport},
                                   {"hardwareDecode", stream.hardwareDecode}},
                        config);
}

bool check(const ChannelConfig& config, std::string& error) {
    const std::string& url = config.stream.url;
    if (url.size() >= 3 && url.find("://") != std::string::npos) return true;
    error = "enter the stream URL, e.g. rtsp://camera/stream";
    return false;
}

} // namespace

const InputFamily& streamInputFamily() {
    static const InputFamily family{
        .source = "stream",
        .key = "stream",
        .read = read,
        .write = write,
        .check = check,
        .make = makeInputFrom<scanout::StreamInput, &ChannelConfig::stream>,
    };
    return family;
}

} // namespace qn::channel
