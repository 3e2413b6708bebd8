#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "LumoraTestSupport.h"
#include "qn/channel/LumoraPackets.h"
#include "qn/web/Json.h"

using namespace qn::channel;
using namespace lumoratest;
using qn::web::Json;

namespace {

class LumoraServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings.bindAddress = "127.0.0.1";
        settings.port = 0; // any free port
    }
    bool startServer() {
        std::string error;
        const bool ok = server.start(settings, layout.hooks(), preview.hooks(), {}, &error);
        EXPECT_TRUE(ok) << error;
        // The pages are ready unless a test says otherwise.
        server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:ready");
        server.onConsoleMessage(LumoraServer::Page::preview, "__lumora__:ready");
        return ok;
    }
    std::size_t receivedPackets() {
        std::size_t n = 0;
        for (const auto& s : layout.scripts())
            if (s.starts_with("window.__lumora&&__lumora.receive(")) ++n;
        return n;
    }
    Json clients() { return *Json::parse(server.clientsJson()); }

    std::shared_ptr<LumoraLog> log = std::make_shared<LumoraLog>();
    // Before the server: its threads call the pages until it is gone.
    PageRecorder layout, preview;
    LumoraServer server{"main", log};
    LumoraServer::Settings settings;
};

} // namespace

TEST_F(LumoraServerTest, LineCuttingAndCounting) {
    ASSERT_TRUE(startServer());
    TcpClient c(server.port());
    ASSERT_TRUE(c.connected());
    // A CR LF line without a brace is ignored, empty lines are skipped, text
    // before the first brace is dropped; a line split across sends waits.
    ASSERT_TRUE(c.send("A\r\n{\"k\":1}\n\njunk{\"$type\":\"X.Y\", \"s\": \"a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.send("b\"}\r"));
    ASSERT_TRUE(eventually([&] { return receivedPackets() == 2; }));
    const auto scripts = layout.scripts();
    EXPECT_EQ(scripts[scripts.size() - 2], "window.__lumora&&__lumora.receive(1,\"{\\\"k\\\":1}\");");
    EXPECT_EQ(scripts.back(), "window.__lumora&&__lumora.receive(1,\"{\\\"$type\\\":\\\"X.Y\\\", \\\"s\\\": \\\"ab\\\"}\");");
    EXPECT_TRUE(eventually([&] { return clients().at(0).getInt("packets", -1) == 2; }));
    EXPECT_EQ(clients().at(0).getInt("id", 0), 1);
    EXPECT_TRUE(clients().at(0).getString("remote", "").starts_with("127.0.0.1:"));
    // The preview page gets the same packets.
    EXPECT_TRUE(eventually([&] { return preview.scripts().size() >= 2; }));
}

TEST_F(LumoraServerTest, SixteenMegabyteLineLimit) {
    ASSERT_TRUE(startServer());
    TcpClient c(server.port());
    ASSERT_TRUE(c.send(std::string(16u * 1024 * 1024, 'a')));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(clients().size(), 1u);
    ASSERT_TRUE(c.send("a"));
    EXPECT_TRUE(c.waitClosed(5000));
    EXPECT_TRUE(eventually([&] { return clients().size() == 0; }));
    bool warned = false;
    for (const auto& e : log->entries(100, 0)) warned |= e.message == "Client 1 sent a line over 16 MB, disconnecting";
    EXPECT_TRUE(warned);
}

TEST_F(LumoraServerTest, OnePeerAddressHoldsAtMostSixtyFourConnections) {
    ASSERT_TRUE(startServer());
    std::vector<std::unique_ptr<TcpClient>> held;
    for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<TcpClient>(server.port(), '\r', "127.0.0.1"));
    ASSERT_TRUE(eventually([&] { return clients().size() == 64; }));
    TcpClient over(server.port(), '\r', "127.0.0.1");
    EXPECT_TRUE(over.waitClosed(5000));
    TcpClient other(server.port(), '\r', "127.0.0.2");
    ASSERT_TRUE(other.send("{\"from\":2}\n"));
    EXPECT_TRUE(eventually([&] { return receivedPackets() == 1; }));
    EXPECT_EQ(clients().size(), 65u);
    EXPECT_TRUE(clients().at(64).getString("remote", "").starts_with("127.0.0.2:"));
}

