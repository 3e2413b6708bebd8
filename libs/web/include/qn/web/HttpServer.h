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
// Routes, the fallback and the event stream are read without locks by the
// connection threads: set them all before listen().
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

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(std::string method, std::string pattern, Handler handler);
    void setFallback(Fallback fallback);
    void setEventStream(std::string path, InitialEvents initialEvents);

    bool listen(const std::string& address, std::uint16_t port, std::string* error = nullptr);
    // Safe at any time and more than once. Connection threads still busy in
    // a handler after the wait keep the server's shared state alive.
    void stop();

    // The first candidate that binds; `skip` is asked from the second on.
    std::optional<std::uint16_t> findFreePort(const std::string& address, std::uint16_t first, int count,
                                              const std::function<bool(std::uint16_t)>& skip) const;

    void broadcast(std::string_view event, std::string_view data);
    std::size_t eventClientCount() const;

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

} // namespace qn::web
