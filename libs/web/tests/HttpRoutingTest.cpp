// Route matching, the fallback and the answer format, over real sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "HttpTestSupport.h"
#include "qn/web/Log.h"

namespace qn::web {
namespace {

using test::RawClient;

class HttpRouting : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds handlers that report which route was hit, with the captured parameters and the
        // decoded path. The tag is captured by value because the handlers are called long after
        // this local function's argument is gone.
        auto echo = [](std::string tag) {
            return [tag](const HttpRequest& r) {
                Json params = Json::object();
                for (const auto& [k, v] : r.params) params[k] = v;
                return HttpResponse::json(Json{{"route", Json(tag)}, {"params", params}, {"path", Json(r.path)}}, 200);
            };
        };
        server.route("GET", "/api/channels/:id", echo("get"));
        server.route("PATCH", "/api/channels/:id", echo("patch"));
        // Patterns are written in decoded form, so this one is reached by "/a%20b".
        server.route("GET", "/a b", echo("blank"));
        server.route("GET", "/a+b", echo("plus"));
        // The order of these two matters: routes are tried as registered, so the capture also
        // takes "/shadow/literal" and the second route is not reached.
        server.route("GET", "/shadow/:x", echo("capture"));
        server.route("GET", "/shadow/literal", echo("literal"));
        // Both captures write the same parameter, and the later segment overwrites the earlier.
        server.route("GET", "/twice/:n/:n", echo("twice"));
        server.route("GET", "/Case", echo("case"));
        server.route("GET", "/", echo("root"));
        server.route("POST", "/throws", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("boom 42"); });
        // An int has no what(), so a server that caught just std::exception would let this one
        // escape.
        server.route("POST", "/throws-odd", [](const HttpRequest&) -> HttpResponse { throw 7; });
        server.route("GET", "/nothing", [](const HttpRequest&) { return HttpResponse::noContent(); });
        server.route("GET", "/custom", [](const HttpRequest&) {
            HttpResponse r;
            // A status without a text of its own, to see the "Status" default in the status line.
            r.status = 299;
            r.contentType = "text/plain";
            r.body = "hi";
            r.headers = {{"X-One", "1"}, {"X-Two", "2"}};
            return r;
        });
        // Serves "/files/..." and one path that is a segment longer than the channel pattern, to
        // show what still gets here when routes exist. It can also throw, which must be handled
        // like a throwing route.
        server.setFallback([](const HttpRequest& r) -> std::optional<HttpResponse> {
            if (r.path == "/fallback-throws") throw std::runtime_error("fallback broke");
            if (r.path.starts_with("/files/") || r.path == "/api/channels/main/x") {
                HttpResponse file;
                file.contentType = "text/plain";
                file.body = "file:" + r.path;
                return file;
            }
            return std::nullopt;
        });
        ASSERT_TRUE(test::listenOnFreePort(server));
    }

    // Sends one request on its own connection and always states the body length, even 0. The
    // checks are EXPECT because ASSERT needs a function returning void; a missing answer therefore
    // ends as a default Answer.
    test::Answer ask(const std::string& method, const std::string& target, const std::string& body = "") {
        RawClient client(server.port());
        EXPECT_TRUE(client.connected());
        client.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
        auto answer = client.readAnswer();
        EXPECT_TRUE(answer.has_value()) << method << " " << target;
        return answer.value_or(test::Answer{});
    }

    // A body that is not JSON, or has no route field, gives "" and so matches no tag.
    static std::string route(const test::Answer& a) { return Json::parse(a.body).value_or(Json()).getString("route", ""); }

    HttpServer server;
};

TEST_F(HttpRouting, MethodsOnOnePattern) {
    auto patch = ask("PATCH", "/api/channels/main");
    EXPECT_EQ(patch.status, 200);
    EXPECT_EQ(route(patch), "patch");
    EXPECT_EQ(Json::parse(patch.body)->get("params").getString("id", ""), "main");

    // The pattern fits but has no handler for this method, which makes it 405 and not 404.
    auto del = ask("DELETE", "/api/channels/main");
    EXPECT_EQ(del.status, 405);
    EXPECT_EQ(del.statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(del.body, R"({"error":"method not allowed"})");

    // A different segment count is no candidate; the fallback may serve it.
    auto deeper = ask("GET", "/api/channels/main/x");
    EXPECT_EQ(deeper.status, 200);
    EXPECT_EQ(deeper.body, "file:/api/channels/main/x");
    EXPECT_EQ(ask("GET", "/api/channels/other/x").status, 404);
}

TEST_F(HttpRouting, SegmentsAndDecoding) {
    struct Case {
        std::string method, target, route;
    };
    // Empty segments are dropped, so doubled and trailing slashes do not matter, and the query
    // takes no part in matching.
    const Case cases[] = {
        {"GET", "/api//channels/main/", "get"},
        {"GET", "/a%20b", "blank"},
        {"GET", "/a+b", "plus"},
        {"GET", "/shadow/literal", "capture"}, // first fit, no literal precedence
        {"GET", "/twice/1/2", "twice"},
        {"GET", "/", "root"},
        {"GET", "//", "root"},
        {"GET", "/api/channels/main?x=1", "get"},
    };
    for (const auto& c : cases) EXPECT_EQ(route(ask(c.method, c.target)), c.route) << c.target;
    EXPECT_EQ(Json::parse(ask("GET", "/twice/1/2").body)->get("params").getString("n", ""), "2");
    // The path is decoded before it is cut, so an encoded slash cuts too.
    EXPECT_EQ(ask("GET", "/api/channels/a%2Fb").status, 404);
}

TEST_F(HttpRouting, NotFoundAndCaseSensitivity) {
    // The fallback would serve "/files/x", yet POST and HEAD get 404: it is asked for GET requests
    // alone.
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/case"}, {"GET", "/nowhere"}, {"POST", "/nowhere"}, {"POST", "/files/x"}, {"HEAD", "/files/x"}}) {
        auto answer = ask(method, target);
        EXPECT_EQ(answer.status, 404) << method << " " << target;
        EXPECT_EQ(answer.body, R"({"error":"not found"})");
    }
    // Case-sensitive methods; HEAD is just another method.
    EXPECT_EQ(ask("get", "/Case").status, 405);
    EXPECT_EQ(ask("HEAD", "/Case").status, 405);
    // 405 wins over a fallback that could have served the GET.
    EXPECT_EQ(ask("GET", "/throws").status, 405);
}