TEST_F(LumoraServerTest, PageSendsReachClientsEndedByCr) {
    ASSERT_TRUE(startServer());
    TcpClient a(server.port()), b(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; }));
    server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:2:{\"to\":2}");
    server.onConsoleMessage(LumoraServer::Page::preview, "__lumora__:send:1:{\"from\":\"preview\"}");
    server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:x:{\"to\":\"all\"}");
    server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:no-second-colon");
    server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:9:{\"to\":\"gone\"}");
    EXPECT_EQ(b.lines(2), (std::vector<std::string>{"{\"to\":2}", "{\"to\":\"all\"}"}));
    EXPECT_EQ(a.lines(1), (std::vector<std::string>{"{\"to\":\"all\"}"}));
    // Nothing else, and no LF anywhere.
    EXPECT_TRUE(a.lines(1, 200).empty());
    EXPECT_TRUE(a.pending().empty());
}

TEST_F(LumoraServerTest, ClientThatStopsReadingIsDropped) {
    ASSERT_TRUE(startServer());
    TcpClient stalled(server.port());
    stalled.shrinkReceiveBuffer();
    TcpClient reader(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; }));
    const std::string big = "{\"blob\":\"" + std::string(512 * 1024, 'x') + "\"}";
    std::size_t got = 0;
    for (int i = 0; i < 40; ++i) {
        server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:0:" + big);
        got += reader.lines(1, 20000).size();
    }
    EXPECT_EQ(got, 40u);
    EXPECT_TRUE(eventually([&] { return clients().size() == 1; }, 20000));
    bool warned = false;
    for (const auto& e : log->entries(100, 0)) warned |= e.message == "Client 1 is not reading, disconnecting";
    EXPECT_TRUE(warned);
}

