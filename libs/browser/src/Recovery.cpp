#include "Recovery.h"

#include <algorithm>
#include <utility>

namespace qn::browser {

std::int64_t crashDelayMs(int crashes) { return std::min<std::int64_t>(std::int64_t(crashes) * 2000, 30000); }

bool isIntegrityFailure(std::string_view text) {
    // The first is what fetch() and module scripts report, the second what
    // script and style elements report.
    return text.find("SRI's integrity checks failed") != std::string_view::npos ||
           text.find("Failed to find a valid digest in the 'integrity' attribute") != std::string_view::npos;
}

std::optional<IntegrityBackoff::Retry> IntegrityBackoff::onFailure(std::int64_t nowNs) {
    if (pending_) {
        return std::nullopt;
    }
    constexpr std::int64_t windowNs = 300LL * 1'000'000'000;
    if (!anyFailure_ || nowNs - lastFailureNs_ > windowNs) {
        attempts_ = 0;
    }
    anyFailure_ = true;
    lastFailureNs_ = nowNs;
    int n = attempts_;
    attempts_ = n + 1;
    pending_ = true;
    std::int64_t delay = std::min<std::int64_t>(2000LL << std::min(n, 5), 60000);
    return Retry{delay, n + 1};
}

std::optional<EngineRestarts::Restart> EngineRestarts::onEngineEnded(std::int64_t nowNs) {
    while (count_ > 0 && nowNs - times_[0] > windowNs) {
        std::copy(times_ + 1, times_ + count_, times_);
        --count_;
    }
    if (count_ == maxRestarts) {
        return std::nullopt;
    }
    times_[count_++] = nowNs;
    return Restart{crashDelayMs(count_), count_};
}

int netErrorCode(std::string_view text) {
    if (text.rfind("net::", 0) == 0) {
        text.remove_prefix(5);
    }
    static const std::pair<std::string_view, int> codes[] = {
        {"ERR_IO_PENDING", -1},
        {"ERR_FAILED", -2},
        {"ERR_ABORTED", -3},
        {"ERR_INVALID_ARGUMENT", -4},
        {"ERR_INVALID_HANDLE", -5},
        {"ERR_FILE_NOT_FOUND", -6},
        {"ERR_TIMED_OUT", -7},
        {"ERR_FILE_TOO_BIG", -8},
        {"ERR_UNEXPECTED", -9},
        {"ERR_ACCESS_DENIED", -10},
        {"ERR_NOT_IMPLEMENTED", -11},
        {"ERR_INSUFFICIENT_RESOURCES", -12},
        {"ERR_OUT_OF_MEMORY", -13},
        {"ERR_BLOCKED_BY_CLIENT", -20},
        {"ERR_NETWORK_CHANGED", -21},
        {"ERR_BLOCKED_BY_ADMINISTRATOR", -22},
        {"ERR_BLOCKED_BY_RESPONSE", -27},
        {"ERR_CONNECTION_CLOSED", -100},
        {"ERR_CONNECTION_RESET", -101},
        {"ERR_CONNECTION_REFUSED", -102},
        {"ERR_CONNECTION_ABORTED", -103},
        {"ERR_CONNECTION_FAILED", -104},
        {"ERR_NAME_NOT_RESOLVED", -105},
        {"ERR_INTERNET_DISCONNECTED", -106},
        {"ERR_SSL_PROTOCOL_ERROR", -107},
        {"ERR_ADDRESS_INVALID", -108},
        {"ERR_ADDRESS_UNREACHABLE", -109},
        {"ERR_CONNECTION_TIMED_OUT", -118},
        {"ERR_NAME_RESOLUTION_FAILED", -137},
        {"ERR_NETWORK_ACCESS_DENIED", -138},
        {"ERR_CERT_COMMON_NAME_INVALID", -200},
        {"ERR_CERT_DATE_INVALID", -201},
        {"ERR_CERT_AUTHORITY_INVALID", -202},
        {"ERR_INVALID_URL", -300},
        {"ERR_DISALLOWED_URL_SCHEME", -301},
        {"ERR_UNKNOWN_URL_SCHEME", -302},
        {"ERR_TOO_MANY_REDIRECTS", -310},
        {"ERR_UNSAFE_REDIRECT", -311},
        {"ERR_UNSAFE_PORT", -312},
        {"ERR_INVALID_RESPONSE", -320},
        {"ERR_EMPTY_RESPONSE", -324},
        {"ERR_RESPONSE_HEADERS_TOO_BIG", -325},
        {"ERR_CONTENT_LENGTH_MISMATCH", -354},
        {"ERR_INCOMPLETE_CHUNKED_ENCODING", -355},
        {"ERR_INVALID_HTTP_RESPONSE", -370},
        {"ERR_HTTP2_PROTOCOL_ERROR", -337},
        {"ERR_CACHE_MISS", -400},
        {"ERR_INVALID_AUTH_CREDENTIALS", -338},
    };
    for (const auto& [name, code] : codes) {
        if (name == text) {
            return code;
        }
    }
    return -2;
}

int terminationStatusCode(std::string_view status) {
    static const std::pair<std::string_view, int> codes[] = {
        {"abnormal", 0},     {"killed", 1},        {"crashed", 2},           {"oom", 3},
        {"launch failed", 4}, {"integrity failure", 5}, {"failed to launch", 4},
    };
    for (const auto& [name, code] : codes) {
        if (name == status) {
            return code;
        }
    }
    return 0;
}

} // namespace qn::browser
