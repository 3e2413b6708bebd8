#pragma once

#include <string>

namespace qn {

// ASCII letters only; every other byte, UTF-8 included, stays as it is.
std::string toLower(std::string text);

} // namespace qn
