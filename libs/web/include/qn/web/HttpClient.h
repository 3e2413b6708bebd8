#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qn::web {

struct HttpResult {
    int status = 0; // 0 when the server gave none
    std::string body;
};

// One blocking HTTP(S) request. Every HTTP status is a result; an empty
// result means the request could not be made or read, and `error` says why.
// An empty method means GET. Each header is one "Name: value" line.
// timeoutSeconds (20 when 0 or less) bounds each phase: connecting, and
// any silence while sending or receiving. Answers over 16 MiB fail.
//
// Server certificates are always verified; SSL_CERT_FILE names another CA
// bundle. Redirects are followed up to 10 times, never from https to
// another scheme, and headers other than plain content headers are dropped
// when a redirect leads to another origin.
std::optional<HttpResult> httpRequest(const std::string& method, const std::string& url, const std::string& body,
                                      const std::vector<std::string>& headers, int timeoutSeconds,
                                      std::string* error = nullptr);

std::optional<HttpResult> httpPost(const std::string& url, const std::string& body,
                                   const std::vector<std::string>& headers, int timeoutSeconds,
                                   std::string* error = nullptr);

// The process-wide user agent of httpRequest (UTF-8).
void setHttpUserAgent(const std::string& userAgent);
std::string httpUserAgent();

} // namespace qn::web
