#include <qn/web/linux/CurlEasy.h>

#include "qn/web/Text.h"

#include <cstdlib>
#include <mutex>

namespace qn::web {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlHandle newCurlHandle() {
    initCurl();
    return CurlHandle(curl_easy_init(), curl_easy_cleanup);
}

void setCurlDefaults(CURL* h, const char* url, const char* userAgent) {
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const char* caFile = std::getenv("SSL_CERT_FILE");
    if (caFile && *caFile) curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
}

namespace {

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string out = text;
    curl_free(text);
    return out;
}

} // namespace

std::optional<UrlParts> splitUrl(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    parts.origin.scheme = toLower(urlPart(url.get(), CURLUPART_SCHEME));
    parts.origin.host = toLower(urlPart(url.get(), CURLUPART_HOST));
    parts.origin.port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (parts.origin.host.empty()) return std::nullopt;
    parts.pathChars = urlPart(url.get(), CURLUPART_PATH).size();
    const std::string query = urlPart(url.get(), CURLUPART_QUERY);
    const std::string fragment = urlPart(url.get(), CURLUPART_FRAGMENT);
    parts.tailChars = (query.empty() ? 0 : query.size() + 1) + (fragment.empty() ? 0 : fragment.size() + 1);
    return parts;
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool isPlainContentHeader(std::string_view name) {
    const std::string n = toLower(std::string(name));
    return n == "content-type" || n == "content-language" || n == "accept" || n == "accept-language";
}

} // namespace qn::web