TEST_F(LumoraServerTest, SlowReaderCostsOnlyItself) {
    ASSERT_TRUE(startServer());
    TcpClient slow(server.port());
    slow.shrinkReceiveBuffer();
    TcpClient fast(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; }));
    // The slow client program takes 4 KiB every 2 s, for a bounded time.
    std::atomic<bool> reading{true};
    std::atomic<std::size_t> slowBytes{0};
    std::thread slowReader([&] {
        for (int i = 0; i < 20 && reading; ++i) {
            slowBytes += slow.readUpTo(4096, 100);
            for (int t = 0; t < 20 && reading; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    const std::string blob = "{\"blob\":\"" + std::string(1024 * 1024, 'x') + "\"}";
    for (int i = 0; i < 4; ++i) server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:0:" + blob);
    EXPECT_EQ(fast.lines(4, 10000).size(), 4u);
    // Got while the slow one is still connected and behind: one writer for
    // all would have had to drop it first.
    EXPECT_EQ(clients().size(), 2u);
    // Answers for the fast client arrive while the slow one is still behind
    // on the broadcasts, and until it has been slow for longer than 5 s.
    for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(7) && i < 200; ++i) {
        server.onConsoleMessage(LumoraServer::Page::layout, fmt::format("__lumora__:send:2:{{\"answer\":{}}}", i));
        ASSERT_EQ(fast.lines(1, 5000), (std::vector<std::string>{fmt::format("{{\"answer\":{}}}", i)}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reading = false;
    slowReader.join();
    EXPECT_LT(slowBytes.load(), 4 * blob.size());
    // On loopback a window reopens only once a whole segment (64 KiB) is
    // free, so such a peer may well take no byte for 5 s: then it goes, with
    // the warning, and only it.
    for (const auto& e : log->entries(100, 0)) {
        if (e.message.find("is not reading") != std::string::npos) {
            EXPECT_EQ(e.message, "Client 1 is not reading, disconnecting");
        }
    }
    EXPECT_EQ(clients().at(clients().size() - 1).getInt("id", 0), 2);
}

TEST_F(LumoraServerTest, ClientWhoseQueuePassesSixtyFourMegabytesIsDropped) {
    ASSERT_TRUE(startServer());
    TcpClient stalled(server.port());
    stalled.shrinkReceiveBuffer();
    TcpClient other(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; }));
    const auto dropped = [&] {
        for (const auto& e : log->entries(100, 0))
            if (e.message == "Client 1 is not reading, disconnecting") return true;
        return false;
    };
    const std::string blob = "{\"blob\":\"" + std::string(1024 * 1024 - 12, 'x') + "\"}";
    int sent = 0;
    for (; sent < 100 && !dropped(); ++sent) {
        server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:send:1:" + blob);
    }
    // Dropped once its queue passed 64 MiB (what the socket buffers took
    // aside), not by the time-out.
    EXPECT_TRUE(dropped());
    EXPECT_GE(sent, 64);
    EXPECT_LE(sent, 80);
    EXPECT_TRUE(stalled.waitClosed(5000));
    EXPECT_TRUE(eventually([&] { return clients().size() == 1; }));
}

TEST_F(LumoraServerTest, StartFailures) {
    struct Case {
        std::string address;
        std::string error;
    };
    LumoraServer holder("other", nullptr);
    LumoraServer::Settings busy;
    busy.bindAddress = "127.0.0.1";
    busy.port = 0;
    std::string error;
    ASSERT_TRUE(holder.start(busy, {}, {}, {}, &error));
    const std::uint16_t taken = holder.port();
    settings.bindAddress = "localhost";
    EXPECT_FALSE(server.start(settings, layout.hooks(), {}, {}, &error));
    EXPECT_EQ(error, "invalid bind address localhost");
    settings.bindAddress = "127.0.0.1";
    settings.port = taken;
    EXPECT_FALSE(server.start(settings, layout.hooks(), {}, {}, &error));
    EXPECT_EQ(error, fmt::format("cannot listen on port {} (in use, e.g. by Lumora Server?)", taken));
    EXPECT_FALSE(server.running());
    const auto entries = log->entries(10, 0);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Invalid bind address localhost");
    EXPECT_EQ(entries[1].message, fmt::format("Cannot listen on 127.0.0.1:{} (in use, e.g. by Lumora Server?)", taken));
    settings.bindAddress = "*";
    settings.port = 0;
    EXPECT_TRUE(server.start(settings, {}, {}, {}, &error)) << error;
}

TEST_F(LumoraServerTest, StopRestartAndDisabled) {
    ASSERT_TRUE(startServer());
    const auto firstPort = server.port();
    {
        TcpClient c(server.port());
        ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
        ASSERT_TRUE(startServer()); // restarts: the client is let go
        EXPECT_TRUE(c.waitClosed(5000));
    }
    server.stop();
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.clientsJson(), "[]");
    (void)firstPort;
    // Client ids are not reused across restarts.
    ASSERT_TRUE(startServer());
    TcpClient c(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
    EXPECT_EQ(clients().at(0).getInt("id", 0), 2);
    // A disabled server has pages but no socket.
    settings.enabled = false;
    PageRecorder page;
    StopsAtEnd stops{server};
    std::string error;
    ASSERT_TRUE(server.start(settings, page.hooks(), {}, {}, &error));
    EXPECT_EQ(server.port(), 0);
    server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:ready");
    server.injectPacket("{\"$type\":\"X.ShowLayoutPacket\"}");
    EXPECT_EQ(page.scripts().size(), 1u);
}

TEST_F(LumoraServerTest, PictureRequests) {
    settings.snapshotWidth = 960;
    std::string error;
    ASSERT_TRUE(server.start(settings, layout.hooks(), {}, {}, &error));
    TcpClient c(server.port());
    ASSERT_TRUE(c.send(R"({"$type":"Tessel.Packets.RequestOnAirPacket, Tessel.Packets","FullResolution":true,"RequestId":7})"
                       "\n"
                       R"({"$type":"Tessel.Packets.RequestOnAirPacket, Tessel.Packets"})"
                       "\n"
                       R"({"$type":"Tessel.Packets.RequestPreviewPacket, Tessel.Packets"})"
                       "\n"));
    const auto lines = c.lines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"$type":"Tessel.Packets.OnAirPacket, Tessel.Packets","Screenshot":"q6ur","RequestId":7})");
    EXPECT_EQ(lines[1], R"({"$type":"Tessel.Packets.OnAirPacket, Tessel.Packets","Screenshot":"q6ur","RequestId":null})");
    EXPECT_EQ(lines[2], R"({"$type":"Tessel.Packets.PreviewPacket, Tessel.Packets","Screenshot":null})");
    EXPECT_EQ(layout.jpegWidths(), (std::vector<int>{65536, 960}));
    EXPECT_EQ(receivedPackets(), 0u); // never handed to the pages
}

TEST_F(LumoraServerTest, SnapshotPageSharesOnePicturePerWidth) {
    PageRecorder snapshot;
    StopsAtEnd stops{server};
    auto hooks = snapshot.hooks();
    // The first pass is held in its repaint so that the next two requests
    // are both pending when the second pass takes them.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inFirstPass = false, released = false;
    const auto render = hooks.renderFrames;
    hooks.renderFrames = [&](int ms) {
        std::unique_lock lock(gateMutex);
        if (!inFirstPass) {
            inFirstPass = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return released; });
        }
        return render(ms);
    };
    std::string error;
    ASSERT_TRUE(server.start(settings, layout.hooks(), preview.hooks(), hooks, &error));
    server.onConsoleMessage(LumoraServer::Page::snapshot, "__lumora__:ready");
    // Answers every settle question the snapshot page is asked.
    std::atomic<bool> answering{true};
    std::thread answerer([&] {
        std::size_t seen = 0;
        while (answering) {
            const auto scripts = snapshot.scripts();
            for (; seen < scripts.size(); ++seen) {
                const auto& s = scripts[seen];
                if (s.find("__lumora.answer(") == std::string::npos) continue;
                EXPECT_NE(s.find(",\"settle\",null);"), std::string::npos) << s;
                const auto open = s.find('(') + 1;
                const std::string id = s.substr(open, s.find(',') - open);
                server.onConsoleMessage(LumoraServer::Page::snapshot, "__lumora__:answer:" + id + ":{\"ok\":true}");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    TcpClient c(server.port());
    const std::string request = R"({"$type":"Tessel.Packets.RequestPreviewPacket, Tessel.Packets"})";
    ASSERT_TRUE(c.send(request + "\r"));
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return inFirstPass; }));
    }
    ASSERT_TRUE(c.send(request + "\r" + request + "\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gateChanged.notify_all();
    const auto lines = c.lines(3);
    answering = false;
    answerer.join();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], lines[2]);
    // One picture for the first pass, one shared by the second pass's two.
    EXPECT_EQ(snapshot.jpegWidths(), (std::vector<int>{960, 960}));
}

