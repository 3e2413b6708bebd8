// Peers that misbehave: garbage, truncated requests, abrupt resets and
// crowds of idle connections. The server must keep serving and stop in time.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>

#include "HttpTestSupport.h"

namespace qn::web {
namespace {

using test::RawClient;

// Gives each test a fresh server with plain routes, an event stream and a fallback file, so that
// damaged requests can reach each of these ways to answer.
class HttpAbuse : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/ok", [](const HttpRequest&) { return HttpResponse::json(Json("ok"), 200); });
        server.route("POST", "/ok", [](const HttpRequest& r) { return HttpResponse::json(Json(r.body.size()), 200); });
        server.setEventStream("/events", {});
        server.setFallback([](const HttpRequest& r) -> std::optional<HttpResponse> {
            HttpResponse file;
            file.body.assign(1000, 'f');
            if (r.path == "/file") return file;
            return std::nullopt;
        });
        ASSERT_TRUE(test::listenOnFreePort(server));
    }

    // Uses a new connection, so the result shows the state of the server and not of a peer that
    // misbehaved before.
    void expectServing() {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        client.send("GET /ok HTTP/1.1\r\n\r\n");
        auto answer = client.readAnswer(5000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "\"ok\"");
    }

    HttpServer server;
};

// Joins 1 to 12 parts. About a third are raw bytes; the others are fragments of real requests,
// which get further into parsing than pure noise would.
std::string randomBlob(std::mt19937& random) {
    // The lone zero byte is built with a count, because a string made from a literal would end at
    // it and be empty.
    static const std::string pieces[] = {
        "GET /ok HTTP/1.1\r\n", "POST /ok HTTP/1.1\r\n", "GET /events HTTP/1.1\r\n", "GET /file HTTP/1.0\r\n",
        "Content-Length: 10\r\n", "Content-Length: 99999999999999999999\r\n", "Content-Length: 16777217\r\n",
        "Range: bytes=-0\r\n", "Range: bytes=5-\r\n", "Range: bytes=999999-\r\n", "Connection: close\r\n",
        "\r\n", "\r\n\r\n", " ", "%", "%zz", "?a=%&b", "\n", "\r", ":", std::string(1, '\0'),
    };
    std::string blob;
    const int parts = std::uniform_int_distribution<int>(1, 12)(random);
    for (int i = 0; i < parts; ++i) {
        if (random() % 3 == 0) {
            const int n = std::uniform_int_distribution<int>(1, 64)(random);
            for (int j = 0; j < n; ++j) blob.push_back(static_cast<char>(random()));
        } else {
            blob += pieces[random() % std::size(pieces)];
        }
    }
    return blob;
}

TEST_F(HttpAbuse, GarbageFromManyPeers) {
    std::vector<std::thread> peers;
    for (int t = 0; t < 8; ++t) {
        peers.emplace_back([this, t] {
            // Fixed seeds, one per thread, make each peer send the same blobs in every run; only
            // the interleaving of the 8 * 40 connections changes.
            std::mt19937 random(1234u + static_cast<unsigned>(t));
            for (int i = 0; i < 40; ++i) {
                RawClient client(server.port());
                if (!client.connected()) continue;
                client.send(randomBlob(random));
                switch (random() % 3) {
                case 0: { // reset at once
                    // With zero linger, closing the descriptor sends a reset instead of an orderly
                    // end.
                    const linger abort{1, 0};
                    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    break;
                }
                case 1: // half close, then read what comes
                    ::shutdown(client.fd(), SHUT_WR);
                    // The result is ignored: random input may or may not lead to a close, and only
                    // the survival of the server counts.
                    client.closedWithin(500);
                    break;
                default:
                    client.readSome(50);
                }
            }
        });
    }
    for (auto& peer : peers) peer.join();
    expectServing();
}

TEST_F(HttpAbuse, TruncatedBodiesAndHeads) {
    // Cuts a request in three places: 13 of 1000 body bytes, a head without its blank line, and a
    // second pipelined request broken off in its version.
    const std::string cases[] = {
        "POST /ok HTTP/1.1\r\nContent-Length: 1000\r\n\r\nonly a little",
        "GET /ok HTTP/1.1\r\nHost: x\r\n",
        "GET /ok HTTP/1.1\r\n\r\nGET /ok HTT",
    };
    for (const auto& text : cases) {
        RawClient client(server.port());
        client.send(text);
        // The client goes out of scope after this short read, so the peer vanishes while the
        // server still waits for the rest.
        client.readSome(100);
    }
    expectServing();
}

TEST_F(HttpAbuse, CrowdOfIdlePeersDoesNotHoldUpStop) {
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<RawClient>(server.port()));
        // Odd peers send 4 of 50 promised body bytes and every tenth opens an event stream: 50
        // half requests, 10 streams and 40 silent connections.
        if (i % 2) crowd.back()->send("POST /ok HTTP/1.1\r\nContent-Length: 50\r\n\r\nhalf");
        if (i % 10 == 0) crowd.back()->send("GET /events HTTP/1.1\r\n\r\n");
    }
    expectServing();
    const auto started = test::Clock::now();
    // The whole crowd is still connected at this point, so stop has to end those connections
    // itself instead of waiting for the peers.
    server.stop();
    EXPECT_LT(test::Clock::now() - started, std::chrono::seconds(2));
    for (auto& client : crowd) EXPECT_TRUE(client->closedWithin(2000));
}

} // namespace
} // namespace qn::web
