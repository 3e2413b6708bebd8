#include "HttpHead.h"

#include "qn/web/HttpMessage.h"
#include "qn/web/Text.h"

namespace qn::web::detail {

namespace {

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(0, last + 1);
}

// Plain decimal digits only; values over the limit saturate one above it,
// so that they compare and are refused as too large.
std::optional<std::uint64_t> strictLength(std::string_view value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : value) {
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
        if (length > kMaxBodyBytes) return kMaxBodyBytes + 1;
    }
    return length;
}

} // namespace

std::size_t findHeadEnd(std::string_view buffer, std::size_t from) {
    if (buffer.size() <= 3) return std::string_view::npos;
    return buffer.find("\r\n\r\n", from);
}

std::uint64_t parseContentLength(std::string_view value) {
    std::uint64_t length = 0;
    std::size_t i = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(value[i] - '0');
        if (length > (UINT64_MAX - digit) / 10) return 0;
        length = length * 10 + digit;
    }
    return length;
}

bool keepsAlive(std::string_view version, std::string_view connectionHeader) {
    const std::string connection = toLower(std::string(connectionHeader));
    if (version == "HTTP/1.1") return connection != "close";
    return connection == "keep-alive";
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t firstBlank = line.find(' ');
    const std::size_t lastBlank = line.rfind(' ');
    if (line.empty() || firstBlank == std::string_view::npos || firstBlank == lastBlank) return std::nullopt;

    RequestHead out;
    out.method = std::string(line.substr(0, firstBlank));
    out.target = std::string(line.substr(firstBlank + 1, lastBlank - firstBlank - 1));
    out.version = std::string(line.substr(lastBlank + 1));
    const std::size_t question = out.target.find('?');
    out.path = percentDecode(std::string_view(out.target).substr(0, question), false);
    if (question != std::string::npos) out.query = out.target.substr(question + 1);

    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    std::optional<std::uint64_t> length;
    bool lengthSeen = false;
    bool transferEncoding = false;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view headerLine = head.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = headerLine.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = toLower(std::string(trimmed(headerLine.substr(0, colon))));
        const std::string_view value = trimmed(headerLine.substr(colon + 1));
        if (name == "content-length") {
            const std::optional<std::uint64_t> parsed = strictLength(value);
            if (!parsed || (lengthSeen && parsed != length)) out.framing = BodyFraming::invalid;
            length = parsed;
            lengthSeen = true;
        } else if (name == "transfer-encoding") {
            transferEncoding = true;
        }
        out.headers[std::move(name)] = std::string(value);
    }

    if (lengthSeen && transferEncoding) out.framing = BodyFraming::invalid;
    if (out.framing == BodyFraming::ok && length) {
        out.contentLength = *length;
        if (*length > kMaxBodyBytes) out.framing = BodyFraming::tooLarge;
    }
    auto connection = out.headers.find("connection");
    out.keepAlive = keepsAlive(out.version, connection == out.headers.end() ? std::string_view() : connection->second);
    return out;
}

} // namespace qn::web::detail
