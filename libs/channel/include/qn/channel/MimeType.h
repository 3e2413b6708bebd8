#pragma once

#include <string>

namespace qn::channel {

// The content type of a file name by the text after its last "."; compared
// case-sensitively (lower-case the name first for a case-blind type).
std::string mimeType(const std::string& name);

} // namespace qn::channel
