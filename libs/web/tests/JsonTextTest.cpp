#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "qn/web/Json.h"

using qn::web::Json;

namespace {

std::string nested(int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

std::string parseError(std::string_view text) {
    std::string error = "untouched";
    auto v = Json::parse(text, &error);
    return v ? "ok" : error;
}

} // namespace

TEST(JsonText, DoubleForms) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.5, "0.5"},       {2.0, "2"},         {100.0, "100"},      {1e6, "1e+06"},
        {1.5e6, "1500000"}, {1e21, "1e+21"},    {0.001, "0.001"},    {0.0001, "1e-04"},
        {1e-7, "1e-07"},    {-0.0, "-0"},       {0.1 + 0.2, "0.30000000000000004"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(Json(value).dump(), text) << text;
}

TEST(JsonText, IntegersAndEscapes) {
    EXPECT_EQ(Json(std::numeric_limits<std::int64_t>::min()).dump(), "-9223372036854775808");
    EXPECT_EQ(Json(std::string("q\"b\\\b\t\n\f\r\x1F/\x7F\xC3\xA4")).dump(),
              "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u001f/\x7F\xC3\xA4\"");
    EXPECT_EQ(Json(std::string("\0x", 2)).dump(), "\"\\u0000x\"");
    EXPECT_EQ((Json{{"k\n", true}}).dump(), "{\"k\\n\":true}");
}

TEST(JsonText, IndentedLayout) {
    const Json v{{"a", Json::Array{1, 2}}};
    EXPECT_EQ(v.dump(2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(v.dump(), "{\"a\":[1,2]}");
    EXPECT_EQ(v.dump(0), "{\n\"a\": [\n1,\n2\n]\n}");
    EXPECT_EQ(Json::object().dump(2), "{}");
    EXPECT_EQ((Json{{"e", Json::array()}, {"o", Json::object()}}).dump(2), "{\n  \"e\": [],\n  \"o\": {}\n}");
}

struct ErrorCase {
    std::string input;
    std::string error;
};

TEST(JsonText, ParseErrors) {
    const std::vector<ErrorCase> cases = {
        {"", "unexpected end of input at offset 0"},
        {"   ", "unexpected end of input at offset 3"},
        {"[1,", "unexpected end of input at offset 3"},
        {"@", "unexpected character at offset 0"},
        {"[1,]", "unexpected character at offset 3"},
        {"tru", "unexpected character at offset 0"},
        {"truex", "unexpected trailing characters at offset 4"},
        {"[truex]", "expected ',' or ']' at offset 5"},
        {"[1 2]", "expected ',' or ']' at offset 3"},
        {"[1", "expected ',' or ']' at offset 2"},
        {"{ 1:2}", "expected key at offset 2"},
        {"{\"a\":1,}", "expected key at offset 7"},
        {"{\"a\":1,", "expected key at offset 7"},
        {"{\"a\" 1}", "expected ':' at offset 5"},
        {"{\"a\":1 \"b\"}", "expected ',' or '}' at offset 7"},
        {"{\"a\":1", "expected ',' or '}' at offset 6"},
        {"1-2", "invalid number at offset 3"},
        {"1e", "invalid number at offset 2"},
        {"1.2.3", "invalid number at offset 5"},
        {"-", "invalid number at offset 1"},
        {"[-]", "invalid number at offset 2"},
        {"1e400", "invalid number at offset 5"},
        {"\"a\x01z\"", "control character in string at offset 3"},
        {"\"a\\x\"", "invalid escape at offset 4"},
        {"\"\\u12g4\"", "invalid \\u escape at offset 3"},
        {"\"\\u12", "invalid \\u escape at offset 3"},
        {"\"abc", "unterminated string at offset 4"},
        {"\"abc\\", "unterminated string at offset 5"},
        {"1 2", "unexpected trailing characters at offset 2"},
        {nested(65, "1"), "nesting too deep at offset 65"},
        {"[1," + nested(65, "") + "]", "nesting too deep at offset 67"},
        {nested(64, "{\"a\": 1}"), "nesting too deep at offset 69"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.input), c.error) << c.input;
}

TEST(JsonText, DepthLimit) {
    EXPECT_EQ(parseError(nested(64, "1")), "ok");
    EXPECT_EQ(parseError(nested(65, "")), "ok");
    EXPECT_EQ(parseError(nested(66, "")), "nesting too deep at offset 65");
    // Depth, not count: many siblings at a shallow depth are fine.
    std::string wide = "[";
    for (int i = 0; i < 1000; ++i) wide += (i ? ",[]" : "[]");
    EXPECT_EQ(parseError(wide + "]"), "ok");
}

TEST(JsonText, ParseLeniencyAndKinds) {
    struct Case {
        std::string text;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"007", Json(7)},
        {"-0", Json(0)},
        {"1.", Json(1.0)},
        {"1.e5", Json(1e5)},
        {"-.5", Json(-0.5)},
        {"99999999999999999999", Json(1e20)},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"\"\\ud83d\\ude00\"", Json("\xF0\x9F\x98\x80")},
        {"\"\\ud83d\\u0041\"", Json("\xED\xA0\xBD" "A")},
        {"\"\\ude00\"", Json("\xED\xB8\x80")},
        {"\"\\u00e4\\/\\b\"", Json("\xC3\xA4/\b")},
        {" \t\r\n[ true , false,null ] ", Json(Json::Array{true, false, Json()})},
    };
    for (const auto& c : cases) {
        auto v = Json::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.expected) << c.text;
        EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
    }
    auto dup = Json::parse(R"({"k":1,"k":2})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->size(), 2u);
    EXPECT_EQ(dup->members()[1].second, Json(2));
}

