#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qn::web {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// libcurl's global set-up, once per process, before any other libcurl call.
void initCurl();

// A fresh easy handle, libcurl's global set-up done once first; null when
// libcurl cannot make one.
CurlHandle newCurlHandle();

// What every outgoing request shares: http and https only, redirects left to
// the caller (which checks each hop), no signals, and TLS verified against the
// system's roots or SSL_CERT_FILE. `url` and `userAgent` must outlive the call.
void setCurlDefaults(CURL* handle, const char* url, const char* userAgent);

struct UrlOrigin {
    std::string scheme; // lower case
    std::string host;   // lower case
    std::string port;   // filled in from the scheme when the URL has none
    bool operator==(const UrlOrigin&) const = default;
};

struct UrlParts {
    UrlOrigin origin;
    std::size_t pathChars = 0;
    std::size_t tailChars = 0; // query and fragment with their "?" and "#"
};

// An absolute URL of any scheme taken apart; nullopt when it is none or has no host.
std::optional<UrlParts> splitUrl(const std::string& text);

bool isWebScheme(std::string_view scheme);

// What may follow a redirect to another origin: nothing that could be a
// credential (API keys travel in headers of any name). Any letter case.
bool isPlainContentHeader(std::string_view name);

} // namespace qn::web
