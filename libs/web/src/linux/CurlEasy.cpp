#include <qn/web/linux/CurlEasy.h>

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

} // namespace qn::web
