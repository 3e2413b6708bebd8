#include "HttpRange.h"

#include "qn/web/HttpRange.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace qn::web {

namespace {

std::optional<std::uint64_t> digitsOnly(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::optional<ByteRange> parseByteRange(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (header.size() <= 5 || !header.starts_with(unit)) return std::nullopt;
    if (header.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view spec = header.substr(unit.size());
    const std::size_t dash = spec.find('-');
    if (spec.empty() || dash == std::string_view::npos) return std::nullopt;
    const std::string_view firstPart = spec.substr(0, dash);
    const std::string_view lastPart = spec.substr(dash + 1);

    ByteRange range;
    range.last = size == 0 ? 0 : size - 1;
    if (!firstPart.empty()) {
        const auto first = digitsOnly(firstPart);
        if (!first) return std::nullopt;
        range.first = *first;
        if (!lastPart.empty()) {
            const auto end = digitsOnly(lastPart);
            if (!end) return std::nullopt;
            range.last = std::min(range.last, *end);
        } else {
            range.openEnded = true;
        }
    } else {
        const auto suffix = digitsOnly(lastPart);
        if (!suffix || *suffix == 0) return std::nullopt;
        range.first = *suffix < size ? size - *suffix : 0;
    }
    range.satisfiable = range.first < size && range.last >= range.first;
    return range;
}

namespace detail {

HttpResponse applyByteRange(std::string_view rangeHeader, HttpResponse response) {
    if (response.status != 200) return response;
    response.headers.emplace_back("Accept-Ranges", "bytes");
    const std::uint64_t size = response.body.size();
    const auto range = parseByteRange(rangeHeader, size);
    if (!range) return response;
    if (!range->satisfiable) {
        HttpResponse refused = HttpResponse::error(416, "range not satisfiable");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return refused;
    }
    response.status = 206;
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    response.body.erase(static_cast<std::size_t>(range->last) + 1);
    response.body.erase(0, static_cast<std::size_t>(range->first));
    return response;
}

} // namespace detail

} // namespace qn::web
