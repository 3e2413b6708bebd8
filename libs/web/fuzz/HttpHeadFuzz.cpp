// Feeds arbitrary bytes to the request-head reader the way a connection
// does (find the blank line, parse what is before it), then hands the range
// header it found to the byte-range step over a body sized by the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "HttpHead.h"
#include "HttpRange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = qn::web::detail::findHeadEnd(input);
    const std::string_view head = end == std::string_view::npos ? input : input.substr(0, end);
    auto parsed = qn::web::detail::parseRequestHead(head);
    if (!parsed) return 0;

    if (parsed->method.find(' ') != std::string::npos) std::abort();
    if (parsed->version.find(' ') != std::string::npos) std::abort();
    if (parsed->query.size() > parsed->target.size()) std::abort();
    for (const auto& [name, value] : parsed->headers) {
        for (char c : name)
            if (c >= 'A' && c <= 'Z') std::abort();
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == '\r')) std::abort();
    }
    if (parsed->version == "HTTP/1.1" && !parsed->headers.contains("connection") && !parsed->keepAlive) std::abort();
    // A body is framed only by one plain decimal length within the limit.
    using qn::web::detail::BodyFraming;
    if (parsed->framing == BodyFraming::ok) {
        if (parsed->contentLength > qn::web::detail::kMaxBodyBytes) std::abort();
        if (parsed->contentLength > 0 && parsed->headers.contains("transfer-encoding")) std::abort();
        auto length = parsed->headers.find("content-length");
        if (length != parsed->headers.end()) {
            if (length->second.empty() || length->second.find_first_not_of("0123456789") != std::string::npos)
                std::abort();
        } else if (parsed->contentLength != 0) {
            std::abort();
        }
    } else if (parsed->framing == BodyFraming::tooLarge) {
        if (parsed->contentLength <= qn::web::detail::kMaxBodyBytes) std::abort();
    } else if (parsed->contentLength != 0) {
        std::abort();
    }

    auto range = parsed->headers.find("range");
    const std::string rangeHeader = range == parsed->headers.end() ? std::string() : range->second;
    qn::web::HttpResponse response;
    response.body.assign(size % 301, 'x');
    const std::size_t bodySize = response.body.size();
    qn::web::HttpResponse answer = qn::web::detail::applyByteRange(rangeHeader, std::move(response));
    if (answer.status == 206) {
        if (answer.body.empty() || answer.body.size() > bodySize) std::abort();
    } else if (answer.status == 200) {
        if (answer.body.size() != bodySize) std::abort();
    } else if (answer.status != 416) {
        std::abort();
    }
    return 0;
}
