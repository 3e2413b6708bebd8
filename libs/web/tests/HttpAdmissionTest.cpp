// The admission rule: host names, origins, the answer-header split, and the
// strict framing of request bodies, as a table and over raw sockets.
#include <gtest/gtest.h>

#include <atomic>

#include "HttpAdmission.h"
#include "HttpTestSupport.h"

namespace qn::web {
namespace {

using test::RawClient;

// A nullopt leaves the header out, while an empty string sets it to an empty value; the tables
// below rely on that difference. The keys are lower case, as the rule is expected to look them up.
HttpRequest request(std::string method, std::optional<std::string> host, std::optional<std::string> origin) {
    HttpRequest r;
    r.method = std::move(method);
    if (host) r.headers["host"] = *host;
    if (origin) r.headers["origin"] = *origin;
    return r;
}

// The settings carry capitals, a port and a trailing slash on purpose, so the tables also show
// that these are normalised before comparing. The supplied name list makes the results independent
// of the machine that runs the test.
detail::AdmissionRule rule() {
    HttpServer::Admission settings;
    settings.allowedHosts = {"Studio.Example:8091"};
    settings.allowedOrigins = {"http://Controller.example:3000/"};
    settings.privatePrefixes = {"/api/"};
    return detail::AdmissionRule(settings, [] { return std::vector<std::string>{"Playout1.studio.lan"}; });
}

TEST(HttpAdmission, HostNames) {
    auto r = rule();
    // Address literals pass because DNS rebinding needs a name. Names must match as a whole, apart
    // from case, a port or a final dot: playout1 and playout1.local follow from
    // Playout1.studio.lan, but playout1.evil.example does not. A malformed port, an unclosed
    // bracket or a bare decimal number is refused.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"", true},
        {"127.0.0.1:8091", true},
        {"10.1.2.3", true},
        {"[::1]:8091", true},
        {"[fe80::1]", true},
        {"localhost", true},
        {"LocalHost:8091", true},
        {"localhost.", true},
        {"playout1", true},
        {"PLAYOUT1.studio.lan:8091", true},
        {"playout1.local", true},
        {"studio.example", true},
        {"evil.example", false},
        {"evil.example:8091", false},
        {"localhost.evil.example", false},
        {"playout1.evil.example", false},
        {"127.0.0.1.nip.io", false},
        {"2130706433", false},
        {"[::1", false},
        {"[nonsense]", false},
        {"localhost:80x", false},
        {"a@localhost", false},
    };
    for (const auto& [host, admitted] : cases)
        EXPECT_EQ(r.hostAdmitted(request("GET", host, std::nullopt)), admitted) << host.value_or("(none)");
}

TEST(HttpAdmission, Origins) {
    const auto r = rule();
    struct Case {
        std::optional<std::string> host, origin;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8091", std::nullopt, true},
        {"127.0.0.1:8091", "http://127.0.0.1:8091", true},
        {"127.0.0.1:8091", "http://localhost:8091", true},
        {"localhost:8091", "http://[::1]:8091", true},
        {"127.0.0.1:8091", "https://localhost:8091", true},
        {"playout1:8091", "http://PLAYOUT1:8091", true}, // the page's own server, by name
        {"playout1", "http://playout1", true},
        {"playout1:80", "http://playout1", true},
        {"controller.example", "http://controller.example:3000", true},
        {"127.0.0.1:8091", "HTTP://CONTROLLER.EXAMPLE:3000", true},
        {"127.0.0.1:8091", "http://127.0.0.2:8091", false}, // another loopback address is another site
        {"127.0.0.1:8091", "http://127.0.0.1:8092", false},
        {"127.0.0.1:8091", "http://localhost", false},
        {"127.0.0.1:8091", "http://evil.example", false},
        {"playout1:8091", "https://playout1:8091", false},
        {"playout1:8091", "http://playout1:8092", false},
        {std::nullopt, "http://playout1:8091", false},
        {"127.0.0.1:8091", "null", false},
        {"127.0.0.1:8091", "", false},
        {"127.0.0.1:8091", "file://", false},
        {"127.0.0.1:8091", "http://localhost:8091/path", false},
        {"127.0.0.1:8091", "http://controller.example:3001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.value_or("(none)") + " " + c.origin.value_or("(none)"));
        // The second argument is the port the server listens on, which need not be the one in the
        // Host header.
        EXPECT_EQ(r.originAllowed(request("GET", c.host, c.origin), 8091), c.allowed);
        // For methods that change something the decision is that of originAllowed, row by row.
        for (const char* method : {"POST", "PUT", "PATCH", "DELETE"})
            EXPECT_EQ(r.mayChange(request(method, c.host, c.origin), 8091), c.allowed) << method;
        // These methods pass even for a refused origin; what a foreign page may read is governed
        // by the answer headers, tested further down.
        for (const char* method : {"GET", "OPTIONS", "HEAD"})
            EXPECT_TRUE(r.mayChange(request(method, c.host, c.origin), 8091)) << method;
    }
}

// Runs the same rule inside a real server, with private routes under /api/ and public files beside
// them. The counter shows whether a refused request still reached a handler, which the status
// alone would not prove.
class HttpAdmissionServer : public ::testing::Test {
protected:
    void SetUp() override {
        HttpServer::Admission admission;
        admission.allowedHosts = {"studio.example"};
        admission.allowedOrigins = {"http://controller.example"};
        admission.privatePrefixes = {"/api/"};
        server.setAdmission(admission);
        // OPTIONS has no route, so the answers to it below come from the server itself.
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
            server.route(method, "/api/thing", [this](const HttpRequest& r) {
                // Runs while the test thread waits for the answer, so the counter is shared
                // between threads and has to be atomic.
                ++handled;
                return HttpResponse::json(Json(r.body.size()), 200);
            });
        server.setFallback([](const HttpRequest& r) -> std::optional<HttpResponse> {
            if (r.path != "/files/page.html") return std::nullopt;
            HttpResponse file;
            file.body = "page";
            return file;
        });
        server.setEventStream("/api/events", {});
        ASSERT_TRUE(test::listenOnFreePort(server));
        // The port is known only once the server listens, so this must come last.
        own = "http://127.0.0.1:" + std::to_string(server.port());
    }

    // Opens a new connection per request and sends the two-byte body with every method, GET
    // included. When no answer arrives it returns a default Answer, so the caller sees a failed
    // comparison and not a crash.
    test::Answer ask(const std::string& method, const std::string& target, const std::string& headers) {
        RawClient client(server.port());
        client.send(method + " " + target + " HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}");
        return client.readAnswer().value_or(test::Answer{});
    }

    HttpServer server;
    std::atomic<int> handled{0};
    std::string own;
};

TEST_F(HttpAdmissionServer, ForeignPagesChangeNothingAndRebindingIsMisdirected) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        // A foreign site, the opaque origin that browsers send as "null", and another loopback
        // address with the right port must all be refused.
        for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "http://127.0.0.2:" + std::to_string(server.port())}) {
            const auto a = ask(method, "/api/thing", host + "Origin: " + origin + "\r\n");
            EXPECT_EQ(a.status, 403) << method << " " << origin;
            // The refusal has to name the setting that would admit the origin, so an operator can
            // find it.
            EXPECT_NE(a.body.find("allowedOrigins"), std::string::npos);
            EXPECT_FALSE(a.has("access-control-allow-origin"));
        }
        // Not only routes: a path without one is refused the same way.
        EXPECT_EQ(ask(method, "/files/page.html", host + "Origin: http://evil.example\r\n").status, 403);
    }
    // All 4 * (3 + 1) = 16 refusals came before a handler ran.
    EXPECT_EQ(handled, 0);
    for (const std::string& origin : std::vector<std::string>{own, "http://localhost:" + std::to_string(server.port()), "http://controller.example"})
        EXPECT_EQ(ask("PATCH", "/api/thing", host + "Origin: " + origin + "\r\n").status, 200) << origin;
    EXPECT_EQ(ask("PATCH", "/api/thing", host).status, 200);
    EXPECT_EQ(ask("PATCH", "/api/thing", "").status, 200); // HTTP/1.0 style, no Host
    // Host and Origin agree on port 8080 although the server listens elsewhere, as behind a
    // forwarded port; the name passes because it is listed.
    EXPECT_EQ(ask("PATCH", "/api/thing", "Host: studio.example:8080\r\nOrigin: http://studio.example:8080\r\n").status,
              200);
    // Three origins, one request without Origin, one without Host and one with the listed name
    // make six.
    EXPECT_EQ(handled, 6);

    // No Origin is sent, so the Host check alone must refuse these, whatever the method.
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
        const auto a = ask(method, "/api/thing", "Host: evil.example:" + std::to_string(server.port()) + "\r\n");
        EXPECT_EQ(a.status, 421) << method;
        EXPECT_NE(a.body.find("allowedHosts"), std::string::npos);
    }
    EXPECT_EQ(ask("GET", "/files/page.html", "Host: evil.example\r\n").status, 421);
    // The event stream is asked for directly and must give an ordinary 421 answer instead of
    // starting to stream.
    RawClient stream(server.port());
    stream.send("GET /api/events HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(stream.readAnswer().value_or(test::Answer{}).status, 421);
    EXPECT_EQ(handled, 6);
}

