// Connection handling of the control server with real peers on loopback:
// raw sockets, curl and Python's http.client.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "HttpTestSupport.h"
#include "qn/web/Log.h"

namespace qn::web {
namespace {

using test::RawClient;
namespace fs = std::filesystem;

class HttpServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/echo/:word", [](const HttpRequest& r) {
            return HttpResponse::json(Json{{"word", Json(r.param("word"))}}, 200);
        });
        server.route("POST", "/size", [](const HttpRequest& r) {
            // The body is echoed only below 64 bytes, so tests with huge uploads compare the size
            // and a short answer.
            return HttpResponse::json(Json{{"size", Json(static_cast<std::int64_t>(r.body.size()))},
                                           {"body", Json(r.body.size() < 64 ? r.body : std::string())}},
                                      200);
        });
        server.route("GET", "/big", [](const HttpRequest&) {
            HttpResponse r;
            r.contentType = "application/octet-stream";
            // 32 << 20 is 33,554,432 bytes, meant to keep the server still sending when a peer
            // leaves after the status line.
            r.body.assign(32u << 20, 'b');
            return r;
        });
        ASSERT_TRUE(test::listenOnFreePort(server));
    }

    std::string word(const std::optional<test::Answer>& a) {
        return a ? Json::parse(a->body).value_or(Json()).getString("word", "") : "<none>";
    }

    HttpServer server;
};

