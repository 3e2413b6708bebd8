#include <fmt/format.h>

#include "HttpServerState.h"

namespace qn::web {

namespace {

constexpr int kEventSendTimeoutMs = 2'000;

void appendEvent(std::string& out, std::string_view event, std::string_view data) {
    fmt::format_to(std::back_inserter(out), "event: {}\ndata: {}\n\n", event, data);
}

} // namespace

void HttpServer::setEventStream(std::string path, InitialEvents initialEvents) {
    state_->eventPath = std::move(path);
    state_->initialEvents = std::move(initialEvents);
}

std::size_t HttpServer::eventClientCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->eventClients.size();
}

void HttpServer::broadcast(std::string_view event, std::string_view data) {
    std::vector<std::shared_ptr<Connection>> clients;
    {
        std::lock_guard lock(state_->mutex);
        clients = state_->eventClients;
    }
    if (clients.empty()) return;
    std::string text;
    appendEvent(text, event, data);
    for (const auto& client : clients) {
        std::lock_guard lock(client->sendMutex);
        // A stalled reader fails after the send time-out; its own thread
        // then sees the shut-down socket and removes it.
        if (!client->sendLocked(text)) client->shutdownSocket();
    }
}

void HttpServer::State::serveEvents(const std::shared_ptr<Connection>& connection, const HttpRequest& request) {
    net::setTimeouts(connection->socket, 0, kEventSendTimeoutMs);
    // The stream carries the status: only allowed origins may read it.
    std::string text =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n" +
        corsHeaders(request, true) +
        "X-Accel-Buffering: no\r\n"
        "\r\n"
        "retry: 2000\n\n";
    if (initialEvents)
        for (const auto& [event, data] : initialEvents()) appendEvent(text, event, data);
    if (!connection->sendAll(text)) return;
    {
        std::lock_guard lock(mutex);
        eventClients.push_back(connection);
    }
    char discard[512];
    // No deadline here: a listener may stay for hours.
    while (running && net::receiveSome(connection->socket, discard, sizeof discard) > 0) {
    }
}

} // namespace qn::web
