#include "lumoranative/CallerChecks.h"

#include <qn/web/Text.h>

#include <charconv>
#include <string>
#include <string_view>

namespace lumoranative {

bool isLocalCaller(const qn::web::HttpRequest& request) {
    const std::string& address = request.remoteAddress;
    return address.size() > 3 && address.compare(0, 4, "127.") == 0;
}

bool isOwnOrigin(const qn::web::HttpRequest& request, std::uint16_t serverPort) {
    const auto found = request.headers.find("origin");
    if (found == request.headers.end()) return true;
    const std::string origin = qn::toLower(found->second);
    std::string_view rest = origin;
    int defaultPort = 0;
    if (rest.substr(0, 7) == "http://") {
        rest.remove_prefix(7);
        defaultPort = 80;
    } else if (rest.substr(0, 8) == "https://") {
        rest.remove_prefix(8);
        defaultPort = 443;
    } else {
        return false; // "null", file pages, other schemes
    }
    std::string_view host = rest;
    std::string_view portText;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
            hasPort = true;
        }
    } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
        hasPort = true;
    }
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
    int port = defaultPort;
    if (hasPort) {
        if (portText.empty() || portText.size() > 5) return false;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size()) return false;
    }
    return port == serverPort;
}

} // namespace lumoranative
