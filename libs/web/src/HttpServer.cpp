#include "qn/web/HttpServer.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "HttpHead.h"
#include "HttpServerState.h"
#include "qn/web/Log.h"

namespace qn::web {

namespace {

constexpr std::size_t kReadBytes = 16'384;
constexpr std::size_t kSendPieceBytes = 1'048'576;
constexpr int kReceiveTimeoutMs = 60'000;
constexpr int kSendTimeoutMs = 5'000;
constexpr auto kStopWait = std::chrono::seconds(3);
// Appends up to kReadBytes to `buffer`; false when the peer closed, the
// receive failed or timed out.
bool receiveMore(net::Socket socket, std::string& buffer) {
    const std::size_t old = buffer.size();
    buffer.resize(old + kReadBytes);
    const long n = net::receiveSome(socket, buffer.data() + old, kReadBytes);
    buffer.resize(old + static_cast<std::size_t>(std::max(n, 0L)));
    return n > 0;
}

std::string formatAnswer(const HttpResponse& response, bool keepAlive) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, httpStatusText(response.status));
    if (!response.contentType.empty()) out += fmt::format("Content-Type: {}\r\n", response.contentType);
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
    out += "Access-Control-Allow-Origin: *\r\n";
    for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out.reserve(out.size() + response.body.size());
    out += response.body;
    return out;
}

} // namespace

