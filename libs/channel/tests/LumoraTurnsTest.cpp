// Client packets go to the pages in turns and only as fast as the pages
// run them: real client programs on loopback, pages that record what they
// are handed and say "done" when the test lets them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "LumoraTestSupport.h"
#include "LumoraTurns.h"
#include "qn/web/Json.h"

using namespace qn::channel;
using namespace lumoratest;
using qn::web::Json;

namespace {

class LumoraTurns : public ::testing::Test {
protected:
    void SetUp() override {
        settings.bindAddress = "127.0.0.1";
        settings.port = 0;
        std::string error;
        ASSERT_TRUE(server.start(settings, layout.hooks(), preview.hooks(), {}, &error)) << error;
        ready();
    }
    void ready() {
        server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:ready");
        server.onConsoleMessage(LumoraServer::Page::preview, "__lumora__:ready");
    }
    // Both pages ran n more packets.
    void done(int n) {
        for (int i = 0; i < n; ++i) {
            server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:done");
            server.onConsoleMessage(LumoraServer::Page::preview, "__lumora__:done");
        }
    }
    // The packets the layout page was handed, in order.
    std::vector<std::string> handed() {
        std::vector<std::string> out;
        const std::string head = "window.__lumora&&__lumora.receive(";
        for (const auto& s : layout.scripts()) {
            if (!s.starts_with(head)) continue;
            const std::size_t comma = s.find(',');
            const auto text = Json::parse(std::string_view(s).substr(comma + 1, s.size() - comma - 3));
            out.push_back(text ? text->asString("") : "(unreadable)");
        }
        return out;
    }
    // How many stay handed while the pages run nothing.
    std::size_t settledHanded() {
        std::size_t before = 0;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::size_t now = handed().size();
            if (now == before) return now;
            before = now;
        }
    }
    Json clients() { return *Json::parse(server.clientsJson()); }
    bool counted(std::size_t client, std::int64_t packets) {
        return eventually([&] {
            const Json list = clients();
            return list.items().size() > client && list.items()[client].getInt("packets", 0) == packets;
        });
    }
    bool logged(const std::string& message) {
        for (const auto& e : log->entries(1000, 0))
            if (e.message == message) return true;
        return false;
    }

    std::shared_ptr<LumoraLog> log = std::make_shared<LumoraLog>();
    // Before the server: its threads call the pages until it is gone.
    PageRecorder layout, preview;
    LumoraServer server{"main", log};
    LumoraServer::Settings settings;
};

std::string lines(const std::string& who, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("{{\"{}\":{}}}\r\n", who, i);
    return out;
}

} // namespace

TEST(PacketTurns, ClientsInTurnAndWhoPassesABoundIsForgotten) {
    PacketTurns turns({.packetsPerClient = 3, .bytesPerClient = 10, .bytes = 16});
    const std::vector<std::pair<int, std::string>> arriving = {{1, "a1"}, {1, "a2"}, {2, "b1"}, {1, "a3"}, {3, "c1"}};
    for (const auto& [client, text] : arriving) EXPECT_TRUE(turns.add(client, text).empty()) << text;
    const auto take = [&](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i)
            if (auto p = turns.next()) out.push_back(p->text);
        return out;
    };
    EXPECT_EQ(take(6), (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3"}));
    EXPECT_TRUE(turns.empty());

    // More packets than the bound: that client and all it sends after are gone.
    for (const char* text : {"a4", "a5", "a6"}) EXPECT_TRUE(turns.add(1, text).empty());
    EXPECT_TRUE(turns.add(2, "b2").empty());
    EXPECT_EQ(turns.add(1, "a7"), std::vector<int>{1});
    EXPECT_TRUE(turns.add(1, "a8").empty());
    // More bytes than the bound.
    EXPECT_EQ(turns.add(2, "bbbbbbbbb"), std::vector<int>{2});
    EXPECT_TRUE(turns.empty());

    // All together past theirs: the one that holds most goes.
    EXPECT_TRUE(turns.add(3, "cccccccc").empty());
    EXPECT_TRUE(turns.add(4, "dddddd").empty());
    EXPECT_EQ(turns.add(5, "eee"), std::vector<int>{3});
    EXPECT_EQ(take(3), (std::vector<std::string>{"dddddd", "eee"}));

    // Once its reader ended the id is no longer remembered.
    turns.left(1);
    EXPECT_TRUE(turns.add(1, "a9").empty());
    EXPECT_EQ(take(1), std::vector<std::string>{"a9"});
}

TEST_F(LumoraTurns, OneClientsBacklogNeverWaitsInFrontOfAnothersPacket) {
    TcpClient flood(server.port()), other(server.port());
    ASSERT_TRUE(flood.send(lines("a", 200)));
    ASSERT_TRUE(counted(0, 200));
    // The pages hold a few they have not run, not the whole backlog.
    const std::size_t window = settledHanded();
    EXPECT_GE(window, 4u);
    EXPECT_LE(window, 128u);
    ASSERT_TRUE(other.send("{\"b\":0}\r\n"));
    ASSERT_TRUE(counted(1, 1));
    EXPECT_EQ(settledHanded(), window);

    // Its turn comes right after the flood's next one.
    done(2);
    ASSERT_TRUE(eventually([&] { return handed().size() == window + 2; }));
    EXPECT_EQ(handed()[window + 1], "{\"b\":0}");

    // The rest in order, each once, as the pages get through them.
    for (std::size_t n = window + 2; n < 201; ++n) {
        done(1);
        ASSERT_TRUE(eventually([&] { return handed().size() == n + 1; })) << n;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) expected.push_back(fmt::format("{{\"a\":{}}}", i));
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(window) + 1, "{\"b\":0}");
    EXPECT_EQ(handed(), expected);
    EXPECT_EQ(preview.scripts().size(), layout.scripts().size());
}

