#include "AppTestSupport.h"

#include <qn/web/Text.h>

#include <gtest/gtest.h>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

const std::string kReplacement = "\xEF\xBF\xBD";

// Valid JSON in valid UTF-8, as a browser's JSON.parse and a strict reader
// both take it.
::testing::AssertionResult validJson(const std::string& text) {
    if (qn::validUtf8(text) != text) return ::testing::AssertionFailure() << "not UTF-8: " << text;
    if (!Json::parse(text)) return ::testing::AssertionFailure() << "not JSON: " << text;
    return ::testing::AssertionSuccess();
}

TEST(BadValues, AnApiKeyThatIsNoStringIsRefusedAndTheKeyKept) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::string set = R"({"apiKey":"sk-keep","model":"claude-kept"})";
    ASSERT_EQ(f.call("PUT", "/api/ai", &set).status, 200);
    for (const std::string body : {R"({"apiKey":5})", R"({"apiKey":{}})", R"({"apiKey":[]})",
                                   R"({"apiKey":true})", R"({"apiKey":["sk-x"],"model":"other"})"}) {
        const auto a = f.call("PUT", "/api/ai", &body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.json().getString("error", ""), "the API key must be a string") << body;
    }
    EXPECT_EQ(f.call("GET", "/api/ai").body, R"({"configured":true,"model":"claude-kept"})");
    // null is the one other kind taken: it leaves the key as it is.
    const std::string leave = R"({"apiKey":null})";
    EXPECT_EQ(f.call("PUT", "/api/ai", &leave).body, R"({"configured":true,"model":"claude-kept"})");
    EXPECT_EQ(makeFileSecretStore(f.folder.path() / "ai-key")->load().value_or(""), "sk-keep");
}

TEST(BadValues, TextThatIsNoUtf8IsStoredWithReplacementCharacters) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    struct Case {
        std::string name; // as sent inside the JSON text
        std::string stored;
    };
    for (const Case& c : {Case{"A\xFF" "B", "A" + kReplacement + "B"}, Case{"C\\ud800D", "C" + kReplacement + "D"},
                          Case{"\\udfff", kReplacement}, Case{"\xC3", kReplacement},
                          Case{"ok \xC3\xA4 \\ud83d\\ude00", "ok \xC3\xA4 \xF0\x9F\x98\x80"}}) {
        SCOPED_TRACE(c.name);
        const std::string body = "{\"name\":\"" + c.name + "\"}";
        const auto patch = f.call("PATCH", "/api/channels/main", &body);
        EXPECT_EQ(patch.status, 200);
        EXPECT_TRUE(validJson(patch.body));
        EXPECT_EQ(patch.json()["config"].getString("name", ""), c.stored);
        const auto status = f.call("GET", "/api/status");
        EXPECT_TRUE(validJson(status.body));
        EXPECT_TRUE(validJson(readText(f.folder.path() / "config.json")));

        const std::string model = "{\"model\":\"m " + c.name + "\"}";
        const auto ai = f.call("PUT", "/api/ai", &model);
        EXPECT_EQ(ai.status, 200);
        EXPECT_TRUE(validJson(ai.body));
        EXPECT_EQ(ai.json().getString("model", ""), "m " + c.stored);
    }
}

TEST(BadValues, AConfigurationPathThatIsNoUtf8IsUsedWithReplacementCharacters) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::string body = "{\"file\":\"" + (f.folder.path() / "copy\\ud800").string() + "\"}";
    const auto a = f.call("POST", "/api/config/save-as", &body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(validJson(a.body));
    EXPECT_TRUE(fs::exists(f.folder.path() / ("copy" + kReplacement + ".LumoraNativeConfig")));
    EXPECT_TRUE(validJson(readText(f.folder.path() / "config.json")));
}

} // namespace
} // namespace lumoranative::test
