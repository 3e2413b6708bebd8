#include "qn/web/Text.h"

#include "qn/web/Json.h"

namespace qn {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool within(char c, unsigned char low, unsigned char high) {
    const auto b = static_cast<unsigned char>(c);
    return b >= low && b <= high;
}

// The length of the valid sequence at `i`, or 0 with `bad` set to the
// number of bytes that one U+FFFD replaces.
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t& bad) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    bad = 1;
    if (length == 0) return 0;
    // A surrogate (as the JSON reader writes a lone \ud800) is one code
    // point gone bad, not three.
    if (lead == 0xED && i + 2 < text.size() && within(text[i + 1], 0xA0, 0xBF) && within(text[i + 2], 0x80, 0xBF)) {
        bad = 3;
        return 0;
    }
    if (i + 1 >= text.size() || !within(text[i + 1], low, high)) return 0;
    std::size_t k = 2;
    while (k < length && i + k < text.size() && within(text[i + k], 0x80, 0xBF)) ++k;
    if (k == length) return length;
    bad = k;
    return 0;
}

} // namespace

std::string toLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        if (const std::size_t length = sequenceAt(text, i, bad)) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

namespace {

bool isValid(std::string_view text) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceAt(text, i, bad);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

} // namespace

void makeValidUtf8(web::Json& value) {
    if (const std::string* text = value.stringPtr()) {
        if (!isValid(*text)) value = web::Json(validUtf8(*text));
    } else if (web::Json::Array* items = value.arrayPtr()) {
        for (web::Json& item : *items) makeValidUtf8(item);
    } else if (web::Json::Object* members = value.objectPtr()) {
        for (auto& [key, member] : *members) {
            if (!isValid(key)) key = validUtf8(key);
            makeValidUtf8(member);
        }
    }
}

} // namespace qn
