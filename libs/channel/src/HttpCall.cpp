#include <qn/channel/HttpCall.h>

#include <qn/web/HttpClient.h>
#include <qn/web/Log.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace qn::channel {
namespace {

std::mutex certificateHostsMutex;
std::set<std::string>& clientCertificateHosts() {
    static std::set<std::string> hosts;
    return hosts;
}

} // namespace

std::string networkErrorText(int code) {
    switch (code) {
    case -3: return "the request was aborted";
    case -7: return "no answer (timeout)";
    case -101: return "the connection was reset";
    case -102: return "the connection was refused";
    case -105: return "the host name is unknown";
    case -106: return "no network";
    case -109: return "the address is unreachable";
    case -118: return "no answer (timeout)";
    case -312: return "Chromium does not allow requests to this port";
    default: break;
    }
    if (code >= -220 && code <= -200) return fmt::format("the server's certificate is not valid ({})", code);
    return fmt::format("network error {}", code);
}

std::string urlHost(std::string_view url) {
    if (url.size() < 3) return {};
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string host(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return host;
}

std::string urlEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

HttpAnswer httpCall(const HttpCall& request, const HttpWait& wait) {
    const std::string host = urlHost(request.url);
    bool system = false;
    if (!host.empty()) {
        std::lock_guard l(certificateHostsMutex);
        system = clientCertificateHosts().count(host) > 0;
    }
    if (system) return systemHttpsCall(request, wait);

    HttpAnswer answer = chromiumCall(request, wait);
    if (answer.clientCertificateRequested && !host.empty()) {
        {
            std::lock_guard l(certificateHostsMutex);
            clientCertificateHosts().insert(host);
        }
        qn::logInfo("{} asks for a client certificate: its requests go through the system's HTTPS", host);
        return systemHttpsCall(request, wait);
    }
    return answer;
}

HttpAnswer systemHttpsCall(const HttpCall& request, const HttpWait& wait) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
    if (!request.contentType.empty()) lines.push_back("Content-Type: " + request.contentType);

    auto promise = std::make_shared<std::promise<HttpAnswer>>();
    std::future<HttpAnswer> future = promise->get_future();
    std::thread([promise, request, lines = std::move(lines)] {
        std::string error;
        const auto result = qn::web::httpRequest(request.method, request.url,
                                                 request.method == "GET" ? std::string() : request.body, lines,
                                                 request.timeoutSeconds, &error);
        HttpAnswer answer;
        if (result) {
            answer.ok = true;
            answer.status = result->status;
            answer.body = std::move(result->body);
        } else {
            answer.error = std::move(error);
        }
        promise->set_value(std::move(answer));
    }).detach();

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds) + std::chrono::seconds(5);
    while (true) {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
        if (std::chrono::steady_clock::now() >= deadline || !wait(100)) break;
    }
    HttpAnswer none;
    none.error = fmt::format("no answer within {} s", request.timeoutSeconds);
    return none;
}

} // namespace qn::channel
