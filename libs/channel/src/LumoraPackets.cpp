#include "qn/channel/LumoraPackets.h"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

#include "qn/web/Json.h"

namespace qn::channel {

std::string packetTypeName(std::string_view shortName) {
    return fmt::format("Tessel.Packets.{}, Tessel.Packets", shortName);
}

std::string packetTimestamp(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
    const auto milliseconds = static_cast<int>(ms - seconds * 1000);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const long offset = local.tm_gmtoff / 60;
    const long size = std::labs(offset);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds, offset < 0 ? '-' : '+',
                       size / 60, size % 60);
}

std::string packetType(std::string_view packet) {
    const std::string_view head = packet.substr(0, 256);
    const auto key = head.find("\"$type\"");
    if (key == std::string_view::npos) return {};
    const auto colon = head.find(':', key + 7);
    if (colon == std::string_view::npos) return {};
    const auto quote = head.find('"', colon + 1);
    if (quote == std::string_view::npos) return {};
    const auto start = quote + 1;
    const auto end = head.find_first_of(",\"", start);
    if (end == std::string_view::npos) return {};
    const std::string_view value = head.substr(start, end - start);
    const auto dot = value.rfind('.');
    return std::string(dot == std::string_view::npos ? value : value.substr(dot + 1));
}

namespace {

// Longer than 120 characters: the first 117 and "...". Characters, not
// bytes, so a cut never splits a UTF-8 sequence.
std::string cutText(std::string text) {
    std::size_t characters = 0, cut = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue; // continuation byte
        if (characters == 117) cut = i;
        if (++characters > 120) return text.substr(0, cut) + "...";
    }
    return text;
}

std::string memberText(const qn::web::Json& packet, std::string_view key) {
    const auto& v = packet.get(key);
    std::string text;
    if (v.isString())
        text = *v.stringPtr();
    else if (!v.isNull())
        text = v.dump();
    return cutText(std::move(text));
}

} // namespace

std::string packetSummary(std::string_view packet) {
    const std::string type = packetType(packet);
    std::string out = type.empty() ? "(no $type)" : type;
    const auto parsed = qn::web::Json::parse(packet);
    const qn::web::Json p = parsed && parsed->isObject() ? *parsed : qn::web::Json::object();
    const auto append = [&](std::string_view before, std::string_view key, std::string_view after = {}) {
        const std::string text = memberText(p, key);
        if (text.empty()) return false;
        out.append(before).append(text).append(after);
        return true;
    };
    append(" ", "LayoutName");
    append(".", "ElementName");
    if (append(".", "PropertyName")) out += " = " + memberText(p, "Value");
    append(".", "MethodName", "()");
    append(" ", "StoryboardName");
    append(" (", "Filename", ")");
    return out;
}

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out += "=";
    }
    return out;
}

} // namespace qn::channel
