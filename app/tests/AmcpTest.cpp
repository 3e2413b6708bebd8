// The AMCP server over loopback with the command handler: raw lines in,
// answer bytes out, and the helpers the commands rely on.

#include "AppTestSupport.h"

#include "lumoranative/AmcpCommands.h"
#include "lumoranative/AmcpServer.h"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

// A loopback peer that reads raw bytes.
class Peer {
public:
    // `from`: the loopback address to connect from (127.0.0.1 unless given).
    explicit Peer(std::uint16_t port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    bool send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything that arrives until `count` bytes are in, the peer closes or
    // the time is up.
    std::string read(std::size_t count, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buffer_.size() < count && !closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) closed_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string out = buffer_.substr(0, std::min(count, buffer_.size()));
        buffer_.erase(0, out.size());
        return out;
    }
    // Ends the connection with a reset instead of an orderly close.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }
    bool waitClosed(int timeoutMs) {
        read(std::string::npos, timeoutMs);
        return closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

TEST(AmcpWords, SplitFollowsQuoteAndBackslashRules) {
    using W = std::vector<std::string>;
    const std::vector<std::pair<std::string, W>> cases = {
        {"CG 1-10 ADD 1 \"lower thirds/name\" 1 \"{\\\"f0\\\":\\\"Ann\\\"}\"",
         {"CG", "1-10", "ADD", "1", "lower thirds/name", "1", "{\"f0\":\"Ann\"}"}},
        {"\"abc\"def", {"abc", "def"}},
        {"a \"\" b", {"a", "", "b"}},
        {"  \t ", {}},
        {"a\tb  c", {"a", "b", "c"}},
        {"x\"y\\z", {"x\"y\\z"}},               // quotes and backslashes inside a plain word
        {"\"a\\nb\\\\c\"", {"a\nb\\c"}},
        {"\"open end", {"open end"}},
        {"\"ends with\\", {"ends with\\"}},
    };
    for (const auto& [line, words] : cases) EXPECT_EQ(splitAmcpLine(line), words) << line;
}

TEST(AmcpData, TemplateDataBecomesJson) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "{}"},
        {" \t\r\n", "{}"},
        {R"( {"a":1})", R"({"a":1})"},
        {"[1,2]", "[1,2]"},
        {"{not json", R"("{not json")"},
        {"  plain text", R"("plain text")"},
        {R"(<templateData><componentData id="f0"><data id="text" value="Ann" /></componentData>)"
         R"(<componentData id='f1'><data id='text' value='B &amp;amp; &lt;C&gt;'/></componentData></templateData>)",
         R"({"f0":"Ann","f1":"B & <C>"})"},
        {R"(<COMPONENTDATA ID = "k" >  <DATA ID="x" VALUE="1"/><componentData id="k"><data id="x" value="2"/>)"
         R"(<componentData id="j"><data id="x" value='say "hi"'/>)",
         R"({"k":"2","j":"say \"hi\""})"},
        {R"(<componentData id="f0"><other/><data id="t" value="no"/>)", R"("<componentData id=\"f0\"><other/><data id=\"t\" value=\"no\"/>")"},
        {R"(<p>&amp;lt;</p>)", R"("<p>&amp;lt;</p>")"},
        {R"(<componentData id="e"><data id="t" value="&amp;lt;&#10;&apos;&quot;&amp;amp;amp;x"/>)", R"({"e":"&lt;\n'\"&x"})"},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(templateDataToJson(text).dump(-1), json) << text;
}

TEST(AmcpData, FourMegabytesOfCraftedDataAreReadWithoutHarm) {
    const std::size_t size = 4u * 1024 * 1024;
    // One long quoted key, one long run of entities, many openings that never close.
    std::string longKey = "<componentData id=\"" + std::string(size, 'k') + "\"><data id=\"t\" value=\"v\"/>";
    EXPECT_EQ(templateDataToJson(longKey).members().at(0).first.size(), size);
    std::string amps = "<componentData id=\"a\"><data id=\"t\" value=\"&amp;";
    for (std::size_t i = 0; i < size / 4; ++i) amps += "amp;";
    amps += "\"/>";
    EXPECT_EQ(templateDataToJson(amps).getString("a", ""), "&");
    std::string openings;
    while (openings.size() < size) openings += "<componentData id='x'><data id='y' value=";
    EXPECT_TRUE(templateDataToJson(openings).isString());
}

TEST(AmcpData, ModeNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1080i50", "1080i5000"}, {"720p5994", "720p5994"}, {"1080p2398", "1080p2398"}, {"1080p25", "1080p2500"}};
    for (const auto& [format, name] : cases) {
        ChannelConfig config;
        config.format = format;
        EXPECT_EQ(amcpModeName(config), name) << format;
    }
}

// A server with the real handler over a library folder and a stand-in channel.
class AmcpOverLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(folder.path() / "Lower Thirds" / "Name.ograf.json",
                  R"({"$schema":"ograf","id":"lt","name":"Lower third","main":"lt.mjs"})");
        writeText(folder.path() / "bug.ograf.json", R"({"$schema":"ograf","id":"bug","name":"Bug","main":"b.mjs"})");
        library->setFolder(folder.path());
        ChannelConfig config;
        config.id = "main";
        config.format = "1080i50";
        channel = std::make_shared<StandInChannel>(config);
        channel->running = true;
        context->setChannel(channel);
        port = freePort();
        std::string error;
        const auto shared = context;
        ASSERT_TRUE(server.start("127.0.0.1", port,
                                 [shared](const std::vector<std::string>& w, const std::string& l) {
                                     return handleAmcpCommand(*shared, w, l);
                                 },
                                 &error))
            << error;
    }
    TempFolder folder{"qn-amcp"};
    std::shared_ptr<GraphicsLibrary> library = std::make_shared<GraphicsLibrary>();
    std::shared_ptr<AmcpContext> context = std::make_shared<AmcpContext>(library);
    std::shared_ptr<StandInChannel> channel;
    AmcpServer server;
    std::uint16_t port = 0;
};

