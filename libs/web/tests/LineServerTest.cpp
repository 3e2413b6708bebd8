#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "LineTestSupport.h"
#include "qn/web/LineServer.h"
#include "qn/web/Log.h"

using namespace qn::web;
using linetest::LineClient;
using linetest::waitUntil;

namespace {

// Records what the server hands a connection; optionally echoes each line
// back or holds the reader inside line() until released.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<LineDrop> drops;
    int closed = 0;
    bool echo = false;
    bool hold = false, inLine = false, released = false;
    std::vector<std::shared_ptr<LineConnection>> connections;

    std::size_t lineCount() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
    std::vector<LineDrop> dropList() {
        std::lock_guard lock(mutex);
        return drops;
    }
    int closedCount() {
        std::lock_guard lock(mutex);
        return closed;
    }
    std::shared_ptr<LineConnection> connection(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < connections.size() ? connections[i] : nullptr;
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class Session final : public LineSession {
public:
    Session(std::shared_ptr<Recorder> r, std::weak_ptr<LineConnection> c) : r_(std::move(r)), c_(std::move(c)) {}
    void line(std::string_view line) override {
        std::unique_lock lock(r_->mutex);
        r_->lines.emplace_back(line);
        if (r_->hold) {
            r_->inLine = true;
            r_->changed.notify_all();
            r_->changed.wait(lock, [&] { return r_->released; });
        }
        const bool echo = r_->echo;
        lock.unlock();
        auto c = c_.lock();
        if (!echo || !c) return;
        if (line == "quit") {
            c->send("bye\r\n");
            c->closeAfterSent();
            return;
        }
        c->send("echo:" + std::string(line) + "\r\n");
    }
    void dropped(LineDrop reason) override {
        std::lock_guard lock(r_->mutex);
        r_->drops.push_back(reason);
    }
    void closed() override {
        std::lock_guard lock(r_->mutex);
        ++r_->closed;
    }

private:
    std::shared_ptr<Recorder> r_;
    std::weak_ptr<LineConnection> c_;
};

class LineServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qn::setLogLevel(qn::LogLevel::warn);
        settings.bindAddress = "127.0.0.1";
        settings.port = 0;
    }
    void TearDown() override {
        server.reset();
        // The recorder holds the connections, which hold their sessions.
        std::lock_guard lock(recorder->mutex);
        recorder->connections.clear();
    }
    void listen() {
        auto made = std::make_unique<LineServer>();
        const auto r = recorder;
        ASSERT_EQ(made->listen(settings,
                                 [r](const std::shared_ptr<LineConnection>& c) {
                                     std::lock_guard lock(r->mutex);
                                     r->connections.push_back(c);
                                     return std::make_shared<Session>(r, c);
                                 }),
                  LineServer::ListenResult::ok);
        server = std::move(made);
    }
    std::uint16_t port() const { return server->port(); }
    std::shared_ptr<LineConnection> waitConnection(std::size_t i) {
        waitUntil([&] { return recorder->connection(i) != nullptr; });
        return recorder->connection(i);
    }

    LineServer::Settings settings;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<LineServer> server;
};

} // namespace

TEST_F(LineServerTest, FramingByCrLfAndCrLf) {
    const std::string longLine(200 * 1024, 'L');
    const std::string bufferSized(65536, 'B');
    struct Case {
        std::vector<std::string> sends;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"a\rb\nc\r\n"}, {"a", "b", "c"}},
        {{"\r\n\n\r", "x\n"}, {"x"}},
        {{"sp", "li", "t\r"}, {"split"}},
        {{"one\r", "\ntwo\n"}, {"one", "two"}},
        // Longer than the receive buffer, with short lines after it in the same send.
        {{longLine + "\nnext\rlast", "\n"}, {longLine, "next", "last"}},
        {{bufferSized, "\r" + bufferSized + "\n"}, {bufferSized, bufferSized}},
    };
    listen();
    for (const auto& c : cases) {
        const std::size_t before = recorder->lineCount();
        LineClient client(port());
        ASSERT_TRUE(client.connected());
        for (const auto& s : c.sends) {
            ASSERT_TRUE(client.send(s));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // separate receives
        }
        ASSERT_TRUE(waitUntil([&] { return recorder->lineCount() == before + c.lines.size(); }));
        std::lock_guard lock(recorder->mutex);
        const std::vector<std::string> got(recorder->lines.begin() + static_cast<std::ptrdiff_t>(before),
                                           recorder->lines.end());
        EXPECT_EQ(got, c.lines);
    }
    EXPECT_EQ(server->heldLineBytes(), 0u);
}

