#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumoranative {

// UTF-16 is only spoken at the edges that need it (peers that exchange
// UTF-16 text); inside the program every text is UTF-8 in std::string.

// Converts up to the terminating zero; invalid sequences (lone surrogates)
// become U+FFFD. Null or empty input gives an empty text.
std::string utf8FromWide(const char16_t* text);

// Converts up to the first zero byte; invalid UTF-8 sequences become U+FFFD.
std::u16string wideFromUtf8(std::string_view text);

// A path from UTF-8 text, whatever the process locale is.
std::filesystem::path utf8Path(std::string_view text);

// The path as UTF-8 text.
std::string pathUtf8(const std::filesystem::path& path);

} // namespace lumoranative
