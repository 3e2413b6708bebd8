#pragma once

#include <cstdint>

namespace lumoranative {

// One file of a table of embedded web files. `data` is followed by one zero
// byte that `size` does not count. A table is sorted by path (byte order)
// and ends with a record whose path is null.
struct EmbeddedFile {
    const char* path; // UTF-8, beginning with "/"
    const unsigned char* data;
    std::uint64_t size;
};

// The control server's table, generated at build time from the web folder.
const EmbeddedFile* webAssetTable();

} // namespace lumoranative
