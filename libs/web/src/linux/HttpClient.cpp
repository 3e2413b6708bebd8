// The blocking HTTP(S) client on libcurl.

#include "qn/web/HttpClient.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <qn/web/linux/CurlEasy.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "qn/web/Text.h"

namespace qn::web {

namespace {

constexpr std::size_t kMaxAnswerBytes = 16'777'216;
constexpr int kDefaultTimeoutSeconds = 20;
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxHostChars = 255;
constexpr std::size_t kMaxPathChars = 2'047;

std::mutex agentMutex;
std::string agent = "LumoraNative"; // the application adds its version at start

std::string curlErrorText(CURLcode code, const char* detail) {
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    if (text.empty()) return fmt::format("error {}", static_cast<int>(code));
    return fmt::format("{} ({})", text, static_cast<int>(code));
}

using Origin = UrlOrigin;

// False when the text is no URL or a part is longer than we accept.
bool originOf(const std::string& text, Origin* origin) {
    const auto parts = splitUrl(text);
    if (!parts || parts->origin.host.size() > kMaxHostChars || parts->pathChars > kMaxPathChars ||
        parts->tailChars > kMaxPathChars)
        return false;
    *origin = parts->origin;
    return true;
}

std::string headerName(const std::string& line) {
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    return toLower(name);
}

struct Sink {
    std::string body;
    bool tooLarge = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > kMaxAnswerBytes) {
        sink->tooLarge = true;
        return 0; // ends the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

} // namespace

void setHttpUserAgent(const std::string& userAgent) {
    std::lock_guard lock(agentMutex);
    agent = userAgent;
}

std::string httpUserAgent() {
    std::lock_guard lock(agentMutex);
    return agent;
}

std::optional<HttpResult> httpRequest(const std::string& method, const std::string& url, const std::string& body,
                                      const std::vector<std::string>& headers, int timeoutSeconds, std::string* error) {
    auto fail = [&](std::string text) -> std::optional<HttpResult> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    Origin first;
    if (!originOf(url, &first)) return fail("invalid URL " + url);
    if (!isWebScheme(first.scheme)) return fail("not an http(s) URL: " + url);

    const std::string userAgent = httpUserAgent();
    const int seconds = timeoutSeconds > 0 ? timeoutSeconds : kDefaultTimeoutSeconds;
    CurlHandle curl = newCurlHandle();
    if (!curl) return fail(curlErrorText(CURLE_FAILED_INIT, nullptr));

    std::string currentMethod = method.empty() ? "GET" : method;
    std::string currentUrl = url;
    std::string currentBody = body;
    Origin current = first;
    bool leftOrigin = false;

    for (int hop = 0;; ++hop) {
        CURL* h = curl.get();
        curl_easy_reset(h);
        char detail[CURL_ERROR_SIZE] = {};
        Sink sink;
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
        setCurlDefaults(h, currentUrl.c_str(), userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(seconds) * 1000);
        // No byte for `seconds` while sending or receiving ends the request.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

        const bool sendsBody = !currentBody.empty() || currentMethod == "POST" || currentMethod == "PUT" ||
                               currentMethod == "PATCH";
        if (currentMethod == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (sendsBody) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, currentBody.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(currentBody.size()));
            if (currentMethod != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
        } else if (currentMethod == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
        }

        // Only the caller's lines: none of libcurl's own defaults.
        SList lines;
        bool hasAccept = false;
        bool hasContentType = false;
        for (const std::string& line : headers) {
            const std::string name = headerName(line);
            if (leftOrigin && !isPlainContentHeader(name)) continue;
            hasAccept |= name == "accept";
            hasContentType |= name == "content-type";
            lines.add(line);
        }
        if (!hasAccept) lines.add("Accept:");
        if (!hasContentType) lines.add("Content-Type:");
        lines.add("Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.list);

        const CURLcode code = curl_easy_perform(h);
        if (sink.tooLarge) return fail("the answer is too large");
        if (code != CURLE_OK) return fail(curlErrorText(code, detail));

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        Origin next;
        // A redirect we do not follow is the answer, as the server sent it.
        if (!redirect || !location || !originOf(location, &next) || !isWebScheme(next.scheme) ||
            (current.scheme == "https" && next.scheme != "https"))
            return HttpResult{static_cast<int>(status), std::move(sink.body)};
        if (hop >= kMaxRedirects) return fail(curlErrorText(CURLE_TOO_MANY_REDIRECTS, nullptr));

        if ((status == 303 && currentMethod != "HEAD") || ((status == 301 || status == 302) && currentMethod == "POST")) {
            currentMethod = "GET";
            currentBody.clear();
        }
        leftOrigin |= !(next == first);
        current = next;
        currentUrl = location;
    }
}

std::optional<HttpResult> httpPost(const std::string& url, const std::string& body,
                                   const std::vector<std::string>& headers, int timeoutSeconds, std::string* error) {
    return httpRequest("POST", url, body, headers, timeoutSeconds, error);
}

} // namespace qn::web