TEST_F(LumoraServerTest, StopEndsWaitingQuestion) {
    ASSERT_TRUE(startServer());
    std::optional<std::string> answer = "unset";
    std::thread asker([&] { answer = server.askPage("inspect", Json(""), 20000); });
    ASSERT_TRUE(layout.waitScripts(1));
    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    asker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_FALSE(answer.has_value());
}

TEST_F(LumoraServerTest, ReaderOutlivingTheServerIsHarmless) {
    auto owned = std::make_unique<LumoraServer>("tmp", nullptr);
    std::string error;
    ASSERT_TRUE(owned->start(settings, layout.hooks(), {}, {}, &error));
    TcpClient c(owned->port());
    ASSERT_TRUE(eventually([&] { return *Json::parse(owned->clientsJson()) != Json::array(); }));
    owned.reset();
    c.send("{\"late\":true}\n");
    EXPECT_TRUE(c.waitClosed(5000));
}

TEST_F(LumoraServerTest, ReaderHeldPastStopReachesNoCallbackOfTheChannel) {
    // The reader is held inside the picture hook while the server stops and
    // goes away; what it does afterwards must not reach the channel.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inHook = false, released = false;
    auto pictures = std::make_shared<std::atomic<int>>(0);
    LumoraServer::PageHooks hooks = layout.hooks();
    hooks.jpeg = [&](int) {
        std::unique_lock lock(gateMutex);
        inHook = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return released; });
        return std::vector<std::uint8_t>{1, 2, 3};
    };
    settings.picturesChanged = [pictures] { ++*pictures; };
    auto owned = std::make_unique<LumoraServer>("held", log);
    std::string error;
    ASSERT_TRUE(owned->start(settings, hooks, {}, {}, &error)) << error;
    owned->onConsoleMessage(LumoraServer::Page::layout, "__lumora__:ready");
    TcpClient c(owned->port());
    ASSERT_TRUE(c.send(R"({"$type":"Tessel.Packets.RequestOnAirPacket, Tessel.Packets"})"
                       "\n"
                       R"({"$type":"Tessel.Packets.SetPropertyPacket, Tessel.Packets"})"
                       "\n"));
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return inHook; }));
    }
    owned.reset(); // waits up to 3 s for the held reader, then gives up on it
    const auto hasEntry = [&](const std::string& text) {
        for (const auto& e : log->entries(100, 0))
            if (e.message == text) return true;
        return false;
    };
    EXPECT_TRUE(hasEntry("1 connection(s) did not close in time"));
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gateChanged.notify_all();
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : log->entries(100, 0))
            if (e.message.starts_with("Client 1 (127.0.0.1:") && e.message.ends_with("disconnected after 1 packet(s)"))
                return true;
        return false;
    }, 10000));
    EXPECT_EQ(pictures->load(), 0);
    EXPECT_EQ(receivedPackets(), 0u);
}

