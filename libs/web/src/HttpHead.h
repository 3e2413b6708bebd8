#pragma once

// The request-head reader of the control server, kept apart from the
// sockets so that it can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qn::web::detail {

inline constexpr std::size_t kMaxHeadBytes = 65'536;
inline constexpr std::uint64_t kMaxBodyBytes = 16'777'216;

// How the head frames its body (RFC 9112, section 6). Anything but `ok`
// ends the connection after the answer: the body's end is not known.
enum class BodyFraming {
    ok,
    invalid,  // a Content-Length that is not plain decimal, two that differ, or one with Transfer-Encoding
    tooLarge, // plain decimal over kMaxBodyBytes
};

struct RequestHead {
    std::string method;
    std::string target;
    std::string version;
    std::string path;  // decoded, "+" kept
    std::string query; // raw
    std::map<std::string, std::string> headers;
    std::uint64_t contentLength = 0;
    BodyFraming framing = BodyFraming::ok;
    bool keepAlive = false;
};

// Offset of the first CR LF CR LF, searched from `from`; npos when missing.
std::size_t findHeadEnd(std::string_view buffer, std::size_t from = 0);

// The head without its closing blank line. Empty when the request line is
// unusable (the connection is then dropped without an answer).
std::optional<RequestHead> parseRequestHead(std::string_view head);

// Leading decimal digits; none, or too many for 64 bits, give 0. Lenient:
// the server frames bodies with the strict reading of parseRequestHead.
std::uint64_t parseContentLength(std::string_view value);

bool keepsAlive(std::string_view version, std::string_view connectionHeader);

} // namespace qn::web::detail