TEST_F(AmcpOverLoopback, RawLinesGetTheirAnswerBytes) {
    const std::string noPage = "502 CG FAILED\r\n"; // the stand-in channel has no page to ask
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"VERSION\r\n", "201 VERSION OK\r\n2.3.3 Varnel Lumora Native 26.11.4\r\n"},
        {"version extra\n", "201 VERSION OK\r\n2.3.3 Varnel Lumora Native 26.11.4\r\n"},
        {"PING\nPiNg hello world\n", "PONG\r\nPONG hello\r\n"},
        {"\r\n\n   \t\nPING\r", "PONG\r\n"},
        {"INFO\r\n", "200 INFO OK\r\n1 1080i5000 PLAYING\r\n\r\n"},
        {"INFO 1\r\n", "400 ERROR\r\nINFO 1 NOT IMPLEMENTED\r\n"},
        {"PLAY 1-10\r\n", "400 ERROR\r\nPLAY 1-10 NOT IMPLEMENTED\r\n"},
        {"CG\r\n", "402 CG ERROR\r\n"},
        {"CLEAR\r\n", "402 CLEAR ERROR\r\n"},
        {"CG 2-10 ADD 1 lt 1\r\n", "401 CG ERROR\r\n"},
        {"CG 0 ADD 1 lt 1\r\n", "401 CG ERROR\r\n"},
        {"CLEAR 2\r\n", "401 CLEAR ERROR\r\n"},
        {"CG 1-10000 ADD 1 lt 1\r\n", "403 CG ERROR\r\n"},
        {"CG 1--5 ADD 1 lt 1\r\n", "403 CG ERROR\r\n"},
        {"CLEAR 1-10000\r\n", "403 CLEAR ERROR\r\n"},
        {"CG 1-10\r\n", "402 CG ERROR\r\n"},
        {"CG 1-10 STOP\r\n", "402 CG ERROR\r\n"},
        {"CG 1-10 JUMP\r\n", "402 CG ERROR\r\n"},
        {"CG 1-10 JUMP 1\r\n", "400 ERROR\r\nCG 1-10 JUMP 1 NOT IMPLEMENTED\r\n"},
        {"CG 1-10 ADD 1 lt\r\n", "402 CG ERROR\r\n"},
        {"CG 1-10 ADD 1 nothing 1\r\n", "404 CG ERROR\r\n"},
        {"CG 1-10 UPDATE 1\r\n", "402 CG ERROR\r\n"},
        {"CG 1-10 INVOKE 1\r\n", "402 CG ERROR\r\n"},
        {"cg 1-10 add 1 \"LOWER THIRDS\\\\NAME\" 1\r\n", noPage},
        {"CG 1-10 CLEAR\r\n", noPage},
        {"CLEAR 1\r\n", "502 CLEAR FAILED\r\n"},
        {"TLS\r\n", ""}, // checked below
    };
    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    for (const auto& [sent, answer] : cases) {
        if (answer.empty()) continue;
        ASSERT_TRUE(peer.send(sent));
        EXPECT_EQ(peer.read(answer.size()), answer) << sent;
    }
    // A command split over two packets is answered once it is complete.
    peer.send("PI");
    EXPECT_EQ(peer.read(1, 200), "");
    peer.send("NG x\r\n");
    EXPECT_EQ(peer.read(8), "PONG x\r\n");

    // The template list, with a prefix filter in any case.
    const auto lt = *library->find("lt");
    const auto time = fmt::format("{:%Y%m%d%H%M%S}", std::chrono::sys_seconds{std::chrono::seconds(lt.modified / 1000)});
    const std::string ltLine = fmt::format("\"Lower Thirds/Name\" {} {}\r\n", lt.size, time);
    const auto bug = *library->find("bug");
    const std::string all = "200 TLS OK\r\n" + ltLine +
                            fmt::format("\"bug\" {} {}\r\n", bug.size, fmt::format("{:%Y%m%d%H%M%S}",
                                        std::chrono::sys_seconds{std::chrono::seconds(bug.modified / 1000)})) + "\r\n";
    peer.send("TLS\r\n");
    EXPECT_EQ(peer.read(all.size()), all);
    peer.send("tls lower\r\n");
    EXPECT_EQ(peer.read(14 + ltLine.size()), "200 TLS OK\r\n" + ltLine + "\r\n");
    peer.send("TLS zzz\r\n");
    EXPECT_EQ(peer.read(14), "200 TLS OK\r\n\r\n");

    // BYE closes without a word; what followed it is not run.
    peer.send("BYE\r\nPING\r\n");
    EXPECT_TRUE(peer.waitClosed(5000));
    EXPECT_EQ(peer.read(1, 100), "");
}

