#pragma once

#include <string>
#include <string_view>

namespace qn {

// ASCII letters only; every other byte, UTF-8 included, stays as it is.
std::string toLower(std::string text);

// The text with each byte sequence that is not UTF-8 replaced by U+FFFD:
// stray and truncated sequences, overlong forms, code points past U+10FFFF,
// and the three-byte form of a surrogate (one U+FFFD for each).
std::string validUtf8(std::string_view text);

namespace web {
class Json;
}

// Every string and every key inside `value` made valid UTF-8 as validUtf8
// does; for values taken from a request before they are stored, so that
// every answer and file written from them is valid JSON.
void makeValidUtf8(web::Json& value);

} // namespace qn
