#include "qn/web/Json.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace qn::web {

namespace {

constexpr int maxDepth = 64;

void writeEscaped(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte); break;
        }
    }
    out.append(text.data() + runStart, text.size() - runStart);
    out.push_back('"');
}

void writeDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    // Shortest round-trip text; fixed or scientific, whichever is shorter.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void newline(std::string& out, int indent, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

void write(std::string& out, const Json& value, int indent, int depth) {
    switch (value.kind()) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += value.asBool(false) ? "true" : "false"; return;
    case Json::Kind::Integer: {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.asInt(0));
        out.append(buffer, result.ptr);
        return;
    }
    case Json::Kind::Double: writeDouble(out, value.asDouble(0.0)); return;
    case Json::Kind::String: writeEscaped(out, *value.stringPtr()); return;
    case Json::Kind::Array: {
        const auto& items = value.items();
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            if (indent >= 0) newline(out, indent, depth + 1);
            write(out, items[i], indent, depth + 1);
        }
        if (indent >= 0 && !items.empty()) newline(out, indent, depth);
        out.push_back(']');
        return;
    }
    case Json::Kind::Object: {
        const auto& members = value.members();
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i) out.push_back(',');
            if (indent >= 0) newline(out, indent, depth + 1);
            writeEscaped(out, members[i].first);
            out += indent >= 0 ? ": " : ":";
            write(out, members[i].second, indent, depth + 1);
        }
        if (indent >= 0 && !members.empty()) newline(out, indent, depth);
        out.push_back('}');
        return;
    }
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<Json> run(std::string* error) {
        Json value;
        if (readValue(value, 0)) {
            skipBlanks();
            if (pos_ == text_.size()) return value;
            fail("unexpected trailing characters");
        }
        if (error) *error = fmt::format("{} at offset {}", message_, pos_);
        return std::nullopt;
    }

private:
    bool fail(const char* message) {
        if (message_.empty()) message_ = message;
        return false;
    }

    void skipBlanks() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool startsWith(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }

    bool readValue(Json& out, int depth) {
        if (depth > maxDepth) return fail("nesting too deep");
        skipBlanks();
        if (pos_ >= text_.size()) return fail("unexpected end of input");
        const char c = text_[pos_];
        switch (c) {
        case '{': return readObject(out, depth);
        case '[': return readArray(out, depth);
        case '"': {
            std::string s;
            if (!readString(s)) return false;
            out = Json(std::move(s));
            return true;
        }
        default: break;
        }
        if (startsWith("true")) {
            pos_ += 4;
            out = Json(true);
            return true;
        }
        if (startsWith("false")) {
            pos_ += 5;
            out = Json(false);
            return true;
        }
        if (startsWith("null")) {
            pos_ += 4;
            out = Json();
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber(out);
        return fail("unexpected character");
    }

    bool readArray(Json& out, int depth) {
        ++pos_;
        Json::Array items;
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            out = Json(std::move(items));
            return true;
        }
        for (;;) {
            Json item;
            if (!readValue(item, depth + 1)) return false;
            items.push_back(std::move(item));
            skipBlanks();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                out = Json(std::move(items));
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    bool readObject(Json& out, int depth) {
        ++pos_;
        Json::Object members;
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            out = Json(std::move(members));
            return true;
        }
        for (;;) {
            skipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected key");
            std::string key;
            if (!readString(key)) return false;
            skipBlanks();
            if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            Json value;
            if (!readValue(value, depth + 1)) return false;
            members.emplace_back(std::move(key), std::move(value));
            skipBlanks();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                out = Json(std::move(members));
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits at `at`, or -1.
    int hex4(std::size_t at) const {
        if (at + 4 > text_.size()) return -1;
        int value = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int h = hexValue(text_[at + i]);
            if (h < 0) return -1;
            value = value * 16 + h;
        }
        return value;
    }

    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool readString(std::string& out) {
        ++pos_;
        for (;;) {
            // Copy a run of plain bytes in one go.
            std::size_t run = pos_;
            while (run < text_.size()) {
                const auto b = static_cast<unsigned char>(text_[run]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++run;
            }
            out.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= text_.size()) return fail("unterminated string");
            const auto b = static_cast<unsigned char>(text_[pos_]);
            if (b == '"') {
                ++pos_;
                return true;
            }
            if (b < 0x20) {
                ++pos_;
                return fail("control character in string");
            }
            ++pos_; // backslash
            if (pos_ >= text_.size()) return fail("unterminated string");
            const char letter = text_[pos_++];
            switch (letter) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\x08'); break;
            case 'f': out.push_back('\x0C'); break;
            case 'n': out.push_back('\x0A'); break;
            case 'r': out.push_back('\x0D'); break;
            case 't': out.push_back('\x09'); break;
            case 'u': {
                const int unit = hex4(pos_);
                if (unit < 0) return fail("invalid \\u escape");
                pos_ += 4;
                if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                    text_[pos_ + 1] == 'u') {
                    const int low = hex4(pos_ + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        pos_ += 6;
                        appendUtf8(out, 0x10000u + (static_cast<std::uint32_t>(unit) - 0xD800u) * 0x400u +
                                            (static_cast<std::uint32_t>(low) - 0xDC00u));
                        break;
                    }
                }
                appendUtf8(out, static_cast<std::uint32_t>(unit));
                break;
            }
            default: return fail("invalid escape");
            }
        }
    }

    static bool isNumberByte(char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    }

    bool readNumber(Json& out) {
        const std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        const std::size_t runStart = pos_;
        bool digitsOnly = true;
        while (pos_ < text_.size() && isNumberByte(text_[pos_])) {
            if (text_[pos_] < '0' || text_[pos_] > '9') digitsOnly = false;
            ++pos_;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (digitsOnly && pos_ > runStart) {
            std::int64_t integer = 0;
            const auto r = std::from_chars(first, last, integer);
            if (r.ec == std::errc{} && r.ptr == last) {
                out = Json(integer);
                return true;
            }
        }
        double number = 0;
        const auto r = std::from_chars(first, last, number, std::chars_format::general);
        if (r.ec != std::errc{} || r.ptr != last) return fail("invalid number");
        out = Json(number);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string message_;
};

} // namespace

std::string Json::dump(int indent) const {
    std::string out;
    write(out, *this, indent, 0);
    return out;
}

std::optional<Json> Json::parse(std::string_view text, std::string* error) {
    return Reader(text).run(error);
}

} // namespace qn::web
