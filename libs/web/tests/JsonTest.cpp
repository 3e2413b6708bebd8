#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "qn/web/Json.h"

using qn::web::Json;

TEST(Json, SubscriptMakesObjectAndReusesKey) {
    Json v;
    v["a"] = 1;
    EXPECT_EQ(v.kind(), Json::Kind::Object);
    v["a"] = 2;
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.getInt("a", 0), 2);
}

TEST(Json, WrongKindMutationThrowsAndLeavesValue) {
    Json array = Json::array();
    array.pushBack(1);
    EXPECT_THROW(array["x"], std::bad_variant_access);
    EXPECT_TRUE(array.get("x").isNull());
    EXPECT_EQ(array.size(), 1u);
    Json object = Json::object();
    EXPECT_THROW(object.pushBack(1), std::bad_variant_access);
    Json text("abc");
    EXPECT_THROW(text["x"], std::bad_variant_access);
    EXPECT_EQ(text.size(), 0u);
    Json null;
    null.pushBack(true);
    EXPECT_TRUE(null.isArray());
}

TEST(Json, DuplicateKeys) {
    Json v{{"k", 1}, {"other", 2}, {"k", 3}};
    EXPECT_EQ(v.size(), 3u);
    EXPECT_EQ(v.getInt("k", 0), 1);
    v.erase("k");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.members()[0].first, "other");
    EXPECT_FALSE(v.has("k"));
}

struct IntCase {
    Json value;
    std::int64_t expected;
};

TEST(Json, GetIntTable) {
    const std::vector<IntCase> cases = {
        {Json(), 7},
        {Json(2.5), 2},
        {Json(3.5), 4},
        {Json(-2.5), -2},
        {Json("42abc"), 42},
        {Json(" 42"), 7},
        {Json("+42"), 7},
        {Json("-17x"), -17},
        {Json("-"), 7},
        {Json("0x10"), 0},
        {Json("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {Json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {Json("9223372036854775808"), 7},
        {Json("-9223372036854775809"), 7},
        {Json(true), 7},
        {Json(1e300), 7},
        {Json(std::nan("")), 7},
        {Json(Json::Array{}), 7},
        {Json(int64_t{5}), 5},
    };
    for (const auto& c : cases) {
        Json holder;
        holder["m"] = c.value;
        EXPECT_EQ(holder.getInt("m", 7), c.expected) << holder.dump();
    }
    EXPECT_EQ(Json().getInt("missing", 7), 7);
}

TEST(Json, OtherReadersOnlyReadTheirKinds) {
    EXPECT_EQ(Json("1.5").asDouble(9.0), 9.0);
    EXPECT_EQ(Json(3).asDouble(9.0), 3.0);
    EXPECT_EQ(Json(1).asBool(false), false);
    EXPECT_EQ(Json(true).asBool(false), true);
    EXPECT_EQ(Json(1).asString("d"), "d");
    EXPECT_EQ(Json("s").asString("d"), "s");
}

TEST(Json, Equality) {
    EXPECT_NE(Json(1), Json(1.0));
    const Json nan(std::nan(""));
    EXPECT_NE(nan, nan);
    EXPECT_EQ(Json(0.0), Json(-0.0));
    EXPECT_NE((Json{{"a", 1}, {"b", 2}}), (Json{{"b", 2}, {"a", 1}}));
    EXPECT_EQ((Json{{"a", Json::Array{1, "x"}}}), (Json{{"a", Json::Array{1, "x"}}}));
    EXPECT_EQ(Json(), Json());
    EXPECT_NE(Json(), Json(false));
}

TEST(Json, ConstAccessorsAreTotal) {
    const Json empty = Json::array();
    EXPECT_TRUE(empty.at(0).isNull());
    EXPECT_TRUE(Json(5).items().empty());
    EXPECT_TRUE(Json(5).members().empty());
    EXPECT_FALSE(Json(5).has("x"));
    EXPECT_TRUE(Json(5).get("x").isNull());
    // The shared values are one object each.
    EXPECT_EQ(&Json(1).get("a"), &Json("x").get("b"));
}

TEST(Json, MoveLeavesEmptyOfSameKind) {
    Json array(Json::Array{1, 2});
    Json taken(std::move(array));
    EXPECT_TRUE(array.isArray()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(array.size(), 0u);
    Json text("hello");
    Json other;
    other = std::move(text);
    EXPECT_TRUE(text.isString()); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(text.asString("x"), "");
    EXPECT_EQ(taken.size(), 2u);
}

// A value replaced by one of its own members or elements: the new contents
// must be taken out before the storage that holds them is freed.
TEST(Json, AssigningFromInsideItself) {
    const Json inner{{"b", 1}, {"c", std::string(64, 'x')}};
    Json moved{{"a", inner}, {"z", 2}};
    moved = std::move(moved["a"]);
    EXPECT_EQ(moved, inner);

    Json copied{{"a", Json{{"b", 1}}}, {"x", 2}, {"y", 3}};
    copied = copied.get("a");
    EXPECT_EQ(copied, (Json{{"b", 1}}));

    Json nested(Json::Array{Json(Json::Array{1, 2, 3}), Json(4)});
    nested = nested.at(0);
    EXPECT_EQ(nested, Json(Json::Array{1, 2, 3}));

    Json toScalar{{"a", 7}, {"b", 8}};
    toScalar = toScalar.get("a");
    EXPECT_EQ(toScalar, Json(7));
}

TEST(Json, ConstructorKinds) {
    EXPECT_EQ(Json(2.0).kind(), Json::Kind::Double);
    EXPECT_EQ(Json(2).kind(), Json::Kind::Integer);
    EXPECT_EQ(Json(std::int64_t{2}).kind(), Json::Kind::Integer);
    EXPECT_EQ(Json("x").kind(), Json::Kind::String);
    EXPECT_EQ(Json(std::string("x")).kind(), Json::Kind::String);
    EXPECT_EQ(Json(false).kind(), Json::Kind::Bool);
    EXPECT_TRUE(Json(1.5).isNumber());
    EXPECT_FALSE(Json("1").isNumber());
}
