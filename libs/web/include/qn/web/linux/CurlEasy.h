#pragma once

#include <curl/curl.h>

#include <memory>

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

} // namespace qn::web