TEST_F(LineServerTest, AnswersLeaveInTheOrderOfTheLines) {
    recorder->echo = true;
    listen();
    LineClient client(port());
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += "cmd " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(client.send(batch));
    const auto answers = client.lines(200);
    ASSERT_EQ(answers.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(answers[static_cast<std::size_t>(i)], "echo:cmd " + std::to_string(i) + "\r");
}

TEST_F(LineServerTest, AnAnswerCanEndTheConversation) {
    recorder->echo = true;
    listen();
    LineClient client(port());
    ASSERT_TRUE(client.send("a\nquit\nb\n"));
    EXPECT_EQ(client.lines(3, 5000), (std::vector<std::string>{"echo:a\r", "bye\r"}));
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_TRUE(waitUntil([&] { return recorder->closedCount() == 1; }));
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"a", "quit"})); // lines after it are not handed on
    EXPECT_TRUE(recorder->drops.empty());
}

TEST_F(LineServerTest, LineCap) {
    settings.maxLineBytes = 1024 * 1024;
    listen();
    LineClient client(port());
    ASSERT_TRUE(client.send(std::string(settings.maxLineBytes, 'a')));
    EXPECT_FALSE(client.waitClosed(300)); // exactly the cap is kept
    EXPECT_TRUE(recorder->dropList().empty());
    ASSERT_TRUE(client.send("a"));
    EXPECT_TRUE(client.waitClosed(5000));
    EXPECT_TRUE(waitUntil([&] { return recorder->closedCount() == 1; }));
    EXPECT_EQ(recorder->dropList(), std::vector<LineDrop>{LineDrop::lineTooLong});
    EXPECT_EQ(recorder->lineCount(), 0u);
    EXPECT_EQ(server->heldLineBytes(), 0u);
}

TEST_F(LineServerTest, OnePeerAddressHoldsAtMostItsShare) {
    EXPECT_EQ(LineServer::Settings{}.maxConnectionsPerPeer, 64u);
    settings.maxConnectionsPerPeer = 3;
    listen();
    std::vector<std::unique_ptr<LineClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<LineClient>(port(), 0, "127.0.0.1"));
        ASSERT_NE(waitConnection(static_cast<std::size_t>(i)), nullptr) << i;
    }
    // The next one of that address is closed without a session; another
    // address still gets in.
    LineClient over(port(), 0, "127.0.0.1");
    EXPECT_TRUE(over.waitClosed(5000));
    LineClient other(port(), 0, "127.0.0.2");
    ASSERT_NE(waitConnection(3), nullptr);
    EXPECT_TRUE(other.send("hello\n"));
    EXPECT_TRUE(waitUntil([&] { return recorder->lineCount() == 1; }));
    EXPECT_EQ(recorder->connection(3)->remote().substr(0, 10), "127.0.0.2:");

    // A place that comes free can be taken again.
    held.front()->close();
    EXPECT_TRUE(waitUntil([&] { return recorder->closedCount() == 1; }));
    LineClient again(port(), 0, "127.0.0.1");
    ASSERT_NE(waitConnection(4), nullptr);
    EXPECT_FALSE(again.waitClosed(200));
    EXPECT_EQ(recorder->closedCount(), 1);
}

TEST_F(LineServerTest, PeerThatStopsReadingIsDroppedWhileOthersGoOn) {
    settings.sendTimeoutMs = 1000;
    listen();
    LineClient stalled(port(), 4096);
    const auto toStalled = waitConnection(0);
    LineClient reader(port());
    const auto toReader = waitConnection(1);
    const auto blob = std::make_shared<const std::string>(std::string(256 * 1024, 'x') + "\n");
    for (int i = 0; i < 20; ++i) {
        toStalled->send(blob);
        ASSERT_TRUE(toReader->send(blob));
        ASSERT_EQ(reader.lines(1, 5000).size(), 1u) << i; // not held up by the stalled peer
    }
    EXPECT_TRUE(waitUntil([&] { return recorder->closedCount() == 1; }, 20000));
    EXPECT_EQ(recorder->dropList(), std::vector<LineDrop>{LineDrop::notReading});
    EXPECT_TRUE(toStalled->closed());
    EXPECT_FALSE(toStalled->send("late\n"));
    EXPECT_FALSE(toReader->closed());
}

