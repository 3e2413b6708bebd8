#pragma once

// Merge-style reads: the current value is the accessor's default, so a missing
// member or one of another kind keeps it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <qn/web/Json.h>

namespace qn::channel::detail {

inline void readText(const web::Json& object, std::string_view key, std::string& value) {
    value = object.getString(key, value);
}

inline void readBool(const web::Json& object, std::string_view key, bool& value) {
    value = object.getBool(key, value);
}

// Saturates instead of wrapping, so 2^32 + 1920 cannot pass as 1920.
inline std::int32_t toInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

inline void readInt(const web::Json& object, std::string_view key, std::int32_t& value) {
    value = toInt32(object.getInt(key, value));
}

inline void readInt(const web::Json& object, std::string_view key, std::int64_t& value) {
    value = object.getInt(key, value);
}

// Clamped on the 64-bit value, before narrowing.
inline void readClamped(const web::Json& object, std::string_view key, std::int32_t& value, std::int64_t low,
                        std::int64_t high) {
    value = static_cast<std::int32_t>(std::clamp<std::int64_t>(object.getInt(key, value), low, high));
}

inline void readClamped(const web::Json& object, std::string_view key, double& value, double low, double high) {
    value = std::clamp(object.getDouble(key, value), low, high);
}

inline void readClamped(const web::Json& object, std::string_view key, float& value, double low, double high) {
    value = static_cast<float>(std::clamp(object.getDouble(key, static_cast<double>(value)), low, high));
}

} // namespace qn::channel::detail