TEST(JsonText, SuccessLeavesErrorUntouched) {
    std::string error = "keep";
    EXPECT_TRUE(Json::parse("{}", &error));
    EXPECT_EQ(error, "keep");
    EXPECT_FALSE(Json::parse("{", nullptr));
}

namespace {

// A random value; doubles may be whole, which read back as integers.
Json randomValue(std::mt19937_64& rng, int depth) {
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 4 : 6);
    switch (kind(rng)) {
    case 0: return Json();
    case 1: return Json(rng() % 2 == 0);
    case 2: return Json(static_cast<std::int64_t>(rng()));
    case 3: {
        double d;
        do {
            const std::uint64_t bits = rng();
            std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return Json(d);
    }
    case 4: {
        std::string s;
        const auto n = rng() % 12;
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() % 256));
        return Json(std::move(s));
    }
    case 5: {
        Json a = Json::array();
        const auto n = rng() % 5;
        for (std::size_t i = 0; i < n; ++i) a.pushBack(randomValue(rng, depth + 1));
        return a;
    }
    default: {
        Json::Object o;
        const auto n = rng() % 5;
        for (std::size_t i = 0; i < n; ++i) o.emplace_back(std::string(1, static_cast<char>('a' + rng() % 3)), randomValue(rng, depth + 1));
        return Json(std::move(o));
    }
    }
}

// Whole doubles written without a point come back as integers.
bool equalAfterRoundTrip(const Json& a, const Json& b) {
    if (a.isDouble() && b.isInteger()) return a.asDouble(0) == static_cast<double>(b.asInt(0));
    if (a.kind() != b.kind()) return false;
    if (a.isDouble()) {
        const double x = a.asDouble(0), y = b.asDouble(1);
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (a.isArray()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equalAfterRoundTrip(a.at(i), b.at(i))) return false;
        return true;
    }
    if (a.isObject()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.members()[i].first != b.members()[i].first ||
                !equalAfterRoundTrip(a.members()[i].second, b.members()[i].second))
                return false;
        return true;
    }
    return a == b;
}

} // namespace

TEST(JsonText, RoundTripCorpus) {
    std::mt19937_64 rng(20261221);
    for (int i = 0; i < 3000; ++i) {
        const Json v = randomValue(rng, 0);
        for (int indent : {-1, 2}) {
            std::string error;
            auto back = Json::parse(v.dump(indent), &error);
            ASSERT_TRUE(back) << error << " in " << v.dump(indent);
            EXPECT_TRUE(equalAfterRoundTrip(v, *back)) << v.dump();
        }
    }
}
