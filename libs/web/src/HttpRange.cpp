#include "HttpRange.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace qn::web::detail {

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

HttpResponse applyByteRange(std::string_view rangeHeader, HttpResponse response) {
    if (response.status != 200) return response;
    response.headers.emplace_back("Accept-Ranges", "bytes");

    constexpr std::string_view unit = "bytes=";
    if (rangeHeader.size() <= 5 || !rangeHeader.starts_with(unit)) return response;
    if (rangeHeader.find(',') != std::string_view::npos) return response;
    const std::string_view spec = rangeHeader.substr(unit.size());
    const std::size_t dash = spec.find('-');
    if (spec.empty() || dash == std::string_view::npos) return response;
    const std::string_view firstPart = spec.substr(0, dash);
    const std::string_view lastPart = spec.substr(dash + 1);

    const std::uint64_t size = response.body.size();
    std::uint64_t start = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!firstPart.empty()) {
        auto first = digitsOnly(firstPart);
        if (!first) return response;
        start = *first;
        if (!lastPart.empty()) {
            auto end = digitsOnly(lastPart);
            if (!end) return response;
            last = std::min(last, *end);
        }
    } else {
        auto suffix = digitsOnly(lastPart);
        if (!suffix || *suffix == 0) return response;
        start = *suffix < size ? size - *suffix : 0;
    }

    if (start >= size || last < start) {
        HttpResponse refused = HttpResponse::error(416, "range not satisfiable");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return refused;
    }
    response.status = 206;
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, last, size));
    response.body.erase(static_cast<std::size_t>(last) + 1);
    response.body.erase(0, static_cast<std::size_t>(start));
    return response;
}

} // namespace qn::web::detail