bool HttpServer::Connection::sendLocked(std::string_view data) {
    {
        std::lock_guard socketLock(socketMutex);
        if (released) return false;
    }
    while (!data.empty()) {
        const std::size_t piece = std::min(data.size(), kSendPieceBytes);
        const long n = net::sendSome(socket, data.data(), piece);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HttpServer::Connection::sendAll(std::string_view data) {
    std::lock_guard lock(sendMutex);
    return sendLocked(data);
}

void HttpServer::Connection::shutdownSocket() {
    std::lock_guard lock(socketMutex);
    if (released || closed.exchange(true)) return;
    net::shutdownBoth(socket);
}

void HttpServer::Connection::closeSocket() {
    std::lock_guard sendLock(sendMutex);
    std::lock_guard lock(socketMutex);
    if (released) return;
    if (!closed.exchange(true)) net::shutdownBoth(socket);
    net::closeSocket(socket);
    released = true;
}

HttpServer::HttpServer() : state_(std::make_shared<State>()) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::listen(const std::string& address, std::uint16_t port, std::string* error) {
    stop();
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const net::Socket socket = net::openTcpSocket();
    if (socket == net::kNoSocket) return fail("socket() failed");
    const std::optional<std::uint32_t> bindAddress = net::parseIpv4(address);
    if (!bindAddress) {
        net::closeSocket(socket);
        return fail("invalid bind address " + address);
    }
    if (!net::bindTo(socket, *bindAddress, port) || !net::listenOn(socket, 64)) {
        net::closeSocket(socket);
        return fail(fmt::format("cannot listen on {}:{} (port in use?)", address, port));
    }
    listenSocket_ = socket;
    port_ = port;
    state_->running = true;
    acceptThread_ = std::thread(&State::acceptLoop, state_, socket);
    logInfo("Control server listening on http://{}:{}/", address.empty() ? "0.0.0.0" : address, port);
    return true;
}

std::optional<std::uint16_t> HttpServer::findFreePort(const std::string& address, std::uint16_t first, int count,
                                                      const std::function<bool(std::uint16_t)>& skip) const {
    const std::optional<std::uint32_t> bindAddress = net::parseIpv4(address);
    if (!bindAddress) return std::nullopt;
    for (int i = 0; i < count && first + i <= 65535; ++i) {
        const auto candidate = static_cast<std::uint16_t>(first + i);
        if (i > 0 && skip && skip(candidate)) continue;
        const net::Socket socket = net::openTcpSocket();
        if (socket == net::kNoSocket) return std::nullopt;
        const bool bound = net::bindTo(socket, *bindAddress, candidate);
        net::closeSocket(socket);
        if (bound) return candidate;
    }
    return std::nullopt;
}

void HttpServer::stop() {
    if (!state_->running.exchange(false)) return;
    // Shutting the listener down wakes the blocked accept; it is closed only
    // once its thread has ended.
    net::shutdownBoth(listenSocket_);
    if (acceptThread_.joinable()) acceptThread_.join();
    net::closeSocket(listenSocket_);
    listenSocket_ = net::kNoSocket;

    std::unique_lock lock(state_->mutex);
    for (const auto& connection : state_->connections) connection->shutdownSocket();
    if (!state_->changed.wait_for(lock, kStopWait, [&] { return state_->connections.empty(); }))
        logWarn("Control server: {} connection(s) did not close in time", state_->connections.size());
    lock.unlock();
    logInfo("Control server stopped");
}

void HttpServer::State::acceptLoop(std::shared_ptr<State> state, net::Socket listener) {
    while (state->running) {
        std::string peer;
        const net::Socket socket = net::acceptClient(listener, &peer);
        if (socket == net::kNoSocket) {
            // Out of descriptors and the like: do not spin.
            if (state->running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!state->running) {
            net::closeSocket(socket);
            break;
        }
        net::setNoDelay(socket);
        net::setTimeouts(socket, kReceiveTimeoutMs, kSendTimeoutMs);
        auto connection = std::make_shared<Connection>(socket, std::move(peer));
        {
            std::lock_guard lock(state->mutex);
            state->connections.push_back(connection);
        }
        try {
            std::thread([state, connection] { state->serveConnection(connection); }).detach();
        } catch (const std::exception& e) {
            logWarn("Control server: cannot start a connection thread: {}", e.what());
            state->endConnection(connection);
        }
    }
}

void HttpServer::State::endConnection(const std::shared_ptr<Connection>& connection) {
    connection->closeSocket();
    std::lock_guard lock(mutex);
    std::erase(connections, connection);
    std::erase(eventClients, connection);
    changed.notify_all();
}

void HttpServer::State::serveConnection(const std::shared_ptr<Connection>& connection) {
    try {
        std::string buffer;
        while (running) {
            std::size_t headEnd = detail::findHeadEnd(buffer);
            while (headEnd == std::string::npos) {
                if (buffer.size() > detail::kMaxHeadBytes) return endConnection(connection);
                const std::size_t searchFrom = buffer.size() > 3 ? buffer.size() - 3 : 0;
                if (!receiveMore(connection->socket, buffer)) return endConnection(connection);
                headEnd = detail::findHeadEnd(buffer, searchFrom);
            }
            std::optional<detail::RequestHead> head =
                detail::parseRequestHead(std::string_view(buffer).substr(0, headEnd));
            if (!head) return endConnection(connection);
            buffer.erase(0, headEnd + 4);

            if (head->contentLength > detail::kMaxBodyBytes) {
                const std::string body = HttpResponse::error(413, "request body too large").body;
                connection->sendAll(fmt::format("HTTP/1.1 413 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                httpStatusText(413), body.size(), body));
                return endConnection(connection);
            }
            const auto length = static_cast<std::size_t>(head->contentLength);
            while (buffer.size() < length)
                if (!receiveMore(connection->socket, buffer)) return endConnection(connection);

            HttpRequest request;
            request.method = std::move(head->method);
            request.path = std::move(head->path);
            request.query = std::move(head->query);
            request.headers = std::move(head->headers);
            if (length == buffer.size()) {
                request.body.swap(buffer);
            } else {
                request.body.assign(buffer, 0, length);
                buffer.erase(0, length);
            }
            request.remoteAddress = connection->remoteAddress;

            if (request.method == "GET" && !eventPath.empty() && request.path == eventPath) {
                serveEvents(connection);
                return endConnection(connection);
            }
            const HttpResponse response = dispatch(request);
            if (!connection->sendAll(formatAnswer(response, head->keepAlive)) || !head->keepAlive)
                return endConnection(connection);
        }
    } catch (const std::exception& e) {
        logError("Control server: connection from {} failed: {}", connection->remoteAddress, e.what());
    }
    endConnection(connection);
}

} // namespace qn::web