TEST_F(AmcpOverLoopback, ARequestIdComesBackBeforeTheStatusLine) {
    const std::string id64(64, 'i'), id200(200, 'i');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"REQ a1 VERSION\r\n", "RES a1 201 VERSION OK\r\n2.3.3 Varnel Lumora Native 26.11.4\r\n"},
        {"REQ x PING\r\n", "RES x 202 PING OK\r\n"},
        {"REQ x ping hello\r\n", "RES x 202 PING OK\r\n"},
        {"PING\r\n", "PONG\r\n"},
        {"REQ 7 INFO\r\n", "RES 7 200 INFO OK\r\n1 1080i5000 PLAYING\r\n\r\n"},
        {"REQ q-1 cg 1-10 add 1 nothing 1\r\n", "RES q-1 404 CG ERROR\r\n"},
        {"REQ q CG 2-10 PLAY 1\r\n", "RES q 401 CG ERROR\r\n"},
        {"REQ q CLEAR 1-5\r\n", "RES q 502 CLEAR FAILED\r\n"}, // the stand-in channel has no page
        {"REQ q FOO 1\r\n", "RES q 400 ERROR\r\nFOO 1 NOT IMPLEMENTED\r\n"},
        {"REQ a REQ b PING\r\n", "RES a 400 ERROR\r\nREQ b PING NOT IMPLEMENTED\r\n"},
        {" \tREQ lead PING\r\n", "RES lead 202 PING OK\r\n"},
        {"REQ " + id64 + " PING\r\n", "RES " + id64 + " 202 PING OK\r\n"},
        // Not a request: answered as a line without an id always was.
        {"REQ  VERSION\r\n", "400 ERROR\r\nREQ  VERSION NOT IMPLEMENTED\r\n"},
        {"REQ\r\n", "400 ERROR\r\nREQ NOT IMPLEMENTED\r\n"},
        {"REQ abc\r\n", "400 ERROR\r\nREQ abc NOT IMPLEMENTED\r\n"},
        {"REQ abc  \t\r\n", "400 ERROR\r\nREQ abc  \t NOT IMPLEMENTED\r\n"},
        {"REQ " + id200 + " PING\r\n", "400 ERROR\r\nREQ " + id200 + " PING NOT IMPLEMENTED\r\n"},
        {"REQ \xC3\xA9 PING\r\n", "400 ERROR\r\nREQ \xC3\xA9 PING NOT IMPLEMENTED\r\n"},
        {"req a PING\r\n", "400 ERROR\r\nreq a PING NOT IMPLEMENTED\r\n"},
    };
    Peer peer(port);
    ASSERT_TRUE(peer.connected());
    for (const auto& [sent, answer] : cases) {
        ASSERT_TRUE(peer.send(sent));
        EXPECT_EQ(peer.read(answer.size()), answer) << sent;
    }
    EXPECT_EQ(peer.read(1, 100), ""); // nothing more than the answers

    // A command that fails inside still answers with its id.
    channel->pageThrows = true;
    peer.send("REQ t CG 1-10 STOP 1\r\nCG 1-10 STOP 1\r\n");
    const std::string failed = "RES t 500 FAILED\r\n500 FAILED\r\n";
    EXPECT_EQ(peer.read(failed.size()), failed);
    channel->pageThrows = false;

    // BYE sends nothing, id or not, and what followed it is not run.
    peer.send("REQ b BYE\r\nREQ c PING\r\n");
    EXPECT_TRUE(peer.waitClosed(5000));
    EXPECT_EQ(peer.read(1, 100), "");
}

