// Byte ranges on the GET fallback's answers, over real sockets and curl.
#include <gtest/gtest.h>

#include "HttpTestSupport.h"

namespace qn::web {
namespace {

// The pattern repeats after 50 bytes, so byte 0 and byte 50 are both 'A'. A slice shifted by
// exactly 50 would look right in the body alone, which the Content-Range check catches.
std::string hundred() {
    std::string body;
    for (int i = 0; i < 100; ++i) body.push_back(static_cast<char>('A' + i % 50));
    return body;
}

class HttpRange : public ::testing::Test {
protected:
    void SetUp() override {
        // A registered route answering 200, to set against the fallback: its answers are not cut
        // into ranges.
        server.route("GET", "/route", [](const HttpRequest&) { return HttpResponse::json(Json("x"), 200); });
        // Each known path sets one property that matters for ranges: a full body, an empty one, or
        // a status other than 200. Other paths return nullopt, which means the fallback has no
        // answer.
        server.setFallback([](const HttpRequest& r) -> std::optional<HttpResponse> {
            HttpResponse file;
            file.contentType = "video/mp4";
            if (r.path == "/file") file.body = hundred();
            else if (r.path == "/empty") file.body.clear();
            else if (r.path == "/gone") file.status = 404;
            else if (r.path == "/same") file.status = 304;
            else return std::nullopt;
            return file;
        });
        ASSERT_TRUE(test::listenOnFreePort(server));
    }

    // Opens a new connection for each request. An empty range sends no Range line at all, not a
    // blank one. If no answer arrives, a default Answer is returned, so callers need not check for
    // one.
    test::Answer get(const std::string& path, const std::string& range) {
        test::RawClient client(server.port());
        client.send("GET " + path + " HTTP/1.1\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n");
        return client.readAnswer().value_or(test::Answer{});
    }

    HttpServer server;
};

TEST_F(HttpRange, RangesOfAHundredBytes) {
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::size_t from, to; // expected body: bytes [from, to)
    };
    // Content-Range names the last byte, while from and to are half open: "bytes=0-9" is [0, 10).
    // A suffix counts from the end, so -10 starts at 100 - 10 = 90, and -500 is cut to the whole
    // body. The largest 64-bit end must be clipped to 99 before 1 is added, or the sum would wrap
    // to 0. One more than that does not fit and counts as malformed.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
        {"bytes=90-", 206, "bytes 90-99/100", 90, 100},
        {"bytes=-10", 206, "bytes 90-99/100", 90, 100},
        {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
        {"bytes=0-", 206, "bytes 0-99/100", 0, 100},
        {"bytes=50-500", 206, "bytes 50-99/100", 50, 100},
        {"bytes=99-99", 206, "bytes 99-99/100", 99, 100},
        {"bytes=0-18446744073709551615", 206, "bytes 0-99/100", 0, 100},
        // Malformed or unsupported: the whole body.
        {"", 200, "", 0, 100},
        {"bytes=-0", 200, "", 0, 100},
        {"bytes=abc", 200, "", 0, 100},
        {"bytes=1-2,4-5", 200, "", 0, 100},
        {"Bytes=0-1", 200, "", 0, 100},
        {"bytes= 0-1", 200, "", 0, 100},
        {"items=0-1", 200, "", 0, 100},
        {"bytes=", 200, "", 0, 100},
        {"bytes=5", 200, "", 0, 100},
        {"bytes=+1-2", 200, "", 0, 100},
        {"bytes=1-x", 200, "", 0, 100},
        {"bytes=18446744073709551616-", 200, "", 0, 100},
        {"bytes=-", 200, "", 0, 100},
    };
    const std::string body = hundred();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const test::Answer answer = get("/file", c.range);
        EXPECT_EQ(answer.status, c.status);
        // Expected on whole answers too, since this header tells the client that it may ask for
        // ranges.
        EXPECT_EQ(answer.header("accept-ranges"), "bytes");
        EXPECT_EQ(answer.header("content-range"), c.contentRange);
        EXPECT_EQ(answer.header("content-type"), "video/mp4");
        EXPECT_EQ(answer.body, body.substr(c.from, c.to - c.from));
    }
}

TEST_F(HttpRange, OutsideTheBodyIs416) {
    // These ranges are well formed but name no byte: the start is at or after the end of the body,
    // or the last byte lies before the first. In an empty body even a suffix finds nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"/file", "bytes=100-"}, {"/file", "bytes=100-200"}, {"/file", "bytes=5-2"},
        {"/empty", "bytes=0-"},  {"/empty", "bytes=-5"},     {"/empty", "bytes=0-0"},
    };
    for (const auto& [path, range] : cases) {
        SCOPED_TRACE(path + " " + range);
        const test::Answer answer = get(path, range);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 416 Range Not Satisfiable");
        EXPECT_EQ(answer.header("content-range"), path == "/file" ? "bytes */100" : "bytes */0");
        EXPECT_FALSE(answer.has("accept-ranges"));
        // The file's type and body are replaced by the JSON error; video/mp4 must not remain on
        // it.
        EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(answer.body, R"({"error":"range not satisfiable"})");
    }
}

TEST_F(HttpRange, OnlySuccessfulFallbackAnswersAreCut) {
    // The first two come from the fallback but are not 200. The third is 200 but comes from a
    // route. Both conditions must hold before a range applies.
    for (const std::string path : {"/gone", "/same", "/route"}) {
        const test::Answer answer = get(path, "bytes=0-1");
        EXPECT_FALSE(answer.has("accept-ranges")) << path;
        EXPECT_FALSE(answer.has("content-range")) << path;
    }
    EXPECT_EQ(get("/gone", "").status, 404);
    EXPECT_EQ(get("/same", "").status, 304);
}

TEST_F(HttpRange, CurlRangeRequests) {
    const std::string url = test::baseUrl(server) + "/file";
    // --noproxy keeps proxy settings in the environment from diverting the loopback request. The
    // -w text follows the body directly, so one string holds both the bytes and the status.
    auto part = test::runProgram({"curl", "--noproxy", "*", "-s", "-r", "10-19", "-w", " %{http_code}", url});
    EXPECT_EQ(part.output, hundred().substr(10, 10) + " 206");
    // Curl sends -5 as a suffix range, the last five bytes, which start at 100 - 5 = 95.
    auto tail = test::runProgram({"curl", "--noproxy", "*", "-s", "-r", "-5", "-w", " %{http_code}", url});
    EXPECT_EQ(tail.output, hundred().substr(95) + " 206");
    auto beyond = test::runProgram({"curl", "--noproxy", "*", "-s", "-r", "200-300", "-w", " %{http_code}", url});
    EXPECT_EQ(beyond.output, R"({"error":"range not satisfiable"} 416)");
}

} // namespace
} // namespace qn::web
