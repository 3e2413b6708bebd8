#pragma once

// Shared state of one run of the client-program server. Every thread of the
// run (readers, snapshot, subscribers) holds a reference, so a detached
// reader that outlives stop() never touches a destroyed server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>

#include "LumoraTurns.h"
#include "qn/channel/LumoraServer.h"

namespace qn::channel {

// One connected client program; the line server's session for it.
struct LumoraClient final : qn::web::LineSession {
    int id = 0;
    std::string remote;
    std::int64_t connected = 0;
    std::atomic<std::uint64_t> packets{0};
    std::weak_ptr<qn::web::LineConnection> connection;
    // Kept by the reader until it has ended, also past stop(); the client
    // leaves the list (and so lets go of the state) when it is closed.
    std::shared_ptr<LumoraServer::State> state;

    void line(std::string_view line) override;
    void dropped(qn::web::LineDrop reason) override;
    void closed() override;
};

struct PageSlot {
    LumoraServer::PageHooks hooks;
    bool ready = false;
    std::deque<std::pair<int, std::string>> waiting;
    // Packets handed to the ready page that it has not said it ran.
    std::size_t inPage = 0;
    // The layouts report handed back to the page when it says ready after
    // loading again; empty when there is none. With giveUp the page only
    // announces them gone: it went away again soon after each of the last
    // hand-overs.
    std::string restore;
    bool giveUp = false;
    // The operator reloads the page to start clean: what it had is handed
    // over only to be announced gone, and the reload is no loss.
    bool startClean = false;
    std::string handed; // the last list handed over, and when
    std::chrono::steady_clock::time_point handedAt{};
    int quickLosses = 0; // in a row, each soon after a hand-over
    // The layout page's graphics as they were when it was lost, to be
    // handed back with the layouts, and the last ones handed back.
    std::string graphicsRestore;
    std::string graphicsHanded;
    // Its engine stays down: it never says ready again, and nothing waits for it.
    bool down = false;
    bool exists() const { return static_cast<bool>(hooks.executeJavaScript); }
};

struct LumoraServer::State {
    std::string channelId;
    std::shared_ptr<LumoraLog> log;
    std::shared_ptr<int> nextClientId; // under clientMutex
    Settings settings;                 // fixed for the run

    std::atomic<bool> running{false};
    std::uint16_t port = 0;

    mutable std::mutex clientMutex;
    std::list<std::shared_ptr<LumoraClient>> clients;

    mutable std::mutex pageMutex;
    PageSlot pages[3];
    std::string layouts = "[]", graphics = "[]", masks = "{}", timing = "{}";
    // What the layout page keeps of its graphics to bring them back after a
    // loss, and those that did not come back: {"restored", "instances", "lost"}.
    std::string graphicsKept;
    // The last state packet number the layout page used; the host's own
    // state packets go on from it.
    std::atomic<int> lastSequence{0};

    std::mutex previewMutex;
    std::condition_variable previewReady;
    std::vector<std::pair<int, bool>> previewRequests;

    struct Question {
        std::promise<std::string> answer;
        bool stopped = false;
    };
    std::mutex questionMutex;
    std::map<int, std::shared_ptr<Question>> questions;
    int nextQuestionId = 1;

    int subscription = 0;

    // Client packets waiting for room in the pages, taken in turns by one
    // thread (LumoraTurns.cpp). A client may have as many waiting as a page
    // that loads keeps.
    std::mutex turnMutex;
    std::condition_variable turnReady;
    PacketTurns turns{{.packetsPerClient = 2000, .bytesPerClient = 32u * 1024 * 1024, .bytes = 256u * 1024 * 1024}};
    // From a reader: waits its turn; a client over the bounds is told and dropped.
    void queuePacket(int clientId, std::string_view packet);
    bool pagesHaveRoom() const;
    // The page ran a packet it was handed (or could not read it).
    void pageRanPacket(Page page);
    void wakeTurns();

    // Operations shared by the TCP side and the page side.
    void logLine(std::string_view level, std::string_view message);
    void send(int clientId, std::string_view text);
    // A ServerLogPacket of the host's own; logType "Warning" or "Error".
    void sendServerLog(int clientId, std::string_view logType, std::string_view message);
    void deliver(int clientId, std::string_view packet);
    bool answerPictureRequest(int clientId, const std::string& type, std::string_view packet);
    std::optional<std::string> askPage(std::string_view question, const qn::web::Json& argument, int timeoutMs,
                                       Page page);
    void pageSaidReady(Page page);
    // Under pageMutex: what the page had before it was lost, handed back
    // once it is ready again.
    void handBack(Page page);
};

std::string pageName(LumoraServer::Page page);
void runSnapshots(std::shared_ptr<LumoraServer::State> state);
void runTurns(std::shared_ptr<LumoraServer::State> state);

} // namespace qn::channel
