#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qn::web {

// The one in-memory JSON value. Objects keep insertion order and may hold
// repeated keys (lookups take the first); integers and doubles stay apart.
class Json {
public:
    enum class Kind : std::uint8_t { Null = 0, Bool = 1, Integer = 2, Double = 3, String = 4, Array = 5, Object = 6 };

    using Array = std::vector<Json>;
    using Member = std::pair<std::string, Json>;
    using Object = std::vector<Member>;

    Json() noexcept = default;
    Json(std::nullptr_t) noexcept {}
    Json(bool value) noexcept : value_(value) {}
    Json(int value) noexcept : value_(static_cast<std::int64_t>(value)) {}
    Json(unsigned value) noexcept : value_(static_cast<std::int64_t>(value)) {}
    Json(long value) noexcept : value_(static_cast<std::int64_t>(value)) {}
    Json(long long value) noexcept : value_(static_cast<std::int64_t>(value)) {}
    Json(unsigned long value) noexcept : value_(static_cast<std::int64_t>(value)) {}
    Json(unsigned long long value) noexcept : value_(static_cast<std::int64_t>(value)) {}
    Json(double value) noexcept : value_(value) {}
    Json(float value) noexcept : value_(static_cast<double>(value)) {}
    Json(const char* value) : value_(std::string(value ? value : "")) {}
    Json(std::string value) noexcept : value_(std::move(value)) {}
    Json(std::string_view value) : value_(std::string(value)) {}
    Json(Array value) noexcept : value_(std::move(value)) {}
    Json(Object value) noexcept : value_(std::move(value)) {}
    Json(std::initializer_list<Member> members) : value_(Object(members)) {}

    Json(const Json&) = default;
    Json(Json&& other) noexcept;
    // Safe when `other` lives inside this value (doc = doc["inner"]).
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept;
    ~Json() = default;

    static Json array() { return Json(Array{}); }
    static Json object() { return Json(Object{}); }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }
    bool isBool() const noexcept { return kind() == Kind::Bool; }
    bool isInteger() const noexcept { return kind() == Kind::Integer; }
    bool isDouble() const noexcept { return kind() == Kind::Double; }
    bool isNumber() const noexcept { return isInteger() || isDouble(); }
    bool isString() const noexcept { return kind() == Kind::String; }
    bool isArray() const noexcept { return kind() == Kind::Array; }
    bool isObject() const noexcept { return kind() == Kind::Object; }

    // Mutable member access: null becomes an object; other kinds throw
    // std::bad_variant_access. A missing key is appended as null.
    Json& operator[](std::string_view key);

    const Json& get(std::string_view key) const noexcept;
    const Json& at(std::size_t index) const noexcept;
    bool has(std::string_view key) const noexcept;
    std::size_t size() const noexcept;
    const Array& items() const noexcept;
    const Object& members() const noexcept;

    // Appends to an array; null becomes an array, other kinds throw.
    void pushBack(Json value);
    // Removes every member with the key (objects only).
    void erase(std::string_view key);

    bool asBool(bool fallback) const noexcept;
    std::int64_t asInt(std::int64_t fallback) const noexcept;
    double asDouble(double fallback) const noexcept;
    std::string asString(std::string_view fallback) const;

    bool getBool(std::string_view key, bool fallback) const noexcept { return get(key).asBool(fallback); }
    std::int64_t getInt(std::string_view key, std::int64_t fallback) const noexcept { return get(key).asInt(fallback); }
    double getDouble(std::string_view key, double fallback) const noexcept { return get(key).asDouble(fallback); }
    std::string getString(std::string_view key, std::string_view fallback) const { return get(key).asString(fallback); }

    bool operator==(const Json& other) const noexcept;
    bool operator!=(const Json& other) const noexcept { return !(*this == other); }

    // Negative indent: compact; 0 or more: one element per line.
    std::string dump(int indent = -1) const;
    static std::optional<Json> parse(std::string_view text, std::string* error = nullptr);

    // Direct views of the held value; null when the kind differs.
    const std::string* stringPtr() const noexcept { return std::get_if<std::string>(&value_); }
    Array* arrayPtr() noexcept { return std::get_if<Array>(&value_); }
    Object* objectPtr() noexcept { return std::get_if<Object>(&value_); }

private:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;
    Storage value_;
};

} // namespace qn::web
