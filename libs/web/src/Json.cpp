#include "qn/web/Json.h"

#include <cfenv>
#include <cmath>
#include <limits>

namespace qn::web {

namespace {

const Json& sharedNull() {
    static const Json value;
    return value;
}
const Json::Array& sharedArray() {
    static const Json::Array value;
    return value;
}
const Json::Object& sharedObject() {
    static const Json::Object value;
    return value;
}

// The moved-from value keeps its kind with empty storage.
void clearStorage(std::string* s, Json::Array* a, Json::Object* o) {
    if (s) s->clear();
    if (a) a->clear();
    if (o) o->clear();
}

} // namespace

Json::Json(Json&& other) noexcept : value_(std::move(other.value_)) {
    clearStorage(std::get_if<std::string>(&other.value_), std::get_if<Array>(&other.value_),
                 std::get_if<Object>(&other.value_));
}

// Both assignments take the new contents out first: `other` may be a member
// or element of this value and die with the storage being replaced.
Json& Json::operator=(const Json& other) {
    if (this != &other) {
        Storage copy(other.value_);
        value_ = std::move(copy);
    }
    return *this;
}

Json& Json::operator=(Json&& other) noexcept {
    if (this != &other) {
        Storage taken(std::move(other.value_));
        clearStorage(std::get_if<std::string>(&other.value_), std::get_if<Array>(&other.value_),
                     std::get_if<Object>(&other.value_));
        value_ = std::move(taken);
    }
    return *this;
}

Json& Json::operator[](std::string_view key) {
    if (isNull()) value_ = Object{};
    auto* object = std::get_if<Object>(&value_);
    if (!object) throw std::bad_variant_access{};
    for (auto& member : *object)
        if (member.first == key) return member.second;
    object->emplace_back(std::string(key), Json{});
    return object->back().second;
}

const Json& Json::get(std::string_view key) const noexcept {
    if (const auto* object = std::get_if<Object>(&value_))
        for (const auto& member : *object)
            if (member.first == key) return member.second;
    return sharedNull();
}

const Json& Json::at(std::size_t index) const noexcept {
    if (const auto* array = std::get_if<Array>(&value_))
        if (index < array->size()) return (*array)[index];
    return sharedNull();
}

bool Json::has(std::string_view key) const noexcept {
    if (const auto* object = std::get_if<Object>(&value_))
        for (const auto& member : *object)
            if (member.first == key) return true;
    return false;
}

std::size_t Json::size() const noexcept {
    if (const auto* array = std::get_if<Array>(&value_)) return array->size();
    if (const auto* object = std::get_if<Object>(&value_)) return object->size();
    return 0;
}

const Json::Array& Json::items() const noexcept {
    if (const auto* array = std::get_if<Array>(&value_)) return *array;
    return sharedArray();
}

const Json::Object& Json::members() const noexcept {
    if (const auto* object = std::get_if<Object>(&value_)) return *object;
    return sharedObject();
}

void Json::pushBack(Json value) {
    if (isNull()) value_ = Array{};
    auto* array = std::get_if<Array>(&value_);
    if (!array) throw std::bad_variant_access{};
    array->push_back(std::move(value));
}

void Json::erase(std::string_view key) {
    auto* object = std::get_if<Object>(&value_);
    if (!object) return;
    std::erase_if(*object, [key](const Member& m) { return m.first == key; });
}

bool Json::asBool(bool fallback) const noexcept {
    if (const auto* b = std::get_if<bool>(&value_)) return *b;
    return fallback;
}

std::int64_t Json::asInt(std::int64_t fallback) const noexcept {
    switch (kind()) {
    case Kind::Integer:
        return std::get<std::int64_t>(value_);
    case Kind::Double: {
        const double d = std::get<double>(value_);
        // Outside the 64-bit range (or not finite) there is no nearest integer.
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return fallback;
        return static_cast<std::int64_t>(std::nearbyint(d));
    }
    case Kind::String: {
        const auto& s = std::get<std::string>(value_);
        std::size_t i = 0;
        const bool negative = !s.empty() && s[0] == '-';
        if (negative) i = 1;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return fallback;
        // Accumulate as a negative number so the smallest value fits.
        std::int64_t value = 0;
        constexpr std::int64_t minValue = std::numeric_limits<std::int64_t>::min();
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            const int digit = s[i] - '0';
            if (value < (minValue + digit) / 10) return fallback;
            value = value * 10 - digit;
        }
        if (negative) return value;
        if (value == minValue) return fallback;
        return -value;
    }
    default:
        return fallback;
    }
}

double Json::asDouble(double fallback) const noexcept {
    if (const auto* d = std::get_if<double>(&value_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
    return fallback;
}

std::string Json::asString(std::string_view fallback) const {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::string(fallback);
}

bool Json::operator==(const Json& other) const noexcept {
    if (value_.index() != other.value_.index()) return false;
    switch (kind()) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return std::get<bool>(value_) == std::get<bool>(other.value_);
    case Kind::Integer:
        return std::get<std::int64_t>(value_) == std::get<std::int64_t>(other.value_);
    case Kind::Double:
        return std::get<double>(value_) == std::get<double>(other.value_);
    case Kind::String:
        return std::get<std::string>(value_) == std::get<std::string>(other.value_);
    case Kind::Array:
        return std::get<Array>(value_) == std::get<Array>(other.value_);
    case Kind::Object: {
        const auto& a = std::get<Object>(value_);
        const auto& b = std::get<Object>(other.value_);
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].first != b[i].first || a[i].second != b[i].second) return false;
        return true;
    }
    }
    return false;
}

} // namespace qn::web
