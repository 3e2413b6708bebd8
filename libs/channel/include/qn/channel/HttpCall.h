#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::channel {

// One request of a data source (a plain value).
struct HttpCall {
    std::string method = "GET"; // sent as given; "GET" and "HEAD" compared exactly
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType; // sent as "Content-Type" when not empty
    int timeoutSeconds = 30;
};

struct HttpAnswer {
    bool ok = false; // an HTTP answer arrived, whatever its status
    int status = 0;
    std::string body;
    std::string error; // why, when not ok
    bool clientCertificateRequested = false;
};

// Waits up to the given milliseconds; false once the caller is stopping.
using HttpWait = std::function<bool(std::int64_t ms)>;

// Blocks until the answer, the request's time-out or the caller's stop
// (noticed within about 100 ms). Never on a thread a request needs.
HttpAnswer httpCall(const HttpCall& request, const HttpWait& wait);
// The usual path: libcurl on a request thread of its own, up to 64 MiB.
HttpAnswer chromiumCall(const HttpCall& request, const HttpWait& wait);
// For hosts that ask for a client certificate: the blocking client of
// qn::web on a detached thread.
HttpAnswer systemHttpsCall(const HttpCall& request, const HttpWait& wait);

std::string networkErrorText(int code);
// Lower case, port and user-info kept; empty without "://".
std::string urlHost(std::string_view url);
// Percent-encoding of a URL component (RFC 3986 unreserved bytes kept).
std::string urlEncode(std::string_view text);

} // namespace qn::channel
