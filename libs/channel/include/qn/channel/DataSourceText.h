#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qn::channel {

// Fetched bytes as UTF-8: a BOM picks UTF-8 or UTF-16, else UTF-8 when it is
// valid, else Windows-1252.
std::string decodeSourceText(std::span<const std::uint8_t> bytes);
// Why fetched content is unusable (empty, cut off, not JSON); empty when usable.
std::string parseSourceContent(std::string_view text, std::string_view format);
// A port line by the source's encoding setting.
std::string decodePortText(std::span<const std::uint8_t> bytes, std::string_view encoding);
void appendUtf8(std::string& out, std::uint32_t codePoint);
// Lead and follow bytes only; overlong forms and surrogates pass.
bool isValidUtf8(std::span<const std::uint8_t> bytes);
// Strict UTF-8: surrogates, overlong forms and cut sequences become U+FFFD
// (one per maximal bad part). Text a page's script can carry.
std::string wellFormedUtf8(std::string_view text);

// A text as a member name: each run of characters other than ASCII letters,
// digits, "_" and non-ASCII bytes becomes one "_", none leading or trailing.
std::string memberNameOf(std::string_view text);

} // namespace qn::channel
