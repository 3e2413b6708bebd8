#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::web {

// The one byte range a Range header asks of a body of `size` bytes.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive, cut to the body
    bool openEnded = false;  // "bytes=N-"
    bool satisfiable = true; // else the answer is 416 "bytes */size"
};

// None when the header asks for no single range the server serves (other
// units, several ranges, malformed numbers): the whole body is the answer.
std::optional<ByteRange> parseByteRange(std::string_view header, std::uint64_t size);

} // namespace qn::web