TEST_F(HttpAdmissionServer, AnswersNameOnlyAllowedOriginsFilesKeepAny) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    struct Case {
        std::string method, target, origin;
        std::string allowOrigin; // empty: no such header
        bool vary;
    };
    // Under /api/ an answer names the caller's origin only if it is allowed, and "*" appears only
    // when none was sent. Vary is set whenever one was sent, even if refused, so a cache does not
    // hand one origin's answer to another. Paths outside the prefix keep "*" for everyone, found
    // or not.
    const std::vector<Case> cases = {
        {"GET", "/api/thing", "", "*", false},
        {"GET", "/api/thing", own, own, true},
        {"GET", "/api/thing", "http://controller.example", "http://controller.example", true},
        {"GET", "/api/thing", "http://evil.example", "", true},
        {"GET", "/api/nothing-here", "http://evil.example", "", true},
        {"OPTIONS", "/api/thing", "http://evil.example", "", true},
        {"OPTIONS", "/api/thing", own, own, true},
        {"OPTIONS", "/api/thing", "", "*", false},
        {"GET", "/files/page.html", "http://evil.example", "*", false},
        {"GET", "/files/missing.html", "http://evil.example", "*", false},
        {"OPTIONS", "/files/page.html", "http://evil.example", "*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.origin);
        const auto a = ask(c.method, c.target, host + (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n"));
        // A default Answer from ask is taken to have status 0, so a lost connection shows up as
        // such beside the header mismatches.
        EXPECT_NE(a.status, 0);
        EXPECT_EQ(a.header("access-control-allow-origin"), c.allowOrigin);
        EXPECT_EQ(a.has("access-control-allow-origin"), !c.allowOrigin.empty());
        EXPECT_EQ(a.header("vary"), c.vary ? "Origin" : "");
    }

    for (const auto& [origin, allowOrigin] :
         std::vector<std::pair<std::string, std::string>>{{own, own}, {"http://evil.example", ""}}) {
        // A stream has no end to wait for, so the test reads raw text up to the blank line and
        // searches the head itself.
        RawClient stream(server.port());
        stream.send("GET /api/events HTTP/1.1\r\n" + host + "Origin: " + origin + "\r\n\r\n");
        ASSERT_TRUE(stream.readText("\r\n\r\n"));
        // Adding 2 keeps the line break of the last header, so a search for a whole line also
        // works if that header comes last.
        const std::string head = stream.buffer().substr(0, stream.buffer().find("\r\n\r\n") + 2);
        EXPECT_NE(head.find("text/event-stream"), std::string::npos) << origin;
        EXPECT_EQ(head.find("Access-Control-Allow-Origin: " + allowOrigin + "\r\n") != std::string::npos,
                  !allowOrigin.empty())
            << head;
        EXPECT_EQ(head.find("Access-Control-Allow-Origin: *"), std::string::npos) << head;
        EXPECT_NE(head.find("Vary: Origin\r\n"), std::string::npos) << head;
    }
}

TEST_F(HttpAdmissionServer, BodyFramingIsStrict) {
    struct Case {
        std::string lengthHeaders;
        int status;
    };
    // Only plain digits pass, with spaces around them or repeated with the same value. Conflicting
    // lengths, or a length beside Transfer-Encoding in either order, give 400. Well-formed numbers
    // that are too large give 413: 16777217 is one more than 16 MiB, and 18446744073709551618 is
    // 2^64 + 2, which would wrap to the correct length 2 in 64 bits.
    const Case cases[] = {
        {"Content-Length: 2\r\n", 200},
        {"Content-Length:  2 \r\n", 200},
        {"Content-Length: 2\r\nContent-Length: 2\r\n", 200},
        {"Content-Length: 2abc\r\n", 400},
        {"Content-Length: +2\r\n", 400},
        {"Content-Length: -2\r\n", 400},
        {"Content-Length: 0x2\r\n", 400},
        {"Content-Length: 2, 2\r\n", 400},
        {"Content-Length: 2 2\r\n", 400},
        {"Content-Length:\r\n", 400},
        {"Content-Length: 2\r\nContent-Length: 3\r\n", 400},
        {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400},
        {"Content-Length: 16777217\r\n", 413},
        {"Content-Length: 99999999999999999999\r\n", 413},
        {"Content-Length: 18446744073709551618\r\n", 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengthHeaders);
        // The counter runs on across the rows, so each row compares with its own starting value.
        const int before = handled;
        RawClient client(server.port());
        // What follows the head would be a second request if the length
        // were misread.
        client.send("POST /api/thing HTTP/1.1\r\nHost: localhost\r\n" + c.lengthHeaders +
                    "\r\n{}GET /api/thing HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const auto a = client.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status) << a->body;
        if (c.status == 200) {
            // The handler reports the body size, so "2" shows that exactly the two braces were
            // taken. The GET behind them is then read as a request of its own, which makes two
            // handler calls.
            EXPECT_EQ(a->body, "2");
            EXPECT_EQ(client.readAnswer().value_or(test::Answer{}).status, 200);
            EXPECT_EQ(handled, before + 2);
        } else {
            // After a bad length nobody can tell where the next request starts, so the connection
            // has to end rather than be reused.
            EXPECT_EQ(a->header("connection"), "close");
            EXPECT_TRUE(client.closedWithin(5000));
            // Checked after the close, when no more bytes can arrive: an empty buffer then proves
            // that the trailing GET got no answer.
            EXPECT_EQ(client.buffer(), "");
            EXPECT_EQ(handled, before);
        }
    }
}

} // namespace
} // namespace qn::web
