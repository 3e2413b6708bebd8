#pragma once

#include <cstdio>
#include <string_view>

namespace qn {

// Writes and flushes; a failed write (a closed pipe, a full disk) only
// returns false: it never ends the program.
bool writeToConsole(std::FILE* stream, std::string_view text);

} // namespace qn