TEST_F(HttpRouting, AnswerFormat) {
    auto custom = ask("GET", "/custom");
    EXPECT_EQ(custom.statusLine, "HTTP/1.1 299 Status");
    EXPECT_EQ(custom.body, "hi");
    // The server's own headers come first, then those of the response in their given order, and
    // Connection last.
    const std::vector<std::string> order = {"Content-Type", "Content-Length", "Access-Control-Allow-Origin",
                                            "X-One", "X-Two", "Connection"};
    EXPECT_EQ(custom.headerOrder, order);
    EXPECT_EQ(custom.header("access-control-allow-origin"), "*");
    EXPECT_EQ(custom.header("connection"), "keep-alive");

    auto none = ask("GET", "/nothing");
    EXPECT_EQ(none.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_FALSE(none.has("content-type"));
    // Content-Length is written even for an empty answer.
    EXPECT_EQ(none.header("content-length"), "0");
}

TEST_F(HttpRouting, PreflightForAnyPath) {
    // One target has no route and the other has routes but none for OPTIONS. Both get 204, so
    // preflight is answered before routing could give 404 or 405.
    for (const std::string target : {"/no/route/here", "/api/channels/main"}) {
        auto answer = ask("OPTIONS", target);
        EXPECT_EQ(answer.status, 204);
        EXPECT_EQ(answer.header("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        EXPECT_EQ(answer.header("access-control-allow-headers"), "Content-Type");
        EXPECT_EQ(answer.header("access-control-max-age"), "86400");
        EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
        EXPECT_FALSE(answer.has("content-type"));
    }
}

// Wants the exact text at error level among the last 50 entries. The log belongs to the process
// and not to one server, so lines from earlier tests can match too.
bool logged(const std::string& line) {
    for (const auto& entry : recentLogEntries(50))
        if (entry.level == LogLevel::error && entry.message == line) return true;
    return false;
}

TEST_F(HttpRouting, ThrowingHandlersAnswer500AndKeepTheConnection) {
    RawClient client(server.port());
    client.send("POST /throws HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, R"({"error":"boom 42"})");
    EXPECT_TRUE(logged("HTTP POST /throws failed: boom 42"));

    // Three requests in one send. None states a length, so each must count as having no body, or
    // the next request would be swallowed as one. The last answer shows that two failures in a row
    // left the connection usable.
    client.send("POST /throws-odd HTTP/1.1\r\n\r\nGET /fallback-throws HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    auto odd = client.readAnswer();
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 500);
    auto fallback = client.readAnswer();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->status, 500);
    EXPECT_EQ(fallback->body, R"({"error":"fallback broke"})");
    auto after = client.readAnswer();
    ASSERT_TRUE(after);
    EXPECT_EQ(route(*after), "root");
}

TEST_F(HttpRouting, RequestFields) {
    HttpServer other;
    // Filled by the handler before its answer goes out, so it is complete once the answer has been
    // read. The server is declared first and outlives this variable, hence the stop() before the
    // fields are checked.
    HttpRequest seen;
    other.route("POST", "/see", [&seen](const HttpRequest& r) {
        seen = r;
        return HttpResponse::noContent();
    });
    ASSERT_TRUE(test::listenOnFreePort(other));
    RawClient client(other.port());
    // Content-Length takes "abc" as the body, and the trailing "GET" is left as the start of a
    // request that is never finished. Of the two X-Name lines the later wins.
    client.send("POST /see?a=1+2&b HTTP/1.1\r\nX-Name: One\r\nx-name: Two\r\nContent-Length: 3\r\n\r\nabcGET");
    ASSERT_TRUE(client.readAnswer());
    other.stop();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/see");
    EXPECT_EQ(seen.query, "a=1+2&b");
    EXPECT_EQ(seen.queryParam("a"), "1 2");
    EXPECT_EQ(seen.body, "abc");
    EXPECT_EQ(seen.header("X-NAME"), "Two");
    EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
}

} // namespace
} // namespace qn::web
