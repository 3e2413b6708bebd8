/*
 * Turns bytes from data sources into UTF-8 text and checks whether that text is usable JSON or
 * XML. Decoding picks an encoding from a byte order mark, a given name or the bytes themselves,
 * with Windows-1252 as the last resort since it can map any byte. Separate helpers repair
 * malformed UTF-8 and reduce free text to member names. The functions share no mutable state.
 */
#include "qn/channel/DataSourceText.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qn/web/Json.h"

namespace qn::channel {
namespace {

// 0x80..0x9F; the five holes keep their own value.
constexpr std::array<std::uint16_t, 32> windows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only 0x80 to 0x9F differ from Latin-1, so other bytes are their own code point. Byte 0x80 reads
// entry 0 and gives 0x20AC, the euro sign.
std::string windows1252(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const auto b : bytes) appendUtf8(out, b >= 0x80 && b < 0xA0 ? windows1252High[b - 0x80] : b);
    return out;
}

std::string utf16(std::span<const std::uint8_t> bytes, bool littleEndian) {
    std::string out;
    out.reserve(bytes.size());
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        return littleEndian ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1];
    };
    std::size_t i = 0;
    // Needs two bytes per round, so an odd byte at the end is dropped.
    while (i + 1 < bytes.size()) {
        const std::uint32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
            const std::uint32_t low = unit(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 2;
                // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600. The low unit is consumed only when it fits; otherwise the next round
                // reads it on its own.
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        appendUtf8(out, u);
    }
    return out;
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns an empty string when the text looks complete, else the reason. It is a cheap test for
// cut-off input, not a parser: it skips the prolog, takes the first element's name and looks for
// its closing tag. "<a><b/>" has no "</a", so it is reported as ending before </a>.
std::string xmlReason(std::string_view text) {
    constexpr std::string_view noElement = "no XML element in it";
    std::size_t pos = 0;
    while (pos < text.size() && blank(text[pos])) ++pos;
    while (true) {
        const auto lt = text.find('<', pos);
        if (lt == std::string_view::npos || lt + 1 >= text.size()) return std::string(noElement);
        std::size_t end = std::string_view::npos;
        if (text[lt + 1] == '?') {
            end = text.find('>', lt);
            if (end == std::string_view::npos) return std::string(noElement);
            pos = end + 1;
            continue;
        }
        // Must come before the general "<!" case: a comment may contain '>' and ends only at
        // "-->".
        if (text.substr(lt, 4) == "<!--") {
            end = text.find("-->", lt + 4);
            if (end == std::string_view::npos) return std::string(noElement);
            pos = end + 3;
            continue;
        }
        if (text[lt + 1] == '!') {
            end = text.find('>', lt);
            if (end == std::string_view::npos) return std::string(noElement);
            pos = end + 1;
            continue;
        }
        const auto nameEnd = std::min(text.find_first_of(" \t\r\n/>", lt + 1), text.size());
        const std::string_view name = text.substr(lt + 1, nameEnd - lt - 1);
        const std::string closing = fmt::format("</{}", name);
        if (const auto close = text.find(closing); close != std::string_view::npos &&
                                                   text.find('>', close + closing.size()) != std::string_view::npos)
            return {};
        // A self-closing first element has no closing tag. It counts as complete only if no other
        // '<' follows, as in "<a/>".
        if (const auto gt = text.find('>', lt);
            gt != std::string_view::npos && text[gt - 1] == '/' && text.find('<', gt) == std::string_view::npos)
            return {};
        return fmt::format("the XML ends before </{}> (cut off?)", name);
    }
}

} // namespace

// Picks one to four bytes by the size of the code point. 0x20AC takes the three-byte form: E2 82
// AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = bytes[i];
        std::size_t length = 0;
        if (lead < 0x80) length = 1;
        else if ((lead & 0xE0) == 0xC0) length = 2;
        else if ((lead & 0xF0) == 0xE0) length = 3;
        else if ((lead & 0xF8) == 0xF0) length = 4;
        else return false;
        // A sequence cut off by the end of the input makes the whole input invalid; this also
        // keeps the loop below in bounds.
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