TEST_F(AmcpOverLoopback, AnHttpRequestIsClosedBeforeItsLinesRun) {
    Peer peer(port);
    peer.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n\r\nPING\r\nCLEAR 1\r\n");
    EXPECT_TRUE(peer.waitClosed(5000));
    EXPECT_EQ(peer.read(1, 100), "");
    // A command line that only looks a bit like one is still a command.
    Peer other(port);
    other.send("PING HTTP/1.1\r\n");
    EXPECT_EQ(other.read(13), "PONG HTTP/1.1");
}

TEST_F(AmcpOverLoopback, OnePeerAddressHoldsAtMostSixtyFourConnections) {
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<Peer>(port, "127.0.0.1"));
        ASSERT_TRUE(held.back()->send("PING\r\n"));
        ASSERT_EQ(held.back()->read(6), "PONG\r\n") << i;
    }
    Peer over(port, "127.0.0.1");
    over.send("PING\r\n");
    EXPECT_TRUE(over.waitClosed(5000));
    Peer other(port, "127.0.0.2");
    ASSERT_TRUE(other.send("PING\r\n"));
    EXPECT_EQ(other.read(6), "PONG\r\n");
    EXPECT_EQ(server.clientCount(), 65);
}

TEST_F(AmcpOverLoopback, FourMegabytesPendingStayOneByteMoreCloses) {
    const std::string chunk(1024 * 1024, 'x');
    Peer keeps(port);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(keeps.send(chunk));
    keeps.send("\r\n");
    EXPECT_EQ(keeps.read(15), "400 ERROR\r\nxxxx");
    Peer drops(port);
    for (int i = 0; i < 4; ++i) drops.send(chunk);
    drops.send("y");
    EXPECT_TRUE(drops.waitClosed(10000));
}