TEST_F(LumoraServerTest, SendingToAClosedPeerRaisesNoSigpipe) {
    // The first client's reader is held in the picture hook, so it does not
    // see its peer leave: the writer's second line to it meets a reset
    // connection (EPIPE), which would end this process by SIGPIPE.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inHook = false, released = false;
    LumoraServer::PageHooks hooks = layout.hooks();
    hooks.jpeg = [&](int) {
        std::unique_lock lock(gateMutex);
        inHook = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return released; });
        return std::vector<std::uint8_t>{};
    };
    std::string error;
    ASSERT_TRUE(server.start(settings, hooks, {}, {}, &error)) << error;
    TcpClient leaving(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 1; }));
    TcpClient staying(server.port());
    ASSERT_TRUE(eventually([&] { return clients().size() == 2; }));
    ASSERT_TRUE(leaving.send(R"({"$type":"Tessel.Packets.RequestOnAirPacket, Tessel.Packets"})" "\n"));
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return inHook; }));
    }
    leaving.close();
    const auto dropped = [&] {
        for (const auto& e : log->entries(100, 0))
            if (e.message == "Client 1 is not reading, disconnecting") return true;
        return false;
    };
    for (int i = 0; i < 5 && !dropped(); ++i) {
        server.onConsoleMessage(LumoraServer::Page::layout, fmt::format("__lumora__:send:0:{{\"n\":{}}}", i));
        EXPECT_EQ(staying.lines(1), (std::vector<std::string>{fmt::format("{{\"n\":{}}}", i)}));
    }
    // Each client has its own writer: the drop may come just after the
    // other client's line.
    EXPECT_TRUE(eventually(dropped));
    {
        std::lock_guard lock(gateMutex);
        released = true;
    }
    gateChanged.notify_all();
    EXPECT_TRUE(eventually([&] { return clients().size() == 1; }));
}

TEST_F(LumoraServerTest, StopEndsTheSnapshotPagesSettleAtOnce) {
    PageRecorder snapshot;
    StopsAtEnd stops{server};
    std::string error;
    ASSERT_TRUE(server.start(settings, layout.hooks(), preview.hooks(), snapshot.hooks(), &error)) << error;
    server.onConsoleMessage(LumoraServer::Page::snapshot, "__lumora__:ready");
    TcpClient c(server.port());
    ASSERT_TRUE(c.send(R"({"$type":"Tessel.Packets.RequestPreviewPacket, Tessel.Packets"})" "\r"));
    // The page never answers "settle"; the pass would wait up to 8 s.
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : snapshot.scripts())
            if (s.find(",\"settle\",null);") != std::string::npos) return true;
        return false;
    }));
    const auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_TRUE(snapshot.jpegWidths().empty()); // no picture after the stop
}

TEST_F(LumoraServerTest, SnapshotPageThatNeverGetsReadyStillGivesAPicture) {
    PageRecorder snapshot;
    StopsAtEnd stops{server};
    std::string error;
    ASSERT_TRUE(server.start(settings, layout.hooks(), preview.hooks(), snapshot.hooks(), &error)) << error;
    TcpClient c(server.port());
    ASSERT_TRUE(c.send(R"({"$type":"Tessel.Packets.RequestPreviewPacket, Tessel.Packets","FullResolution":true})" "\r"));
    // After the 8 s the page had to get ready, its picture as it is.
    const auto lines = c.lines(1, 30000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"$type":"Tessel.Packets.PreviewPacket, Tessel.Packets","Screenshot":"q6ur"})");
    EXPECT_EQ(snapshot.jpegWidths(), (std::vector<int>{65536}));
    EXPECT_TRUE(preview.jpegWidths().empty());
    const auto entries = log->entries(100, 0);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LumoraLog::Entry& e) {
        return e.level == "debug" && e.message == "The snapshot page did not get the layouts in in time: preview picture as it is";
    }));
}
