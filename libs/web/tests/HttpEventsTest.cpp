// The server-sent-event stream, with raw sockets and curl as listeners.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "HttpTestSupport.h"

namespace qn::web {
namespace {

using test::RawClient;

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
    "Access-Control-Allow-Origin: *\r\nX-Accel-Buffering: no\r\n\r\nretry: 2000\n\n";

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto deadline = test::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (test::Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HttpEvents : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("POST", "/api/events", [](const HttpRequest&) { return HttpResponse::json(Json("posted"), 200); });
        server.setEventStream("/api/events", [] {
            return std::vector<std::pair<std::string, std::string>>{{"status", R"({"a":1})"}, {"pictures", "[]"}};
        });
        ASSERT_TRUE(test::listenOnFreePort(server));
    }

    // A listener whose opening text has arrived and that is listed.
    std::unique_ptr<RawClient> listen(const std::string& target = "/api/events") {
        const std::size_t before = server.eventClientCount();
        auto client = std::make_unique<RawClient>(server.port());
        client->send("GET " + target + " HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n");
        EXPECT_TRUE(client->readText("event: pictures\ndata: []\n\n"));
        EXPECT_TRUE(waitFor([&] { return server.eventClientCount() == before + 1; }));
        return client;
    }

    HttpServer server;
};

TEST_F(HttpEvents, OpeningTextAndBroadcastFormat) {
    auto a = listen();
    auto b = listen("/api/events?since=5");
    const std::string opening = kStreamHead + "event: status\ndata: {\"a\":1}\n\nevent: pictures\ndata: []\n\n";
    EXPECT_EQ(a->buffer(), opening);
    EXPECT_EQ(b->buffer(), opening);

    server.broadcast("status", "{}");
    for (auto* client : {a.get(), b.get()}) {
        EXPECT_TRUE(client->readText("event: status\ndata: {}\n\n"));
        EXPECT_EQ(client->buffer(), opening + "event: status\ndata: {}\n\n");
    }
}

TEST_F(HttpEvents, OnlyAGetOnTheExactPathIsAStream) {
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"POST /api/events HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 200},
        {"GET /api/events/ HTTP/1.1\r\n\r\n", 405}, // an ordinary request for the POST route
        {"GET /api/Events HTTP/1.1\r\n\r\n", 404},
        {"PUT /api/events HTTP/1.1\r\n\r\n", 405},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.request);
        auto answer = client.readAnswer();
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(answer->status, c.status) << c.request;
    }
    EXPECT_EQ(server.eventClientCount(), 0u);
}

TEST(HttpEventsOff, WithoutAStreamPathNothingIsAStream) {
    HttpServer server;
    ASSERT_TRUE(test::listenOnFreePort(server));
    server.broadcast("status", "{}"); // no clients: nothing happens
    RawClient client(server.port());
    client.send("GET /api/events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readAnswer().value_or(test::Answer{}).status, 404);
}

TEST_F(HttpEvents, ClientsThatLeaveAreRemoved) {
    auto a = listen();
    auto b = listen();
    a->close();
    EXPECT_TRUE(waitFor([&] { return server.eventClientCount() == 1; }));
    server.broadcast("status", "{\"x\":2}");
    EXPECT_TRUE(b->readText("data: {\"x\":2}\n\n"));

    // A reconnecting client gets the initial events again.
    auto again = listen();
    EXPECT_EQ(server.eventClientCount(), 2u);
}

TEST_F(HttpEvents, StalledClientIsShutDownOthersKeepReceiving) {
    // A listener with a tiny receive window that never reads.
    auto stalled = std::make_unique<RawClient>(server.port());
    const int small = 4096;
    ::setsockopt(stalled->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled->send("GET /api/events HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return server.eventClientCount() == 1; }));

    auto reader = listen();
    std::atomic<std::size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop && reader->readSome(100)) {
            received += static_cast<std::size_t>(std::count(reader->buffer().begin(), reader->buffer().end(), '!'));
            reader->buffer().clear();
        }
    });

    const std::string data = std::string(1 << 20, 'd') + "!";
    int sent = 0;
    const auto started = test::Clock::now();
    for (; sent < 64 && server.eventClientCount() == 2; ++sent) server.broadcast("big", data);
    const auto took = test::Clock::now() - started;
    EXPECT_TRUE(waitFor([&] { return server.eventClientCount() == 1; }));
    EXPECT_GE(took, std::chrono::milliseconds(1500)); // one send waited for its time-out
    EXPECT_LT(took, std::chrono::seconds(30));

    server.broadcast("big", data);
    ++sent;
    EXPECT_TRUE(waitFor([&] { return received == static_cast<std::size_t>(sent); }, 10000))
        << received << " of " << sent;
    stop = true;
    drain.join();
}

TEST_F(HttpEvents, StopEndsStreams) {
    auto a = listen();
    server.stop();
    EXPECT_TRUE(a->closedWithin(2000));
    EXPECT_EQ(server.eventClientCount(), 0u);
}

TEST_F(HttpEvents, CurlListens) {
    std::thread later([&] {
        waitFor([&] { return server.eventClientCount() == 1; }, 30000);
        server.broadcast("shutdown", "{}");
        server.stop(); // ends the stream, and with it curl
    });
    auto run = test::runProgram({"curl", "--noproxy", "*", "-s", "-N", "--max-time", "60", test::baseUrl(server) + "/api/events"});
    later.join();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "retry: 2000\n\nevent: status\ndata: {\"a\":1}\n\nevent: pictures\ndata: []\n\n"
                          "event: shutdown\ndata: {}\n\n");
}

} // namespace
} // namespace qn::web
