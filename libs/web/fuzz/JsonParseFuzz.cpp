// Parses arbitrary bytes; whatever parses must write and read back equal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qn/web/Json.h"

namespace {

// Searches the whole tree, since one infinity or NaN deep inside is enough. JSON has no notation
// for these, so such a value cannot be expected to survive writing and reading.
bool hasNonFinite(const qn::web::Json& v) {
    if (v.isDouble()) return !std::isfinite(v.asDouble(0));
    for (const auto& item : v.items())
        if (hasNonFinite(item)) return true;
    for (const auto& member : v.members())
        if (hasNonFinite(member.second)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = qn::web::Json::parse(text, &error);
    if (!value) {
        // Each rejected input must come with an error that names the position.
        if (error.find(" at offset ") == std::string::npos) std::abort();
        return 0;
    }
    if (hasNonFinite(*value)) return 0;
    for (int indent : {-1, 2}) {
        const std::string written = value->dump(indent);
        auto again = qn::web::Json::parse(written);
        if (!again) std::abort();
        // Whole doubles (and -0) come back as integers once; after that the
        // text is stable.
        const std::string second = again->dump(indent);
        auto third = qn::web::Json::parse(second);
        if (!third || third->dump(indent) != second) std::abort();
        // Size and kind must survive the first round trip, except that a double such as 1.0 may
        // return as the integer 1.
        if (again->size() != value->size() || again->kind() != value->kind()) {
            if (!(value->isDouble() && again->isInteger())) std::abort();
        }
    }
    return 0;
}
