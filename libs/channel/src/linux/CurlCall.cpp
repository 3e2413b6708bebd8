// The usual request path of the data sources: libcurl on a thread of its own
// per request, watched by the caller through a shared state.

#include <qn/channel/HttpCall.h>

#include <qn/web/HttpClient.h> // httpUserAgent

#include <qn/web/Text.h>
#include <qn/web/linux/CurlEasy.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace qn::channel {
namespace {

constexpr std::size_t maxAnswerBytes = 67'108'864;
constexpr int maxRedirects = 10;
constexpr int clientCertificateNeeded = -110;

struct CallState {
    std::promise<HttpAnswer> promise;
    std::mutex mutex;
    CURLM* multi = nullptr; // while the transfer runs
    bool cancelled = false;
    // Set on the request thread by OpenSSL; lives as long as any connection.
    bool certificateAsked = false;
};

int certificateFlagIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Sends no certificate, but remembers that the server asked for one.
int onClientCertificate(SSL* ssl, X509**, EVP_PKEY**) {
    auto* asked = static_cast<bool*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), certificateFlagIndex()));
    if (asked) *asked = true;
    return 0;
}

CURLcode onSslContext(CURL*, void* context, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_ex_data(ctx, certificateFlagIndex(), user);
    SSL_CTX_set_client_cert_cb(ctx, onClientCertificate);
    return CURLE_OK;
}

using qn::web::isPlainContentHeader;
using qn::web::isWebScheme;
using Origin = qn::web::UrlOrigin;

bool originOf(const std::string& text, Origin* origin) {
    const auto parts = qn::web::splitUrl(text);
    if (parts) *origin = parts->origin;
    return parts.has_value();
}

int certificateError(long verifyResult) {
    switch (verifyResult) {
    case X509_V_OK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return -200; // the name does not match
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return -201;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_CA: return -202;
    case X509_V_ERR_CERT_REVOKED: return -206;
    default: return -207;
    }
}

std::string failureText(CURL* h, CURLcode code) {
    long osError = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
    int net = 0;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: net = -105; break;
    case CURLE_OPERATION_TIMEDOUT: net = -7; break;
    case CURLE_ABORTED_BY_CALLBACK: net = -3; break;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
        net = certificateError(verify);
        break;
    }
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (osError == ECONNREFUSED) net = -102;
        else if (osError == ECONNRESET || osError == EPIPE) net = -101;
        else if (osError == ENETUNREACH || osError == EHOSTUNREACH) net = -109;
        else if (osError == ETIMEDOUT) net = -7;
        break;
    default: break;
    }
    return net ? networkErrorText(net) : fmt::format("network error {}", static_cast<int>(code));
}

struct Transfer {
    std::shared_ptr<CallState> state;
    CURL* handle = nullptr;
    std::string body;
    bool tooLarge = false;
    bool reserved = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Never cut: an answer above the cap is no answer.
    if (transfer->body.size() + bytes > maxAnswerBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    // One buffer of the announced size, not a doubling one (a 64 MiB answer
    // would pass through 128 MiB and a copy).
    if (!transfer->reserved) {
        transfer->reserved = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= maxAnswerBytes)
            transfer->body.reserve(static_cast<std::size_t>(announced));
    }
    transfer->body.append(data, bytes);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    std::lock_guard l(transfer->state->mutex);
    return transfer->state->cancelled ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// One hop; the code and the easy handle's state tell the rest.
CURLcode perform(CallState& state, CURLM* multi, CURL* h) {
    curl_multi_add_handle(multi, h);
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
            break;
        }
        {
            std::lock_guard l(state.mutex);
            if (state.cancelled) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi, h);
    return result;
}

HttpAnswer run(const std::shared_ptr<CallState>& state, const HttpCall& request) {
    HttpAnswer answer;
    Origin first;
    if (!originOf(request.url, &first) || !isWebScheme(first.scheme)) {
        answer.error = networkErrorText(-300); // an invalid URL
        return answer;
    }
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    qn::web::CurlHandle curl = qn::web::newCurlHandle();
    if (!multi || !curl) {
        answer.error = fmt::format("network error {}", static_cast<int>(CURLE_FAILED_INIT));
        return answer;
    }
    {
        std::lock_guard l(state->mutex);
        if (state->cancelled) return answer;
        state->multi = multi.get();
    }
    struct Release {
        CallState& state;
        ~Release() {
            std::lock_guard l(state.mutex);
            state.multi = nullptr;
        }
    } release{*state};

    const std::string userAgent = qn::web::httpUserAgent();
    std::string method = request.method;
    std::string url = request.url;
    std::string body = request.body;
    Origin current = first;
    bool leftOrigin = false;

    for (int hop = 0;; ++hop) {
        CURL* h = curl.get();
        curl_easy_reset(h);
        Transfer transfer{state, h, {}, false, false};
        qn::web::setCurlDefaults(h, url.c_str(), userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &state->certificateAsked);
        // The caller's deadline ends a request; this only bounds a thread
        // nobody waits for any more.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (static_cast<long>(request.timeoutSeconds) + 5) * 1000);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            // Every other method carries the body, an empty one too.
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        HeaderList lines;
        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            if (leftOrigin && !isPlainContentHeader(name)) continue;
            hasContentType |= qn::toLower(name) == "content-type";
            lines.add(name + ": " + value);
        }
        if (!request.contentType.empty()) {
            hasContentType = true;
            lines.add("Content-Type: " + request.contentType);
        }
        if (!hasContentType) lines.add("Content-Type:"); // none of libcurl's form type
        lines.add("Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines.list);

        const CURLcode code = perform(*state, multi.get(), h);
        if (code != CURLE_OK) {
            answer.clientCertificateRequested = state->certificateAsked && code != CURLE_ABORTED_BY_CALLBACK &&
                                                !transfer.tooLarge;
            answer.error = transfer.tooLarge                    ? "the answer is larger than 64 MB"
                           : answer.clientCertificateRequested ? networkErrorText(clientCertificateNeeded)
                                                               : failureText(h, code);
            return answer;
        }

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        Origin next;
        // A redirect we do not follow is the answer, as the server sent it.
        if (!redirect || !location || !originOf(location, &next) || !isWebScheme(next.scheme) ||
            (current.scheme == "https" && next.scheme != "https")) {
            answer.ok = true;
            answer.status = static_cast<int>(status);
            answer.body = std::move(transfer.body);
            return answer;
        }
        if (hop >= maxRedirects) {
            answer.error = networkErrorText(-310);
            return answer;
        }
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
        }
        leftOrigin |= !(next == first);
        current = next;
        url = location;
    }
}

} // namespace

HttpAnswer chromiumCall(const HttpCall& request, const HttpWait& wait) {
    qn::web::initCurl();
    auto state = std::make_shared<CallState>();
    std::future<HttpAnswer> future = state->promise.get_future();
    std::thread([state, request] {
        {
            std::lock_guard l(state->mutex);
            if (state->cancelled) return;
        }
        state->promise.set_value(run(state, request));
    }).detach();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    while (true) {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
        if (std::chrono::steady_clock::now() >= deadline || !wait(100)) break;
    }
    {
        std::lock_guard l(state->mutex);
        state->cancelled = true;
        if (state->multi) curl_multi_wakeup(state->multi);
    }
    HttpAnswer none;
    none.error = fmt::format("no answer within {} s", request.timeoutSeconds);
    return none;
}

} // namespace qn::channel
