// Port sources over TCP and UDP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qn/test/LineClient.h>

#include "HttpPeerSupport.h" // free ports, tcpConnects
#include "RunningSource.h"
#include "sources/port/PortConnections.h"

namespace qn::channel::test {
namespace {

// The settings of a port source: `port` and the other keys of its "port"
// object, then members beside it.
std::string portSource(const std::string& port, const std::string& keys, const std::string& beside = "") {
    return R"({"name":"P","type":"port","port":{"port":)" + port + keys + "}" + beside + "}";
}

int freeUdpPort() {
    return freeLoopbackPort(SOCK_DGRAM);
}

bool sendUdp(const char* from, int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                        static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// A listener on loopback that takes one client and sends it what the test says.
class Feeder {
public:
    Feeder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
    }
    ~Feeder() {
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    int port() const { return port_; }
    bool accept(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        client_ = ::accept(fd_, nullptr, nullptr);
        return client_ >= 0;
    }
    void send(const std::string& bytes) { ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void closeClient() {
        ::close(client_);
        client_ = -1;
    }

private:
    int fd_ = -1, client_ = -1, port_ = 0;
};

std::vector<std::string> lines(Running& s) {
    std::vector<std::string> out;
    for (const auto& v : s.valuesNow()) out.push_back(v.getString("line", ""));
    return out;
}

TEST(PortSource, SocketErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {EADDRINUSE, "the port is used by another program"},
        {ENETUNREACH, "the host is unreachable"},
        {EHOSTUNREACH, "the host is unreachable"},
        {ECONNRESET, "the connection was reset"},
        {ETIMEDOUT, "no answer (timeout)"},
        {ECONNREFUSED, "the connection was refused"},
        {EACCES, "socket error 13"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(socketErrorText(code), text) << code;
}

TEST(PortSource, TcpClientToAClosedPortRetries) {
    const std::string port = std::to_string(freeTcpPort());
    Running s(portSource(port, R"(,"layer":"tcpClient","host":"127.0.0.1")"));
    const std::string target = "127.0.0.1:" + port;
    ASSERT_TRUE(s.waitStatus("error", "Unable to connect to " + target + ": the connection was refused - trying again"));
    EXPECT_TRUE(s.waitStatus("waiting", "Connecting to " + target));
    Running unknown(portSource(port, R"(,"layer":"tcpClient","host":"no-such-host.invalid")"));
    EXPECT_TRUE(unknown.waitStatus(
        "error", "Unable to connect to no-such-host.invalid:" + port + ": the host name is unknown - trying again",
        15000));
}

// A peer that ends every connection at once: the source retries every 2 s
// and reports connecting, connected and the failure each time; the manager
// logs the failure once.
TEST(PortSource, TcpClientRetriesLogTheirFailureOnce) {
    Feeder peer;
    DataSources sources;
    LogLines log;
    const std::string port = std::to_string(peer.port());
    sources.apply({sourceConfig(portSource(port, R"(,"layer":"tcpClient","host":"127.0.0.1")"))});
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(peer.accept(10000)) << attempt;
        peer.closeClient();
    }
    const std::string failure = "127.0.0.1:" + port + " closed the connection - trying again";
    ASSERT_TRUE(waitFor([&] {
        const Json status = sources.status();
        return status.items().size() == 1 && status.items()[0].getString("message", "") == failure;
    }));
    int logged = 0;
    for (const auto& line : log.since()) logged += line == "Source P: " + failure ? 1 : 0;
    EXPECT_EQ(logged, 1);
    sources.stopAll();
}

TEST(PortSource, TcpClientLinesRecordsAndTheStatusRule) {
    Feeder feeder;
    const std::string port = std::to_string(feeder.port());
    Running s(portSource(port, R"(,"layer":"tcpClient","host":"127.0.0.1","lineEnd":[13,10],"format":"json")",
                          R"(,"mappings":[{"name":"a","offset":1,"length":2,"trim":true}])"));
    ASSERT_TRUE(feeder.accept());
    const std::string target = "127.0.0.1:" + port;
    ASSERT_TRUE(s.waitStatus("waiting", "Connected to " + target + ", no data yet"));
    feeder.send(std::string("\r\n  \r\n{\"v\":\"a\0b\"}\r\n{broken\r\n[1]\r", 32)); // blank lines are skipped; [1] has no end yet
    auto first = s.waitValue([](const Json&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getString("type", ""), "port");
    EXPECT_EQ(first->getString("line", ""), "{\"v\":\"ab\"}"); // the NUL is gone
    EXPECT_EQ(first->getString("format", ""), "json");
    EXPECT_EQ(first->get("mappings").dump(), R"([{"name":"a","offset":1,"length":2,"trim":true}])");
    EXPECT_FALSE(first->has("queued"));
    EXPECT_TRUE(waitFor([&] {
        for (const auto& [state, message] : s.statusesNow())
            if (state == "error" && message.starts_with("A line was left out: ")) return true;
        return false;
    }));
    feeder.send("\n");
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "[1]"; }));
    EXPECT_EQ(lines(s), (std::vector<std::string>{"{\"v\":\"ab\"}", "[1]"}));

    // The peer goes: an error, a retry, and "ok" once connected again.
    feeder.closeClient();
    ASSERT_TRUE(s.waitStatus("error", target + " closed the connection - trying again"));
    ASSERT_TRUE(feeder.accept(5000));
    EXPECT_TRUE(s.waitStatus("ok", "Connected to " + target));
}

TEST(PortSource, TcpServerTakesSixtyClients) {
    const int portNumber = freeTcpPort();
    const std::string port = std::to_string(portNumber);
    Running s(portSource(port, R"(,"layer":"tcpServer")"));
    const std::string listening = "Listening on TCP port " + port + " · ";
    ASSERT_TRUE(s.waitStatus("waiting", listening + "0 clients, no data yet"));
    std::vector<std::unique_ptr<qn::test::LineClient>> clients;
    clients.push_back(std::make_unique<qn::test::LineClient>(static_cast<std::uint16_t>(portNumber)));
    ASSERT_TRUE(s.waitStatus("waiting", listening + "1 client, no data yet"));
    clients.front()->send("one\r");
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "one"; }));
    for (int i = 1; i < 60; ++i)
        clients.push_back(std::make_unique<qn::test::LineClient>(static_cast<std::uint16_t>(portNumber)));
    ASSERT_TRUE(s.waitStatus("ok", listening + "60 clients"));
    qn::test::LineClient extra(static_cast<std::uint16_t>(portNumber));
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(waitFor([&] { return !extra.send("x\r") || !extra.send("x\r"); }, 5000)); // closed at once
    clients.back()->send("last\r");
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "last"; }));
    clients.erase(clients.begin() + 1, clients.end());
    EXPECT_TRUE(s.waitStatus("ok", listening + "1 client"));

    // A second source on the same port.
    Running second(portSource(port, R"(,"layer":"tcpServer")"));
    EXPECT_TRUE(second.waitStatus(
        "error", "Unable to listen on TCP port " + port + ": the port is used by another program - trying again"));
}

