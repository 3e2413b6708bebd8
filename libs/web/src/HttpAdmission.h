#pragma once

// The one rule every request of the control server passes before a handler
// runs: whom the Host header names, whether the page that sent it (its
// Origin) may change anything, and which origin the answer may be read by.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qn/web/HttpMessage.h"
#include "qn/web/HttpServer.h"

namespace qn::web::detail {

struct Origin {
    std::string scheme; // "http" or "https"
    std::string host;   // lower case; IPv6 in brackets
    unsigned port = 0;  // the scheme's default when not given
};

// "scheme://host[:port]" of http or https; anything else (null, file pages,
// a path, user info) gives none.
std::optional<Origin> parseOrigin(std::string_view text);

// The host of a Host header, lower case, without port and trailing dot;
// none when the text is no host[:port].
std::optional<std::string> hostName(std::string_view hostHeader);

bool isIpLiteral(std::string_view host);

class AdmissionRule {
public:
    using NamesSource = std::function<std::vector<std::string>()>;

    // `machineNames` is asked once, on the first host that needs it.
    AdmissionRule(HttpServer::Admission settings, NamesSource machineNames);

    // No Host header, or an empty one, is admitted (HTTP/1.0).
    bool hostAdmitted(const HttpRequest& request);
    // No Origin, the request's own scheme and Host, a loopback origin with
    // `serverPort`, or one of the allowed origins.
    bool originAllowed(const HttpRequest& request, std::uint16_t serverPort) const;
    // False for a POST, PUT, PATCH or DELETE whose origin is not allowed.
    bool mayChange(const HttpRequest& request, std::uint16_t serverPort) const;
    bool isPrivatePath(std::string_view path) const;

    // The header lines that name who may read the answer.
    std::string corsHeaders(const HttpRequest& request, std::uint16_t serverPort, bool privateAnswer) const;

private:
    HttpServer::Admission settings_;
    std::vector<std::string> allowedHosts_;   // normalised
    std::vector<std::string> allowedOrigins_; // normalised
    NamesSource machineNamesSource_;
    std::once_flag namesOnce_;
    std::vector<std::string> machineNames_;
};

} // namespace qn::web::detail
