// The HTTP source against the Python peer on loopback.
#include <gtest/gtest.h>

#include <qn/channel/DataSourceType.h>
#include <qn/channel/HttpCall.h>

#include <thread>

#include "DataSourceTestSupport.h"
#include "HttpPeerSupport.h"
#include "RunningSource.h"

namespace qn::channel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Returns true each time, so requests made with it run until an answer or the timeout.
const HttpWait justWait = [](std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
};

// Sets what the peer answers on /data from now on, and 204 confirms it. A failed ASSERT leaves
// this function only, not the test that called it.
void setAnswer(PeerProcess& peer, int status, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.url = peer.url("/set?status=" + std::to_string(status));
    call.body = body;
    ASSERT_EQ(httpCall(call, justWait).status, 204);
}

// The requests for data the peer has counted, or -1 without a usable answer. Asking does not count
// itself: the refresh test sees 1, asks, and then sees 2.
std::int64_t hits(PeerProcess& peer) {
    HttpCall call;
    call.url = peer.url("/hits");
    return Json::parse(httpCall(call, justWait).body).value_or(Json()).getInt("hits", -1);
}

class HttpSourceTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("no_proxy", "127.0.0.1,localhost", 1); }
};

TEST_F(HttpSourceTest, WithoutUrlItWaitsAndPublishesNothing) {
    Running s(R"({"name":"H","type":"http","url":""})");
    ASSERT_TRUE(waitFor([&] { return !s.statusesNow().empty(); }));
    // Stopped before the checks, so that no value can still arrive after the list was found empty.
    s.stop();
    EXPECT_EQ(s.statusesNow().front(), std::make_pair(std::string("waiting"), std::string("No URL")));
    EXPECT_TRUE(s.valuesNow().empty());
}

TEST_F(HttpSourceTest, AnswersAndTheLastGoodText) {
    PeerProcess peer = startHttpPeer();
    const std::string url = peer.url("/data");
    setAnswer(peer, 200, R"({"a":1})");
    // The short interval lets the source fetch each answer set below without a refresh.
    Running s(R"({"name":"H","type":"http","interval":0.1,"url":")" + url + "\"}");
    auto good = s.waitValue([](const Json& v) { return v.getBool("ok", false); });
    ASSERT_TRUE(good);
    EXPECT_EQ(s.statusesNow().front().second, "Requesting " + url);
    EXPECT_EQ(good->getString("type", ""), "http");
    EXPECT_EQ(good->getString("format", ""), "json");
    EXPECT_EQ(good->getInt("httpCode", 0), 200);
    EXPECT_EQ(good->getString("text", ""), R"({"a":1})");
    // The default x tells a missing field from an empty one: a success publishes error as an empty
    // string.
    EXPECT_EQ(good->getString("error", "x"), "");

    struct Case {
        int status;
        std::string body;
        std::string error; // a prefix when it ends in "…"
        std::string text;
    };
    // Longer than the 300 characters of a body that the error message quotes.
    const std::string longBody(400, 'x');
    // The length must be given, as every second byte is zero: 2 bytes of mark and 9 characters of
    // 2 bytes make 20.
    const std::string utf16{"\xFF\xFE{\0\"\0b\0\"\0:\0\"\0\xE9\0\"\0}\0", 20};
    // The order matters: the first three fail and keep the text fetched before, and the last one
    // replaces it.
    const Case cases[] = {
        {500, longBody, "Error fetching data from " + url + ": 500, " + std::string(300, 'x'), R"({"a":1})"},
        {200, "nope", "Error parsing data: …", R"({"a":1})"},
        {204, "", "Error parsing: Response is empty.", R"({"a":1})"},
        {200, utf16, "", "{\"b\":\"\xC3\xA9\"}"},
    };
    for (const auto& c : cases) {
        // Values from before this point are skipped. One with the previous answer may still
        // follow, so the condition also checks status, text and ok.
        const std::size_t from = s.valuesNow().size();
        setAnswer(peer, c.status, c.body);
        const auto value = s.waitValue(
            [&](const Json& v) {
                return v.getInt("httpCode", 0) == c.status && v.getString("text", "") == c.text &&
                       v.getBool("ok", false) == c.error.empty();
            },
            from);
        ASSERT_TRUE(value) << c.status << " " << c.error;
        const std::string error = value->getString("error", "");
        // The ellipsis takes three bytes in UTF-8, which are cut off to leave the prefix.
        if (c.error.ends_with("…"))
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
        else
            EXPECT_EQ(error, c.error);
    }
}

TEST_F(HttpSourceTest, FailuresBeforeAnyGoodTextCarryNoText) {
    const std::string url = "http://127.0.0.1:" + std::to_string(freeTcpPort()) + "/";
    Running s(R"({"name":"H","type":"http","url":")" + url + "\"}");
    const auto value = s.waitValue([](const Json&) { return true; });
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->getBool("ok", true));
    EXPECT_EQ(value->getString("error", ""), "Error fetching data from " + url + ": the connection was refused");
    // Without an HTTP answer there is no code, and without an earlier success no text: the fields
    // are left out, not set to 0 or empty.
    EXPECT_FALSE(value->has("httpCode"));
    EXPECT_FALSE(value->has("text"));
}

TEST_F(HttpSourceTest, ARefreshEndsTheInterval) {
    PeerProcess peer = startHttpPeer();
    // With an hour between requests, a second one during the test can come only from the refresh.
    Running s(R"({"name":"H","type":"http","interval":3600,"url":")" + peer.url("/data") + "\"}");
    ASSERT_TRUE(s.waitValue([](const Json&) { return true; }));
    EXPECT_EQ(hits(peer), 1);
    s.source->refresh();
    // Starts at index 1, past the first value, which would otherwise match at once.
    ASSERT_TRUE(s.waitValue([](const Json&) { return true; }, 1));
    EXPECT_EQ(hits(peer), 2);
}

TEST_F(HttpSourceTest, StoppingDuringARequestPublishesNothing) {
    PeerProcess peer = startHttpPeer();
    Running s(R"({"name":"H","type":"http","url":")" + peer.url("/hang") + "\"}");
    ASSERT_TRUE(waitFor([&] { return !s.statusesNow().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the request is out
    const auto start = Clock::now();
    s.stop();
    // The peer never answers, so a quick stop shows that it reaches into the running transfer.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    // httpCall returns a timeout text when it is stopped; the source must not publish that as an
    // error.
    EXPECT_TRUE(s.valuesNow().empty());
}

} // namespace
} // namespace qn::channel::test
