// The server's limits with short deadlines: the shared body budget, the
// connection cap, the head, body and keep-alive deadlines, and what they
// must not cut (event streams, slow handlers).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>

#include "HttpTestSupport.h"

namespace qn::web {
namespace {

using test::RawClient;

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const auto deadline = test::Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (test::Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string post(std::size_t length) {
    return "POST /size HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class HttpLimits : public ::testing::Test {
protected:
    void start(const HttpServer::Limits& limits) {
        server.setLimits(limits);
        server.route("POST", "/size", [this](const HttpRequest& r) {
            ++handled;
            return HttpResponse::json(Json(static_cast<std::int64_t>(r.body.size())), 200);
        });
        server.route("GET", "/ok", [](const HttpRequest&) { return HttpResponse::json(Json("ok"), 200); });
        server.route("GET", "/slow", [](const HttpRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            return HttpResponse::json(Json("slow"), 200);
        });
        server.setEventStream("/events", {});
        ASSERT_TRUE(test::listenOnFreePort(server));
    }

    static int status(RawClient& client, int timeoutMs = 5000) {
        const auto a = client.readAnswer(timeoutMs);
        return a ? a->status : 0;
    }

    HttpServer server;
    std::atomic<int> handled{0};
};

TEST_F(HttpLimits, BodiesOverTheBudgetWaitUnreadThen503) {
    HttpServer::Limits limits;
    limits.bodyBudgetBytes = 1'000'000;
    limits.bodyProgressTimeoutMs = 600;
    start(limits);
    const std::size_t big = 700'000;

    RawClient first(server.port());
    first.send(post(big) + std::string(1000, 'a'));
    // The first body holds its share while it trickles in.
    ASSERT_TRUE(waitFor([&] { return server.bodyBytesReserved() == big; }));
    RawClient second(server.port());
    const auto asked = test::Clock::now();
    second.send(post(big));
    std::string part(200'000, 'b');
    // Within the progress deadline, so the first stays alive.
    for (int i = 0; i < 3; ++i) {
        first.send(part);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(status(second, 5000), 503);
    EXPECT_GE(test::Clock::now() - asked, std::chrono::milliseconds(600));
    EXPECT_TRUE(second.closedWithin(5000));
    first.send(std::string(big - 1000 - 3 * part.size(), 'c'));
    EXPECT_EQ(status(first), 200);
    EXPECT_EQ(handled, 1);

    // Once the first is done its room is free again; small bodies never wait.
    RawClient third(server.port());
    third.send(post(big) + std::string(big, 'd'));
    EXPECT_EQ(status(third), 200);
    RawClient holder(server.port());
    holder.send(post(900'000) + "x");
    ASSERT_TRUE(waitFor([&] { return server.bodyBytesReserved() == 900'000; }));
    RawClient small(server.port());
    small.send(post(60'000) + std::string(60'000, 's'));
    EXPECT_EQ(status(small), 200);
    EXPECT_EQ(handled, 3);
    holder.close();
    EXPECT_TRUE(waitFor([&] { return server.bodyBytesReserved() == 0; }));
}

TEST_F(HttpLimits, ConnectionsOverTheCapAre503AndClosed) {
    HttpServer::Limits limits;
    limits.maxConnections = 4;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port()));
        held.back()->send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
        ASSERT_EQ(status(*held.back()), 200); // accepted and kept alive
    }
    RawClient over(server.port());
    const auto a = over.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_TRUE(over.closedWithin(5000));

    held.front()->close();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        RawClient next(server.port());
        next.send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
        served = status(next) == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
    for (std::size_t i = 1; i < held.size(); ++i) {
        held[i]->send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(status(*held[i]), 200);
    }
}

TEST_F(HttpLimits, OnePeerAddressHoldsAtMostItsShareOfTheCap) {
    HttpServer::Limits limits;
    limits.maxConnections = 6;
    limits.maxConnectionsPerPeer = 3;
    start(limits);
    const std::string get = "GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1"));
        held.back()->send(get);
        ASSERT_EQ(status(*held.back()), 200);
    }
    RawClient over(server.port(), "127.0.0.1");
    const auto refused = over.readAnswer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("too many connections from this address"), std::string::npos) << refused->body;
    EXPECT_TRUE(over.closedWithin(5000));

    // The other addresses share the rest of the cap.
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
        held.push_back(std::make_unique<RawClient>(server.port(), from));
        held.back()->send(get);
        EXPECT_EQ(status(*held.back()), 200) << from;
    }
    RawClient full(server.port(), "127.0.0.4");
    const auto whole = full.readAnswer();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 503);
    EXPECT_NE(whole->body.find("too many connections\""), std::string::npos) << whole->body;

    // A connection of the first address that ends gives its place back.
    held.front()->close();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        RawClient next(server.port(), "127.0.0.1");
        next.send(get);
        served = status(next) == 200;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(served);
}

TEST_F(HttpLimits, HeadsBodiesAndIdleConnectionsHaveDeadlines) {
    HttpServer::Limits limits;
    limits.headTimeoutMs = 400;
    limits.bodyProgressTimeoutMs = 400;
    limits.idleTimeoutMs = 600;
    start(limits);

    RawClient silent(server.port());
    RawClient slowloris(server.port());
    slowloris.send("GET /ok HTTP/1.1\r\n");
    bool closed = false;
    // A header line now and then, never the blank line.
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = !slowloris.send("X-" + std::to_string(i) + ": y\r\n") || !slowloris.readSome(100);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(slowloris.buffer(), "");
    EXPECT_TRUE(silent.closedWithin(5000));
    EXPECT_EQ(silent.buffer(), "");

    RawClient stalled(server.port());
    stalled.send(post(100) + "only part");
    EXPECT_TRUE(stalled.closedWithin(5000));
    EXPECT_EQ(stalled.buffer(), "");
    EXPECT_EQ(handled, 0);

    // Between requests a kept-alive connection may wait longer than a head.
    RawClient idle(server.port());
    idle.send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status(idle), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    idle.send("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(status(idle), 200);
    EXPECT_TRUE(idle.closedWithin(5000));
}

TEST_F(HttpLimits, EventStreamsAndSlowHandlersAreNotCut) {
    HttpServer::Limits limits;
    limits.headTimeoutMs = 200;
    limits.bodyProgressTimeoutMs = 200;
    limits.idleTimeoutMs = 200;
    start(limits);
    RawClient listener(server.port());
    listener.send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(listener.readText("retry: 2000\n\n"));
    RawClient slow(server.port());
    slow.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto a = slow.readAnswer(5000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "\"slow\"");
    // Well past every deadline: the listener is still there.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(server.eventClientCount(), 1u);
    server.broadcast("status", "{}");
    EXPECT_TRUE(listener.readText("event: status\ndata: {}\n\n"));
}

TEST(HttpLimitsDefaults, AsSpecified) {
    const HttpServer::Limits limits;
    EXPECT_EQ(limits.maxConnections, 512u);
    EXPECT_EQ(limits.maxConnectionsPerPeer, 256u);
    EXPECT_EQ(limits.bodyBudgetBytes, 128u * 1024 * 1024);
    EXPECT_EQ(limits.headTimeoutMs, 10'000);
    EXPECT_EQ(limits.bodyProgressTimeoutMs, 10'000);
    EXPECT_EQ(limits.idleTimeoutMs, 60'000);
}

TEST(DescriptorLimit, RaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur > 256) {
        rlimit lowered = before;
        lowered.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    const std::uint64_t figure = raiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
    EXPECT_EQ(figure, static_cast<std::uint64_t>(after.rlim_cur));
}

} // namespace
} // namespace qn::web