namespace {

// Length of the well-formed sequence at `i`, or 0 (then `bad` is how many
// bytes form the maximal bad part).
std::size_t sequenceAt(std::string_view t, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<std::uint8_t>(t[i]);
    if (b < 0x80) return 1;
    std::size_t need = 0;
    // Bounds for the next continuation byte. Some lead bytes narrow them for the first one: E0 and
    // F0 to rule out overlong forms, ED to rule out surrogates, F4 to stay within U+10FFFF.
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const auto c = j < t.size() ? static_cast<std::uint8_t>(t[j]) : 0;
        if (j >= t.size() || c < lower || c > upper) {
            // Counts the lead and the continuation bytes that did fit, not the offending one. For
            // E2 82 followed by 'z', bad is 2 and 'z' is read afresh.
            bad = j - i;
            return 0;
        }
        // The narrowed range holds for the second byte only.
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

} // namespace

// Replaces each maximal bad part with one U+FFFD. The first loop only looks for a fault, so
// well-formed text is copied unchanged; otherwise the good prefix is kept and repair starts at the
// fault.
std::string wellFormedUtf8(std::string_view text) {
    std::size_t i = 0, bad = 0;
    while (i < text.size()) {
        const auto n = sequenceAt(text, i, bad);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return std::string(text);
    std::string out(text.substr(0, i));
    out.reserve(text.size() + 8);
    while (i < text.size()) {
        const auto n = sequenceAt(text, i, bad);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

// Marks are tested first and removed from the result. Without one, the UTF-8 test must precede
// Windows-1252, which accepts everything and would garble multi-byte characters.
std::string decodeSourceText(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return std::string(asText(bytes.subspan(3)));
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return utf16(bytes.subspan(2), true);
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return utf16(bytes.subspan(2), false);
    if (isValidUtf8(bytes)) return std::string(asText(bytes));
    return windows1252(bytes);
}

std::string decodePortText(std::span<const std::uint8_t> bytes, std::string_view encoding) {
    std::string name(encoding);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string out;
    out.reserve(bytes.size());
    if (name == "ascii") {
        for (const auto b : bytes) out.push_back(b >= 0x80 ? '?' : static_cast<char>(b));
        return out;
    }
    // Here 0x80 to 0x9F stay control characters, unlike under "windows-1252", where the table
    // applies.
    if (name == "latin1" || name == "iso-8859-1") {
        for (const auto b : bytes) appendUtf8(out, b);
        return out;
    }
    if (name == "default" || name == "windows-1252") return windows1252(bytes);
    // Any other name, including an empty one, ends up here: UTF-8 if the bytes pass, else
    // Windows-1252.
    if (isValidUtf8(bytes)) return std::string(asText(bytes));
    return windows1252(bytes);
}

// An empty result means the content is acceptable; otherwise it is the reason. Any format other
// than "json" is checked as XML.
std::string parseSourceContent(std::string_view text, std::string_view format) {
    if (std::all_of(text.begin(), text.end(), blank)) return "it is empty";
    if (format == "json") {
        std::string error;
        if (qn::web::Json::parse(text, &error)) return {};
        return fmt::format("invalid JSON ({})", error);
    }
    return xmlReason(text);
}

// Keeps ASCII letters, digits, underscores and all non-ASCII bytes, so UTF-8 characters survive
// whole. Each run of other characters becomes one underscore, with none added at the start and
// trailing ones removed: "Lap time (s)" gives "Lap_time_s". The result is empty if nothing was
// kept.
std::string memberNameOf(std::string_view text) {
    std::string name;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c >= 128;
        if (keep)
            name += ch;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

} // namespace qn::channel
