/*
 * Converts output settings between JSON and OutputConfig, with small text helpers beside it. What
 * depends on the output type is looked up in its OutputFamily, whose flags and optional read and
 * write hooks decide which keys are handled, so both directions must agree on them.
 */
#include <qn/channel/OutputConfig.h>

#include <qn/channel/OutputFamily.h>

#include "JsonRead.h"

namespace qn::channel {

using web::Json;
using namespace detail;

namespace {

// "ndi, decklink, audio, window or record"
std::string typeList() {
    const auto& families = outputFamilies();
    std::string list;
    for (std::size_t i = 0; i < families.size(); ++i) {
        // The separator goes before an entry, and " or " before the last: two families give "a or
        // b", one gives just its name.
        if (i > 0) list += i + 1 == families.size() ? " or " : ", ";
        list += families[i]->type;
    }
    return list;
}

} // namespace

bool OutputConfig::supportsInterlace() const {
    const OutputFamily* family = findOutputFamily(type);
    return family && family->interlace;
}

// Reads body over a copy of base, so a failure returns none with the reason in error and leaves
// base as it was. The picture is checked before the type, so a body wrong in both reports the
// picture.
std::optional<OutputConfig> parseOutputConfig(const Json& body, const OutputConfig& base, std::string& error) {
    if (!body.isObject()) {
        error = "output must be an object";
        return std::nullopt;
    }
    OutputConfig out = base;
    readText(body, "id", out.id);
    readText(body, "type", out.type);
    readBool(body, "enabled", out.enabled);
    readText(body, "picture", out.picture);
    if (out.picture != "program" && out.picture != "preview") {
        error = "output picture must be 'program' or 'preview'";
        return std::nullopt;
    }
    const OutputFamily* family = findOutputFamily(out.type);
    // A family without interlace ignores these keys, and the values from base stay.
    if (family && family->interlace) {
        readBool(body, "interlaced", out.interlaced);
        readClamped(body, "flickerFilter", out.flickerFilter, 0.0, 0.33);
    }
    if (!family) {
        error = "unknown output type '" + out.type + "' (expected " + typeList() + ")";
        return std::nullopt;
    }
    // The family's own keys come last, when the common fields and the type are already settled in
    // out.
    if (family->read && !family->read(body, out, error)) return std::nullopt;
    return out;
}

Json outputConfigToJson(const OutputConfig& output) {
    Json json{{"id", output.id}, {"type", output.type}, {"enabled", output.enabled}};
    const OutputFamily* family = findOutputFamily(output.type);
    // An unregistered type keeps its picture: only a family can say it has none.
    if (!family || family->picture) json["picture"] = output.picture;
    if (family && family->interlace) {
        json["interlaced"] = output.interlaced;
        json["flickerFilter"] = output.flickerFilter;
    }
    if (family && family->write) family->write(output, json);
    return json;
}

std::string keyingName(KeyingMode mode) {
    switch (mode) {
    case KeyingMode::Internal: return "internal";
    case KeyingMode::External: return "external";
    default: return "none";
    }
}

// Cuts blanks at both ends, then one pair of matching quotes. Blanks inside the quotes stay, and a
// lone quote mark is kept because a pair needs two characters.
std::string trimSpaces(std::string text) {
    constexpr const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    text = text.substr(first, last - first + 1);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    return text;
}

} // namespace qn::channel
