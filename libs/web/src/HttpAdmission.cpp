#include "HttpAdmission.h"

#include <algorithm>
#include <charconv>

#include "linux/HttpSocket.h"
#include "qn/web/Text.h"

namespace qn::web::detail {

namespace {

bool isMutating(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool isLoopbackName(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// "host" or "host:port" with the host in brackets for IPv6; the port must be
// decimal. Lower case, without one trailing dot.
std::optional<std::pair<std::string, std::optional<unsigned>>> splitAuthority(std::string_view text) {
    std::string_view host = text;
    std::string_view portText;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(0, close + 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        hasPort = true;
    }
    if (host.empty() || host.find_first_of("/?#@\\") != std::string_view::npos ||
        std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
        return std::nullopt;
    std::optional<unsigned> port;
    if (hasPort) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || value > 65535)
            return std::nullopt;
        port = value;
    }
    std::string name = toLower(std::string(host));
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    return std::make_pair(std::move(name), port);
}

std::string normalisedOrigin(std::string text) {
    text = toLower(std::move(text));
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

} // namespace

std::optional<Origin> parseOrigin(std::string_view text) {
    const std::string lower = toLower(std::string(text));
    std::string_view rest = lower;
    Origin out;
    if (rest.starts_with("http://")) {
        out.scheme = "http";
        out.port = 80;
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        out.scheme = "https";
        out.port = 443;
        rest.remove_prefix(8);
    } else {
        return std::nullopt;
    }
    auto authority = splitAuthority(rest);
    if (!authority) return std::nullopt;
    out.host = std::move(authority->first);
    if (authority->second) out.port = *authority->second;
    return out;
}

std::optional<std::string> hostName(std::string_view hostHeader) {
    auto authority = splitAuthority(hostHeader);
    if (!authority) return std::nullopt;
    return std::move(authority->first);
}

bool isIpLiteral(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return net::isIpv6Text(std::string(host.substr(1, host.size() - 2)));
    return net::isIpv4Text(std::string(host));
}

AdmissionRule::AdmissionRule(HttpServer::Admission settings, NamesSource machineNames)
    : settings_(std::move(settings)), machineNamesSource_(std::move(machineNames)) {
    for (const std::string& entry : settings_.allowedHosts)
        if (auto name = hostName(entry)) allowedHosts_.push_back(std::move(*name));
    for (const std::string& entry : settings_.allowedOrigins) allowedOrigins_.push_back(normalisedOrigin(entry));
}

bool AdmissionRule::hostAdmitted(const HttpRequest& request) {
    const auto found = request.headers.find("host");
    if (found == request.headers.end() || found->second.empty()) return true;
    const std::optional<std::string> name = hostName(found->second);
    if (!name) return false;
    if (*name == "localhost" || isIpLiteral(*name)) return true;
    if (std::find(allowedHosts_.begin(), allowedHosts_.end(), *name) != allowedHosts_.end()) return true;
    std::call_once(namesOnce_, [this] {
        if (!machineNamesSource_) return;
        for (const std::string& entry : machineNamesSource_()) {
            const std::string lower = toLower(entry);
            if (lower.empty()) continue;
            machineNames_.push_back(lower);
            const std::string shortName = lower.substr(0, lower.find('.'));
            machineNames_.push_back(shortName);
            machineNames_.push_back(shortName + ".local");
        }
    });
    return std::find(machineNames_.begin(), machineNames_.end(), *name) != machineNames_.end();
}

bool AdmissionRule::originAllowed(const HttpRequest& request, std::uint16_t serverPort) const {
    const auto found = request.headers.find("origin");
    if (found == request.headers.end()) return true;
    if (std::find(allowedOrigins_.begin(), allowedOrigins_.end(), normalisedOrigin(found->second)) !=
        allowedOrigins_.end())
        return true;
    const std::optional<Origin> origin = parseOrigin(found->second);
    if (!origin) return false;
    if (isLoopbackName(origin->host) && origin->port == serverPort) return true;
    // The page's own server: this server reached by the name in Host.
    const auto host = request.headers.find("host");
    if (origin->scheme != "http" || host == request.headers.end()) return false;
    const auto authority = splitAuthority(host->second);
    return authority && authority->first == origin->host && authority->second.value_or(80) == origin->port;
}

bool AdmissionRule::isPrivatePath(std::string_view path) const {
    return std::any_of(settings_.privatePrefixes.begin(), settings_.privatePrefixes.end(),
                       [&](const std::string& prefix) { return path.starts_with(prefix); });
}

std::string AdmissionRule::corsHeaders(const HttpRequest& request, std::uint16_t serverPort,
                                       bool privateAnswer) const {
    const auto origin = request.headers.find("origin");
    // Programs send no Origin: what they get stays as it always was.
    if (!privateAnswer || origin == request.headers.end()) return "Access-Control-Allow-Origin: *\r\n";
    if (!originAllowed(request, serverPort)) return "Vary: Origin\r\n";
    return "Access-Control-Allow-Origin: " + origin->second + "\r\nVary: Origin\r\n";
}

bool AdmissionRule::mayChange(const HttpRequest& request, std::uint16_t serverPort) const {
    return !isMutating(request.method) || originAllowed(request, serverPort);
}

} // namespace qn::web::detail