TEST_F(HttpServerFixture, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client(server.port());
    // The third request follows "abc" directly. If the server read too little or too much of the
    // body, the next request line would be damaged.
    ASSERT_TRUE(client.send("GET /echo/one HTTP/1.1\r\n\r\nPOST /size HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                            "GET /echo/three HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(word(client.readAnswer()), "one");
    auto second = client.readAnswer();
    ASSERT_TRUE(second);
    EXPECT_EQ(Json::parse(second->body)->getString("body", ""), "abc");
    EXPECT_EQ(word(client.readAnswer()), "three");
}

TEST_F(HttpServerFixture, BodyArrivingInPiecesAndTrimmedLength) {
    RawClient client(server.port());
    // Two of five body bytes come with the head. The pause makes it likely that the rest arrives
    // in a separate read, so the server has to wait for it and join the pieces.
    ASSERT_TRUE(client.send("POST /size HTTP/1.1\r\nContent-Length :  5 \r\n\r\nhe"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.send("llo"));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Json::parse(answer->body)->getString("body", ""), "hello");
}

TEST_F(HttpServerFixture, KeepAliveDecision) {
    struct Case {
        std::string version, connectionLine;
        bool keep;
    };
    // Each connectionLine brings its own line end because it is pasted into the head; an empty one
    // adds nothing. HTTP/0.9 behaves like HTTP/1.0.
    const Case cases[] = {
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.1", "Connection: keep-alive, Upgrade\r\n", true},
        {"HTTP/0.9", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.connectionLine);
        RawClient client(server.port());
        client.send("GET /echo/a " + c.version + "\r\n" + c.connectionLine + "\r\n");
        auto answer = client.readAnswer();
        ASSERT_TRUE(answer);
        // The answer says HTTP/1.1 whatever version the request named.
        EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer->header("connection"), c.keep ? "keep-alive" : "close");
        // The header is just a promise, so the connection itself is tested: it must either serve a
        // second request or be closed by the server.
        if (c.keep) {
            client.send("GET /echo/b HTTP/1.1\r\n\r\n");
            EXPECT_EQ(word(client.readAnswer()), "b");
        } else {
            EXPECT_TRUE(client.closedWithin(3000));
        }
    }
}

TEST_F(HttpServerFixture, OversizedBodyIsRefusedBeforeReading) {
    RawClient client(server.port());
    // The length is 16 * 1024 * 1024 + 1, one byte over the limit, and just four body bytes are
    // sent. A server that waited for the body would not answer in time.
    client.send("POST /size HTTP/1.1\r\nContent-Length: 16777217\r\n\r\nsome");
    ASSERT_TRUE(client.closedWithin(5000));
    // The whole output is compared, so this answer has neither Content-Type nor the Access-Control
    // header that routed answers carry. 34 is the length of the JSON text.
    EXPECT_EQ(client.buffer(),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 34\r\nConnection: close\r\n\r\n"
              R"({"error":"request body too large"})");
}

TEST_F(HttpServerFixture, MalformedHeadsAreDroppedWithoutAnswer) {
    // The first five end properly but have no usable request line. The last has no blank line, and
    // its 70,000 filler bytes go past the 65,536 allowed for a head.
    const std::string heads[] = {
        "GET /x\r\n\r\n",             // a single blank
        "GET/x HTTP/1.1\r\n\r\n",     // no blank between method and path
        "GET\r\n\r\n",
        "\r\n\r\n",
        " \r\n\r\n",
        "GET /x HTTP/1.1\r\n" + std::string(70'000, 'h'), // no end of head within 64 KiB
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head.substr(0, 30));
        RawClient client(server.port());
        client.send(head);
        EXPECT_TRUE(client.closedWithin(5000));
        EXPECT_EQ(client.buffer(), "");
    }
    // A long head that does end in time is still served.
    RawClient client(server.port());
    // 60,000 bytes of padding plus the other lines stay below 65,536.
    client.send("GET /echo/long HTTP/1.1\r\nX-Pad: " + std::string(60'000, 'p') + "\r\n\r\n");
    EXPECT_EQ(word(client.readAnswer()), "long");
}

TEST_F(HttpServerFixture, PeerThatLeavesMidAnswerDoesNotKillTheProcess) {
    // Without MSG_NOSIGNAL the server's send into a reset connection
    // raises SIGPIPE and ends this test process.
    for (int i = 0; i < 3; ++i) {
        RawClient client(server.port());
        client.send("GET /big HTTP/1.1\r\n\r\n");
        // Waits until the answer has begun, so the reset hits the server while it is sending and
        // not before.
        ASSERT_TRUE(client.readText("HTTP/1.1 200"));
        // Lingering switched on with a time of 0 makes close() send a reset instead of an orderly
        // end.
        const linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        client.close();
    }
    // Gives the server time to run into the failing sends before a new connection shows that it
    // still works.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawClient client(server.port());
    client.send("GET /echo/alive HTTP/1.1\r\n\r\n");
    EXPECT_EQ(word(client.readAnswer()), "alive");
}

TEST_F(HttpServerFixture, CurlReusesTheConnection) {
    const std::string url = test::baseUrl(server);
    // One curl process fetches three URLs, each with its own -o, and -w prints once per transfer.
    // num_connects counts new connections: 1 for the first URL, then 0 because the connection is
    // used again.
    auto run = test::runProgram({"curl", "--noproxy", "*", "-s", "-w", "%{http_code} %{num_connects}\\n", "-o", "/dev/null", url + "/echo/a",
                                 "-o", "/dev/null", url + "/echo/b", "-o", "/dev/null", url + "/echo/c"});
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "200 1\n200 0\n200 0\n");
}

TEST_F(HttpServerFixture, CurlPreflight) {
    auto run = test::runProgram({"curl", "--noproxy", "*", "-s", "-i", "-X", "OPTIONS", "-H", "Origin: http://page.example",
                                 "-H", "Access-Control-Request-Method: PATCH", test::baseUrl(server) + "/api/anything"});
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output.substr(0, run.output.find("\r\n")), "HTTP/1.1 204 No Content");
    for (const char* line : {"Access-Control-Allow-Origin: *\r\n",
                             "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n",
                             "Access-Control-Allow-Headers: Content-Type\r\n", "Access-Control-Max-Age: 86400\r\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line;
}

TEST_F(HttpServerFixture, CurlBodyLimit) {
    // The process id keeps test runs at the same time from sharing the file.
    const fs::path dir = fs::temp_directory_path() / ("qn-http-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Exactly 16 MiB is still accepted, and one byte more is refused.
    for (const std::size_t size : {std::size_t{16'777'216}, std::size_t{16'777'217}}) {
        const fs::path file = dir / "body.bin";
        // The temporary stream is closed at the end of this statement, so curl reads a complete
        // file.
        std::ofstream(file, std::ios::binary) << std::string(size, 'z');
        auto run = test::runProgram({"curl", "--noproxy", "*", "-s", "-w", "\\n%{http_code}", "--data-binary", "@" + file.string(),
                                     "-H", "Content-Type: application/octet-stream", test::baseUrl(server) + "/size"});
        if (size == 16'777'216)
            EXPECT_EQ(run.output, R"({"size":16777216,"body":""})" "\n200");
        else
            EXPECT_EQ(run.output, R"({"error":"request body too large"})" "\n413");
    }
    fs::remove_all(dir);
}

TEST_F(HttpServerFixture, PythonHttpClient) {
    // QN_SOURCE_DIR must be a string literal, since it is joined to the path just by standing next
    // to it.
    auto run = test::runProgram({"/usr/bin/python3", QN_SOURCE_DIR "/libs/web/tests/http_client_peer.py",
                                 std::to_string(server.port())});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "ok\n");
}

TEST(HttpServer, ListenErrors) {
    HttpServer server;
    std::string error;
    // The address must be a full numeric one. Host names are not looked up, and "1.2.3" is not
    // completed to four parts.
    EXPECT_FALSE(server.listen("localhost", 8080, &error));
    EXPECT_EQ(error, "invalid bind address localhost");
    EXPECT_FALSE(server.listen("1.2.3", 8080, &error));
    EXPECT_EQ(error, "invalid bind address 1.2.3");

    HttpServer holder;
    ASSERT_TRUE(test::listenOnFreePort(holder));
    EXPECT_FALSE(server.listen("127.0.0.1", holder.port(), &error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(holder.port()) + " (port in use?)");
}

TEST(HttpServer, SecondListenRestarts) {
    HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) { return HttpResponse::noContent(); });
    ASSERT_TRUE(test::listenOnFreePort(server));
    const std::uint16_t first = server.port();
    ASSERT_TRUE(test::listenOnFreePort(server));
    // Needed for the next check: on an unchanged port the old number would reach the new listener.
    // The 204 further down shows that routes survive a second listen.
    ASSERT_NE(server.port(), first);
    RawClient old(first);
    EXPECT_FALSE(old.connected());
    RawClient now(server.port());
    now.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(now.readAnswer().value_or(test::Answer{}).status, 204);
}

std::size_t countLogged(const std::string& message) {
    std::size_t n = 0;
    for (const auto& entry : recentLogEntries(500)) n += entry.message == message;
    return n;
}

TEST(HttpServer, StopIsQuietWhenNeverListeningAndRepeatable) {
    // The log is shared by the process and earlier tests stop servers too, so just the difference
    // to this count means anything.
    const std::size_t before = countLogged("Control server stopped");
    {
        // The inner block also runs the destructor, which must be as quiet as the two stop()
        // calls.
        HttpServer server;
        server.stop();
        server.stop();
    }
    EXPECT_EQ(countLogged("Control server stopped"), before);

    HttpServer server;
    ASSERT_TRUE(test::listenOnFreePort(server));
    RawClient idle(server.port()); // a keep-alive connection waiting for its next request
    // There is no such route, but a 404 is an answer like others and leaves the connection open.
    idle.send("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(idle.readAnswer());
    const auto started = test::Clock::now();
    server.stop();
    server.stop();
    // stop() must end the idle connection itself and not wait for its peer. Of the two calls, one
    // writes the log line.
    EXPECT_LT(test::Clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(idle.closedWithin(1000));
    EXPECT_EQ(countLogged("Control server stopped"), before + 1);
}

TEST(HttpServer, SlowHandlerOutlivesStopAndServer) {
    std::promise<void> release;
    // The handler keeps running after the server is destroyed, so what it uses is copied into it:
    // a shared future and two flags held by shared pointers.
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto server = std::make_unique<HttpServer>();
    server->route("GET", "/slow", [=](const HttpRequest&) {
        *entered = true;
        // The limit lets the handler finish even if the test fails before it releases it.
        released.wait_for(std::chrono::seconds(20));
        HttpResponse r = HttpResponse::noContent();
        *finished = true;
        return r;
    });
    ASSERT_TRUE(test::listenOnFreePort(*server));
    RawClient client(server->port());
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    // Waits up to 500 * 10 ms = 5 s. Stopping before the handler has been entered would leave
    // nothing slow to test.
    for (int i = 0; i < 500 && !*entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(*entered);

    // The handler is still blocked, so stop() has to give up waiting, log how many connections
    // remain, and return.
    server->stop();
    bool warned = false;
    for (const auto& entry : recentLogEntries(20))
        warned |= entry.level == LogLevel::warn && entry.message == "Control server: 1 connection(s) did not close in time";
    EXPECT_TRUE(warned);
    server.reset();

    // The handler now answers into a shut-down socket of a destroyed server.
    release.set_value();
    for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(*finished);
    // The flag is set before the handler returns, so its answer is still to be sent. The pause
    // lets that happen while the test is there to notice a crash.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(client.closedWithin(1000));
}

// A listening socket of our own, to make a port busy.
struct Holder {
    explicit Holder(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback is also the address the search below tries, so the two compete for the same
        // port. ok is true only if both calls succeed.
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
    }
    ~Holder() { ::close(fd); }
    int fd;
    bool ok;
};

TEST(HttpServer, FindFreePortSkipRule) {
    HttpServer server;
    HttpServer holderServer;
    ASSERT_TRUE(test::listenOnFreePort(holderServer));
    const std::uint16_t busy = holderServer.port();
    std::vector<std::uint16_t> offered;
    // Makes a skip function that notes each port it is asked about and refuses exactly one.
    // offered then shows which candidates got as far as the question.
    auto record = [&](std::uint16_t refused) {
        return [&offered, refused](std::uint16_t port) {
            offered.push_back(port);
            return port == refused;
        };
    };
    // The first candidate is never offered to skip, even one skip would refuse.
    auto next = server.findFreePort("127.0.0.1", busy, 2, record(busy));
    // Two tries cover busy and busy + 1. The first is found taken without a question, so just the
    // second is noted.
    ASSERT_EQ(offered, std::vector<std::uint16_t>{static_cast<std::uint16_t>(busy + 1)});
    // Another program may hold this port, so finding none is not a failure.
    if (next) {
        EXPECT_EQ(*next, busy + 1);
    }

    // busy, then busy+1 is refused, so busy+2 is tried.
    offered.clear();
    auto found = server.findFreePort("127.0.0.1", busy, 3, record(busy + 1));
    ASSERT_GE(offered.size(), 2u);
    EXPECT_EQ(offered[0], busy + 1);
    EXPECT_EQ(offered[1], busy + 2);
    if (found) {
        EXPECT_EQ(*found, busy + 2);
    }

    // A bad address finds nothing, one try covers just the busy port, and zero tries cover none.
    EXPECT_FALSE(server.findFreePort("localhost", busy, 3, {}));
    EXPECT_FALSE(server.findFreePort("127.0.0.1", busy, 1, {}));
    EXPECT_FALSE(server.findFreePort("127.0.0.1", busy, 0, {}));
}

TEST(HttpServer, FindFreePortStopsAtTheLastPort) {
    // The port below the last one must be taken, or the search would end at once on its first
    // candidate.
    Holder top(65534);
    if (!top.ok) GTEST_SKIP() << "port 65534 is taken on this machine";
    HttpServer server;
    std::vector<std::uint16_t> offered;
    auto found = server.findFreePort("127.0.0.1", 65534, 5, [&](std::uint16_t p) {
        offered.push_back(p);
        return false;
    });
    // Five tries would run past 65535, where a 16-bit port wraps to 0. The search ends at the last
    // port instead, so exactly one candidate is offered.
    EXPECT_EQ(offered, std::vector<std::uint16_t>{65535});
    if (found) {
        EXPECT_EQ(*found, 65535);
    }
}

} // namespace
} // namespace qn::web