TEST_F(LumoraTurns, AClientWithTooManyPacketsWaitingIsToldAndDropped) {
    TcpClient flood(server.port()), other(server.port());
    ASSERT_TRUE(eventually([&] { return clients().items().size() == 2; }));
    ASSERT_TRUE(flood.send(lines("a", 2100)));
    const auto told = flood.lines(1, 10000);
    ASSERT_EQ(told.size(), 1u);
    const Json packet = *Json::parse(told[0]);
    EXPECT_EQ(packet.getString("$type", ""), "Tessel.Packets.ServerLogPacket, Tessel.Packets");
    EXPECT_EQ(packet.getString("LogType", ""), "Error");
    EXPECT_EQ(packet.getString("Message", ""), "Too many packets waiting to be run, disconnecting");
    EXPECT_TRUE(flood.waitClosed(5000));
    EXPECT_TRUE(eventually([&] { return clients().items().size() == 1; }));
    EXPECT_TRUE(logged("Client 1 has too many packets waiting to be run, disconnecting"));

    // Its packets went with it: the other client's comes next.
    const std::size_t window = settledHanded();
    ASSERT_TRUE(other.send("{\"b\":0}\r\n"));
    ASSERT_TRUE(counted(0, 1));
    done(1);
    ASSERT_TRUE(eventually([&] { return handed().size() == window + 1; }));
    EXPECT_EQ(handed().back(), "{\"b\":0}");
    done(static_cast<int>(window));
    EXPECT_EQ(settledHanded(), window + 1);
}

TEST_F(LumoraTurns, APageThatLoadsAgainIsNotOwedWhatItsOldDocumentHad) {
    TcpClient client(server.port());
    ASSERT_TRUE(client.send(lines("a", 300)));
    ASSERT_TRUE(counted(0, 300));
    const std::size_t window = settledHanded();
    // The old documents never say done for what they had.
    server.pageLoading(LumoraServer::Page::layout);
    server.pageLoading(LumoraServer::Page::preview);
    ready();
    EXPECT_GT(settledHanded(), window);
    EXPECT_LE(settledHanded(), 3 * window);
}

TEST_F(LumoraTurns, PacketsWaitingForPagesThatGoDownForGoodGoOnToBeRefused) {
    server.pageLoading(LumoraServer::Page::layout);
    server.pageLoading(LumoraServer::Page::preview);
    TcpClient client(server.port());
    ASSERT_TRUE(client.send(lines("a", 100)));
    ASSERT_TRUE(counted(0, 100));
    // The pages keep a few while they load; the rest wait their turn here.
    EXPECT_TRUE(client.lines(1, 300).empty());
    server.pageGone(LumoraServer::Page::preview, "test");
    server.pageGone(LumoraServer::Page::layout, "test");
    // Those still here go on at once, and the client hears that none ran.
    std::size_t dropped = 0;
    for (const auto& e : log->entries(1000, 0))
        if (e.message.starts_with("The layout page is down (test)")) dropped = std::stoul(e.message.substr(e.message.rfind("; ") + 2));
    ASSERT_GT(dropped, 0u);
    std::size_t refused = 0;
    for (const auto& line : client.lines(1000, 2000))
        refused += line.find("The layout page is down: the packet was not executed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(refused, 100 - dropped);
}
