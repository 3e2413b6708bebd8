// HTTP and port sources through the application's routes: a loopback web
// server, a TCP client, a UDP sender and a pseudo-terminal feed them.
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pty.h>
#include <qn/test/LineClient.h>

#include "HttpPeerSupport.h"

#include <qn/channel/HttpCall.h>

namespace lumoranative::test {
namespace {

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

bool sendUdp(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

TEST(DataSourceLive, HttpAndPortSourcesPublishThroughTheRoutes) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    qn::channel::test::PeerProcess web = qn::channel::test::startHttpPeer();
    ASSERT_GT(web.port(), 0);
    int master = -1, slave = -1;
    char ptyName[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, ptyName, nullptr, nullptr), 0);
    ::close(slave);

    AppFixture f;
    ASSERT_TRUE(f.start());
    const int tcpPort = freePort();
    const int udpPort = freePort();
    const int closedPort = freePort();
    const Json list = Json(Json::Array{
        Json{{"name", "Web"}, {"type", "http"}, {"url", web.url("/data")}, {"interval", 0.2}},
        Json{{"name", "Tcp"}, {"type", "port"}, {"port", Json{{"layer", "tcpServer"}, {"port", tcpPort}}}},
        Json{{"name", "Udp"}, {"type", "port"},
             {"port", Json{{"layer", "udpReceiver"}, {"port", udpPort}, {"lineEndOnPacket", true}}}},
        Json{{"name", "Serial"}, {"type", "port"}, {"port", Json{{"layer", "serial"}, {"portName", ptyName}}}},
        Json{{"name", "Refused"}, {"type", "port"},
             {"port", Json{{"layer", "tcpClient"}, {"host", "127.0.0.1"}, {"port", closedPort}}}},
    });
    const std::string body = list.dump();
    ASSERT_EQ(f.call("PUT", "/api/sources", &body).status, 200);

    const auto result = [&](const std::string& name) {
        const Json answer = f.call("GET", "/api/sources/" + name).json();
        return answer.get("result");
    };
    EXPECT_TRUE(waitFor([&] { return result("Web").getString("text", "") == "{}"; }));

    qn::test::LineClient tcp(static_cast<std::uint16_t>(tcpPort));
    EXPECT_TRUE(waitFor([&] {
        if (!tcp.connected()) return false;
        return result("Tcp").getString("line", "") == "over tcp" || (tcp.send("over tcp\r"), false);
    }));
    EXPECT_TRUE(waitFor([&] { return result("Udp").getString("line", "") == "over udp" || (sendUdp(udpPort, "over udp"), false); }));
    const std::string serialLine = "over serial\r";
    EXPECT_TRUE(waitFor([&] {
        if (result("Serial").getString("line", "") == "over serial") return true;
        if (f.call("GET", "/api/sources").body.find(std::string(ptyName) + " open") != std::string::npos)
            (void)!::write(master, serialLine.data(), serialLine.size());
        return false;
    }));

    const auto stateOf = [&](const std::string& name) {
        const Json all = f.call("GET", "/api/sources").json();
        for (const auto& s : all.get("sources").items())
            if (s.getString("name", "") == name) return s;
        return Json();
    };
    EXPECT_TRUE(waitFor([&] {
        const Json s = stateOf("Refused");
        return s.getString("state", "") == "error" &&
               s.getString("message", "") == "Unable to connect to 127.0.0.1:" + std::to_string(closedPort) +
                                                 ": the connection was refused - trying again";
    }));
    EXPECT_EQ(stateOf("Tcp").getString("state", ""), "ok");
    ::close(master);
    EXPECT_TRUE(waitFor([&] {
        return stateOf("Serial").getString("message", "") ==
               std::string(ptyName) + " was closed (unplugged?) - trying again";
    }));
}

void postTo(const std::string& url, const std::string& body) {
    qn::channel::HttpCall call;
    call.method = "POST";
    call.url = url;
    call.body = body;
    qn::channel::httpCall(call, [](std::int64_t) { return true; });
}

std::string stubAnswers(const Json& pathToBody) {
    Json map = Json::object();
    for (const auto& [path, body] : pathToBody.members())
        map[path] = Json(Json::Array{Json{{"status", 200}, {"body", body}}});
    return map.dump();
}

// A webhook call of the refresh route and a hub "Changed" each bring a new
// value at once (both sources ask only every hour otherwise).
TEST(DataSourceLive, TimingServicesRefreshAtOnce) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    qn::channel::test::PeerProcess rr({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/raceresult_stub.py"}, true);
    qn::channel::test::PeerProcess zs({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/zeitscore_stub.py"}, true);
    const std::string rrBase = "http://127.0.0.1:" + std::to_string(rr.port());
    const std::string zsBase = "http://127.0.0.1:" + std::to_string(zs.port());
    postTo(rrBase + "/_ctl/answers", stubAnswers(Json{{"/_E1/api/data/count", Json(1)}}));
    postTo(zsBase + "/_ctl/answers", stubAnswers(Json{{"/api/live/events/E1/lists/12", Json{{"name", "Results"}}}}));

    AppFixture f;
    ASSERT_TRUE(f.start());
    const Json list = Json(Json::Array{
        Json{{"name", "RR"}, {"type", "raceresult"}, {"interval", 3600},
             {"raceResult", Json{{"online", false}, {"host", "127.0.0.1"}, {"port", rr.port()}, {"eventId", "E1"},
                                 {"queries", Json(Json::Array{Json{{"name", "Finished"}, {"kind", "count"}}})}}}},
        Json{{"name", "ZS"}, {"type", "zeitscore"}, {"interval", 3600},
             {"zeitScore", Json{{"server", zsBase}, {"eventId", "E1"},
                                {"queries", Json(Json::Array{Json{{"name", "Results"}, {"kind", "list"}, {"list", 12}}})}}}},
    });
    const std::string body = list.dump();
    ASSERT_EQ(f.call("PUT", "/api/sources", &body).status, 200);
    const auto text = [&](const std::string& name) {
        const Json answer = f.call("GET", "/api/sources/" + name).json();
        return Json::parse(answer.get("result").getString("text", "")).value_or(Json());
    };
    ASSERT_TRUE(waitFor([&] { return text("RR").get("Finished") == Json(1); }));
    ASSERT_TRUE(waitFor([&] { return text("ZS").get("Results").getString("Name", "") == "Results"; }));

    postTo(rrBase + "/_ctl/answers", stubAnswers(Json{{"/_E1/api/data/count", Json(2)}}));
    EXPECT_EQ(f.call("GET", "/api/sources/RR/refresh").status, 204); // as RACE RESULT's webhook calls it
    EXPECT_TRUE(waitFor([&] { return text("RR").get("Finished") == Json(2); }, 3000));

    postTo(zsBase + "/_ctl/answers", stubAnswers(Json{{"/api/live/events/E1/lists/12", Json{{"name", "Final"}}}}));
    // Pushed until the hub has joined and passes it on.
    EXPECT_TRUE(waitFor([&] {
        if (text("ZS").get("Results").getString("Name", "") == "Final") return true;
        postTo(zsBase + "/_ctl/push", "{\"type\":1,\"target\":\"Changed\",\"arguments\":[{\"lists\":[12]}]}\x1e");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    }, 8000));
}

} // namespace
} // namespace lumoranative::test