TEST_F(LineServerTest, QueueOverItsCapIsDropped) {
    settings.maxQueuedBytes = 1024 * 1024;
    settings.sendTimeoutMs = 120000; // only the queue rule can drop it here
    listen();
    LineClient stalled(port(), 4096);
    const auto c = waitConnection(0);
    const auto blob = std::make_shared<const std::string>(std::string(512 * 1024, 'x') + "\n");
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) refused = !c->send(blob);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(stalled.waitClosed(10000));
    EXPECT_EQ(recorder->dropList(), std::vector<LineDrop>{LineDrop::notReading});
}

TEST_F(LineServerTest, LineOverTheBudgetWaitsUnread) {
    settings.lineBudgetBytes = 2 * 1024 * 1024;
    listen();
    const std::string first(1536 * 1024, 'F');
    const std::string second(12 * 1024 * 1024, 'S');
    LineClient a(port());
    ASSERT_TRUE(a.send(first));
    ASSERT_TRUE(waitUntil([&] { return server->heldLineBytes() >= first.size(); }));
    LineClient b(port());
    // The server stops reading b once the budget is used: b's send stalls.
    const std::size_t sent = b.sendFor(second, 1500);
    EXPECT_LT(sent, second.size()) << sent;
    EXPECT_LE(server->heldLineBytes(), settings.lineBudgetBytes);
    EXPECT_EQ(recorder->closedCount(), 0);
    // a's line was begun first: it may go on past the budget (else lines
    // that wait for each other's room could wait for good), and once it
    // ends, its room goes to b, whose line then arrives whole.
    const std::string rest(1024 * 1024, 'F');
    ASSERT_TRUE(a.send(rest + "\n"));
    EXPECT_EQ(b.sendFor(second.substr(sent) + "\n", 20000), second.size() - sent + 1);
    ASSERT_TRUE(waitUntil([&] { return recorder->lineCount() == 2; }, 20000));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->lines[0], first + rest);
        EXPECT_EQ(recorder->lines[1], second);
    }
    EXPECT_TRUE(waitUntil([&] { return server->heldLineBytes() == 0; }));
}

TEST_F(LineServerTest, StopWithAReaderStillInsideItsHandler) {
    recorder->hold = true;
    listen();
    LineClient client(port());
    ASSERT_TRUE(client.send("held\nnot handed on\n"));
    {
        std::unique_lock lock(recorder->mutex);
        ASSERT_TRUE(recorder->changed.wait_for(lock, std::chrono::seconds(5), [&] { return recorder->inLine; }));
    }
    server->stopListening();
    EXPECT_EQ(server->closeConnections(200), 1u);
    EXPECT_EQ(server->port(), 0);
    server.reset(); // the reader keeps what it uses
    recorder->release();
    EXPECT_TRUE(waitUntil([&] { return recorder->closedCount() == 1; }));
    EXPECT_EQ(recorder->lineCount(), 1u);
    EXPECT_TRUE(client.waitClosed(5000));
}

TEST_F(LineServerTest, SendingToAPeerThatLeftRaisesNoSigpipe) {
    // The reader is held, so only the writer meets the closed peer.
    recorder->hold = true;
    listen();
    auto client = std::make_unique<LineClient>(port());
    ASSERT_TRUE(client->send("x\n"));
    const auto c = waitConnection(0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(recorder->mutex);
        return recorder->inLine;
    }));
    client.reset();
    for (int i = 0; i < 50 && recorder->dropList().empty(); ++i) {
        c->send("line\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(recorder->dropList(), std::vector<LineDrop>{LineDrop::notReading});
    recorder->release();
    EXPECT_TRUE(waitUntil([&] { return recorder->closedCount() == 1; }));
}

TEST_F(LineServerTest, ListenFailures) {
    listen();
    LineServer other;
    auto settingsFor = [&](std::string address, std::uint16_t p) {
        LineServer::Settings s;
        s.bindAddress = std::move(address);
        s.port = p;
        return s;
    };
    const auto refuse = [](const std::shared_ptr<LineConnection>&) { return std::shared_ptr<LineSession>(); };
    EXPECT_EQ(other.listen(settingsFor("localhost", 0), refuse), LineServer::ListenResult::invalidAddress);
    EXPECT_EQ(other.listen(settingsFor("127.0.0.1", port()), refuse), LineServer::ListenResult::cannotListen);
    EXPECT_EQ(other.port(), 0);
    ASSERT_EQ(other.listen(settingsFor("*", 0), refuse), LineServer::ListenResult::ok);
    // A refused connection is closed at once.
    LineClient client(other.port());
    EXPECT_TRUE(client.waitClosed(5000));
}
