#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qn/web/HttpMessage.h"

namespace qn::web {

// The control server: HTTP/1.1 on one IPv4 address, a thread per
// connection, one optional server-sent-event stream path, and a GET
// fallback whose answers are served with byte ranges.
//
// Every request passes one admission rule before any handler: a Host that
// is not this machine's gets 421 (DNS rebinding), and a page of a foreign
// origin may not POST, PUT, PATCH or DELETE (403). Requests without Origin
// (programs, scripts) and the server's own pages are not affected.
//
// Routes, the fallback, the event stream, the admission settings and the
// limits are read without locks by the connection threads: set them all
// before listen().
class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    using Fallback = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    using InitialEvents = std::function<std::vector<std::pair<std::string, std::string>>()>;

    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };

    struct Connection;

    struct Admission {
        // Host names admitted besides IP literals, "localhost" and this
        // machine's own names; a port given with a name is ignored.
        std::vector<std::string> allowedHosts;
        // Origins ("http://name:port") treated as the server's own.
        std::vector<std::string> allowedOrigins;
        // Path prefixes whose answers name an allowed Origin rather than
        // "*"; the event stream always does. Other answers (files) keep "*".
        std::vector<std::string> privatePrefixes;
    };

    struct Limits {
        std::size_t maxConnections = 512;
        // Of those, one peer address holds at most this many, so that one
        // client that opens connections without end never locks out the rest.
        std::size_t maxConnectionsPerPeer = 256;
        std::uint64_t bodyBudgetBytes = 134'217'728; // all bodies being received at once
        int headTimeoutMs = 10'000;                  // a whole request head
        int bodyProgressTimeoutMs = 10'000;          // between body bytes, and waiting for budget
        int idleTimeoutMs = 60'000;                  // keep-alive between requests
    };

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(std::string method, std::string pattern, Handler handler);
    void setFallback(Fallback fallback);
    void setEventStream(std::string path, InitialEvents initialEvents);
    void setAdmission(Admission admission);
    void setLimits(const Limits& limits);

    // In registration order, for callers that check every route.
    const std::vector<Route>& routes() const;

    bool listen(const std::string& address, std::uint16_t port, std::string* error = nullptr);
    // Safe at any time and more than once. Connection threads still busy in
    // a handler after the wait keep the server's shared state alive.
    void stop();

    // The first candidate that binds; `skip` is asked from the second on.
    std::optional<std::uint16_t> findFreePort(const std::string& address, std::uint16_t first, int count,
                                              const std::function<bool(std::uint16_t)>& skip) const;

    void broadcast(std::string_view event, std::string_view data);
    std::size_t eventClientCount() const;
    // Bytes of the body budget held by requests being received or handled.
    std::uint64_t bodyBytesReserved() const;

    // The port of the last successful listen.
    std::uint16_t port() const { return port_; }

private:
    // Shared with the connection threads (HttpServerState.h).
    struct State;

    std::shared_ptr<State> state_;
    int listenSocket_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
};

// Raises the process's soft limit of open descriptors to its hard limit, so
// that many connections do not run the server out of them; the limit in
// force afterwards.
std::uint64_t raiseDescriptorLimit();

} // namespace qn::web
