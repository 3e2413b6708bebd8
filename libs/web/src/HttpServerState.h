#pragma once

// What the server shares with its connection threads. The threads hold it
// by shared pointer, so one still inside a slow handler when stop() gives up
// waiting never touches a destroyed server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "HttpAdmission.h"
#include "linux/HttpSocket.h"
#include "qn/web/HttpServer.h"

namespace qn::web {

// Only the connection's own thread closes its socket; every other thread
// only shuts it down, under a lock the closing thread also takes, so a
// socket number that the system hands out again is never touched.
struct HttpServer::Connection {
    Connection(net::Socket s, std::string peer) : socket(s), remoteAddress(std::move(peer)) {}

    net::Socket socket;
    std::string remoteAddress;
    std::mutex sendMutex;            // every write; taken before socketMutex
    std::atomic<bool> closed{false}; // shut down (by anyone)

    bool sendAll(std::string_view data);
    // The caller holds sendMutex.
    bool sendLocked(std::string_view data);
    // Any thread: shuts the socket down in both directions, once.
    void shutdownSocket();
    // The owning thread only, once, at the very end.
    void closeSocket();

private:
    std::mutex socketMutex;
    bool released = false; // the number was given back to the system
};

struct HttpServer::State {
    std::vector<Route> routes;
    Fallback fallback;
    std::string eventPath;
    InitialEvents initialEvents;
    Limits limits;
    std::uint16_t port = 0; // the listening port, for the loopback origins
    std::unique_ptr<detail::AdmissionRule> admission =
        std::make_unique<detail::AdmissionRule>(Admission{}, net::machineNames);

    std::atomic<bool> running{false};
    mutable std::mutex mutex; // connections and eventClients only
    std::condition_variable changed;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::shared_ptr<Connection>> eventClients;

    // Bytes of request bodies being received, across all connections.
    std::mutex budgetMutex;
    std::condition_variable budgetFreed;
    std::uint64_t budgetUsed = 0;
    // False when the deadline passed (or the server stopped) without room.
    bool reserveBody(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
    void releaseBody(std::uint64_t bytes);

    static void acceptLoop(std::shared_ptr<State> state, net::Socket listener);
    void serveConnection(const std::shared_ptr<Connection>& connection);
    void endConnection(const std::shared_ptr<Connection>& connection);
    // The admission rule, then the route table.
    HttpResponse answer(HttpRequest& request) const;
    HttpResponse dispatch(HttpRequest& request) const;
    HttpResponse serveFallback(const HttpRequest& request, HttpResponse response) const;
    void serveEvents(const std::shared_ptr<Connection>& connection, const HttpRequest& request);
    std::string corsHeaders(const HttpRequest& request, bool privateAnswer) const;
};

} // namespace qn::web