TEST(PortSource, UdpFromHostAndLineEndOnPacket) {
    const int portNumber = freeUdpPort();
    const std::string port = std::to_string(portNumber);
    Running s(portSource(port, R"(,"layer":"udpReceiver","fromHost":"127.0.0.2","lineEndOnPacket":true)"));
    ASSERT_TRUE(s.waitStatus("waiting", "Receiving on UDP port " + port + ", no data yet"));
    // Until the first datagram from 127.0.0.2 arrives, resend (UDP may be
    // bound a moment after the status).
    ASSERT_TRUE(waitFor([&] {
        sendUdp("127.0.0.1", portNumber, "from one");
        sendUdp("127.0.0.2", portNumber, "from two");
        return !s.valuesNow().empty();
    }));
    for (const auto& line : lines(s)) EXPECT_EQ(line, "from two");

    Running unknown(portSource(port, R"(,"layer":"udpReceiver","fromHost":"no-such-host.invalid")"));
    EXPECT_TRUE(unknown.waitStatus("error", "The host no-such-host.invalid (only from it) is unknown - trying again",
                                   15000));
}

TEST(PortSource, UdpLinesSpanDatagrams) {
    const int portNumber = freeUdpPort();
    Running s(portSource(std::to_string(portNumber), R"(,"layer":"udpReceiver")"));
    ASSERT_TRUE(s.waitStatus("waiting", "Receiving on UDP port " + std::to_string(portNumber) + ", no data yet"));
    ASSERT_TRUE(sendUdp("127.0.0.1", portNumber, "ab"));
    ASSERT_TRUE(sendUdp("127.0.0.1", portNumber, "c\rd\re"));
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "d"; }));
    EXPECT_EQ(lines(s), (std::vector<std::string>{"abc", "d"}));
}

TEST(PortSource, PacedRecordsCarryTheirQueue) {
    Feeder feeder;
    Running s(portSource(std::to_string(feeder.port()),
                         R"(,"layer":"tcpClient","host":"127.0.0.1","hold":0.2,"minHold":0.1)"));
    ASSERT_TRUE(feeder.accept());
    feeder.send("1\r2\r3\r");
    ASSERT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "3"; }));
    const auto values = s.valuesNow();
    ASSERT_EQ(values.size(), 3u);
    // The first may leave before the others are queued; the last leaves none.
    EXPECT_EQ(lines(s), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_LE(values[1].getInt("queued", -1), 1);
    EXPECT_GE(values[1].getInt("queued", -1), 0);
    EXPECT_EQ(values[2].getInt("queued", -1), 0);
}

// Descriptor numbers above 1023 must not break the waits.
TEST(PortSource, WorksWithManyDescriptorsOpen) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        const int fd = ::dup(0);
        if (fd < 0) break;
        held.push_back(fd);
    }
    ASSERT_GE(held.size(), 1100u);
    Feeder feeder;
    Running s(portSource(std::to_string(feeder.port()), R"(,"layer":"tcpClient","host":"127.0.0.1")"));
    ASSERT_TRUE(feeder.accept());
    feeder.send("high\r");
    EXPECT_TRUE(s.waitValue([](const Json& v) { return v.getString("line", "") == "high"; }));
    s.stop();
    for (int fd : held) ::close(fd);
}

} // namespace
} // namespace qn::channel::test