TEST_F(AmcpOverLoopback, ALineOfCraftedTemplateDataIsAnswered) {
    // Just under the cap: one long quoted key inside the UPDATE's data word.
    std::string line = "CG 1-10 UPDATE 1 \"<componentData id=\\\"";
    line += std::string(4u * 1024 * 1024 - 200, 'k');
    line += "\\\"><data id=\\\"t\\\" value=\\\"&amp;amp;\\\"/>\"\r\n";
    Peer peer(port);
    ASSERT_TRUE(peer.send(line));
    EXPECT_EQ(peer.read(15, 20000), "502 CG FAILED\r\n"); // the stand-in channel has no page
    peer.send("PING\r\n");
    EXPECT_EQ(peer.read(6), "PONG\r\n");
}

TEST_F(AmcpOverLoopback, IdsCountOnAndStopClosesOpenConnections) {
    LogMark mark;
    {
        Peer first(port);
        first.send("PING\r\n");
        EXPECT_EQ(first.read(6), "PONG\r\n");
        EXPECT_EQ(server.clientCount(), 1);
        const auto started = std::chrono::steady_clock::now();
        server.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_TRUE(first.waitClosed(5000));
        EXPECT_FALSE(server.isRunning());
        EXPECT_EQ(server.clientCount(), 0);
    }
    std::string error;
    ASSERT_TRUE(server.start("*", port, [](const auto&, const auto&) { return AmcpServer::Answer{"OK\r\n", false}; }, &error));
    Peer second(port);
    second.send("X\r\n");
    EXPECT_EQ(second.read(4), "OK\r\n");
    bool sawOne = false, sawTwo = false;
    for (const auto& e : mark.since()) {
        sawOne |= e.message.rfind("AMCP: client 1 connected from 127.0.0.1:", 0) == 0;
        sawTwo |= e.message.rfind("AMCP: client 2 connected from 127.0.0.1:", 0) == 0;
    }
    EXPECT_TRUE(sawOne);
    EXPECT_TRUE(sawTwo);
}

TEST_F(AmcpOverLoopback, StartsAndStopsWhileClientsTalk) {
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> done{false};
        std::vector<std::thread> talkers;
        for (int t = 0; t < 4; ++t)
            talkers.emplace_back([&, p = port] {
                for (int n = 0; n < 200 && !done; ++n) {
                    Peer peer(p);
                    if (!peer.connected() || !peer.send("PING\r\nINFO\r\n")) continue;
                    peer.read(6, 1000);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.stop();
        EXPECT_EQ(server.clientCount(), 0);
        std::string error;
        const auto shared = context;
        EXPECT_TRUE(server.start("127.0.0.1", port,
                                 [shared](const std::vector<std::string>& w, const std::string& l) {
                                     return handleAmcpCommand(*shared, w, l);
                                 },
                                 &error))
            << error;
        done = true;
        for (auto& t : talkers) t.join();
    }
    Peer last(port);
    last.send("PING\r\n");
    EXPECT_EQ(last.read(6), "PONG\r\n");
}

TEST_F(AmcpOverLoopback, StartFailuresSayWhy) {
    AmcpServer other;
    std::string error;
    EXPECT_FALSE(other.start("127.0.0.1", port, {}, &error));
    EXPECT_EQ(error, fmt::format("cannot listen on port {} (in use, e.g. by CasparCG?)", port));
    EXPECT_FALSE(other.start("localhost", freePort(), {}, &error));
    EXPECT_EQ(error, "invalid bind address localhost");
    EXPECT_FALSE(other.isRunning());
}

TEST_F(AmcpOverLoopback, AThrowingHandlerAnswers500AndAResetPeerIsDropped) {
    server.stop();
    std::string error;
    ASSERT_TRUE(server.start("127.0.0.1", port,
                             [](const std::vector<std::string>& w, const std::string&) -> AmcpServer::Answer {
                                 if (w[0] == "THROW") throw std::runtime_error("boom");
                                 return {"OK\r\n", false};
                             },
                             &error));
    Peer peer(port);
    peer.send("THROW\r\nNEXT\r\n");
    EXPECT_EQ(peer.read(16), "500 FAILED\r\nOK\r\n");
    Peer resetting(port);
    resetting.send("NEXT\r\n");
    EXPECT_EQ(resetting.read(4), "OK\r\n");
    EXPECT_EQ(server.clientCount(), 2);
    resetting.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.clientCount() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.clientCount(), 1);
}

} // namespace
} // namespace lumoranative::test
