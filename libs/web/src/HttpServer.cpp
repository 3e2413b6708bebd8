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

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 16'384;
constexpr std::size_t kBodyReadBytes = 65'536;
// Bodies up to this size are read like heads, outside the shared budget, so
// that small control requests never wait behind large uploads.
constexpr std::uint64_t kUncountedBodyBytes = 65'536;
constexpr std::size_t kReleaseBytes = 1'048'576;
constexpr std::size_t kSendPieceBytes = 1'048'576;
constexpr int kSendTimeoutMs = 5'000;
constexpr auto kStopWait = std::chrono::seconds(3);

int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// Appends what arrives before `deadline`, up to `most` bytes; false when the
// peer closed, the receive failed or the deadline passed.
bool receiveMore(net::Socket socket, std::string& buffer, std::size_t most, Clock::time_point deadline) {
    if (net::waitReadable(socket, msUntil(deadline)) <= 0) return false;
    char chunk[kBodyReadBytes];
    const long n = net::receiveSome(socket, chunk, std::min(most, sizeof chunk));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::string formatAnswer(const HttpResponse& response, std::string_view corsHeaders, bool keepAlive) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, httpStatusText(response.status));
    if (!response.contentType.empty()) out += fmt::format("Content-Type: {}\r\n", response.contentType);
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
    out += corsHeaders;
    for (const auto& [name, value] : response.headers) out += fmt::format("{}: {}\r\n", name, value);
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out.reserve(out.size() + response.body.size());
    out += response.body;
    return out;
}

// Answers written before a request exists (refused framing, no room).
std::string plainAnswer(int status, std::string_view message) {
    const std::string body = HttpResponse::error(status, message).body;
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       httpStatusText(status), body.size(), body);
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

std::uint64_t raiseDescriptorLimit() { return net::raiseDescriptorLimit(); }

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
    state_->port = port;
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

    {
        // Wakes bodies waiting for room.
        std::lock_guard budgetLock(state_->budgetMutex);
    }
    state_->budgetFreed.notify_all();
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
        // Receives wait in poll() with the deadlines of the connection loop.
        net::setTimeouts(socket, 0, kSendTimeoutMs);
        auto connection = std::make_shared<Connection>(socket, std::move(peer));
        const char* refusal = nullptr;
        {
            std::lock_guard lock(state->mutex);
            const auto fromPeer = static_cast<std::size_t>(
                std::count_if(state->connections.begin(), state->connections.end(),
                              [&](const auto& c) { return c->remoteAddress == connection->remoteAddress; }));
            if (state->connections.size() >= state->limits.maxConnections)
                refusal = "too many connections";
            else if (fromPeer >= state->limits.maxConnectionsPerPeer)
                refusal = "too many connections from this address";
            else
                state->connections.push_back(connection);
        }
        if (refusal) {
            // The answer fits the empty send buffer: this never blocks the loop.
            net::discardPending(socket);
            const std::string text = plainAnswer(503, refusal);
            net::sendSome(socket, text.data(), text.size());
            net::shutdownSend(socket);
            net::closeSocket(socket);
            continue;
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

bool HttpServer::State::reserveBody(std::uint64_t bytes, Clock::time_point deadline) {
    std::unique_lock lock(budgetMutex);
    const bool room = budgetFreed.wait_until(lock, deadline, [&] {
        return !running || budgetUsed + bytes <= limits.bodyBudgetBytes;
    });
    if (!room || !running) return false;
    budgetUsed += bytes;
    return true;
}

std::uint64_t HttpServer::bodyBytesReserved() const {
    std::lock_guard lock(state_->budgetMutex);
    return state_->budgetUsed;
}

void HttpServer::State::releaseBody(std::uint64_t bytes) {
    {
        std::lock_guard lock(budgetMutex);
        budgetUsed -= bytes;
    }
    budgetFreed.notify_all();
}

void HttpServer::State::serveConnection(const std::shared_ptr<Connection>& connection) {
    const net::Socket socket = connection->socket;
    try {
        std::string buffer; // the head being read, then what followed it
        bool firstRequest = true;
        while (running) {
            // A new connection must bring its head at once; between requests
            // a kept-alive one may wait longer for the first byte.
            if (!firstRequest && buffer.empty() && net::waitReadable(socket, limits.idleTimeoutMs) <= 0)
                return endConnection(connection);
            firstRequest = false;
            const Clock::time_point headDeadline = Clock::now() + std::chrono::milliseconds(limits.headTimeoutMs);
            std::size_t headEnd = detail::findHeadEnd(buffer);
            while (headEnd == std::string::npos) {
                if (buffer.size() > detail::kMaxHeadBytes) return endConnection(connection);
                const std::size_t searchFrom = buffer.size() > 3 ? buffer.size() - 3 : 0;
                if (!receiveMore(socket, buffer, kReadBytes, headDeadline)) return endConnection(connection);
                headEnd = detail::findHeadEnd(buffer, searchFrom);
            }
            std::optional<detail::RequestHead> head =
                detail::parseRequestHead(std::string_view(buffer).substr(0, headEnd));
            if (!head) return endConnection(connection);
            buffer.erase(0, headEnd + 4);

            // Where the body ends is not known: nothing after this head can
            // be read as a request.
            if (head->framing == detail::BodyFraming::invalid) {
                connection->sendAll(plainAnswer(400, "invalid Content-Length or Transfer-Encoding"));
                return endConnection(connection);
            }
            if (head->framing == detail::BodyFraming::tooLarge) {
                connection->sendAll(plainAnswer(413, "request body too large"));
                return endConnection(connection);
            }
            const auto length = static_cast<std::size_t>(head->contentLength);
            const std::uint64_t counted = length > kUncountedBodyBytes ? length : 0;
            if (counted &&
                !reserveBody(counted, Clock::now() + std::chrono::milliseconds(limits.bodyProgressTimeoutMs))) {
                if (running) connection->sendAll(plainAnswer(503, "too many request bodies at once, try again"));
                return endConnection(connection);
            }
            // Holds the body's share of the budget while it is read and used;
            // ends after the request, and with it the body, is gone.
            struct Reservation {
                State& state;
                std::uint64_t bytes;
                ~Reservation() {
                    if (bytes) state.releaseBody(bytes);
                }
            } reservation{*this, counted};

            HttpRequest request;
            // Sized once: the body never grows by copying.
            request.body.reserve(length);
            // A freed block this large stays with the heap of this thread for
            // later; its pages go back to the system at once instead.
            struct BodyRelease {
                std::string& body;
                ~BodyRelease() {
                    if (body.capacity() >= kReleaseBytes) net::releaseBuffer(body);
                }
            } bodyRelease{request.body};
            const std::size_t early = std::min(buffer.size(), length);
            request.body.append(buffer, 0, early);
            buffer.erase(0, early);
            while (request.body.size() < length) {
                const Clock::time_point deadline =
                    Clock::now() + std::chrono::milliseconds(limits.bodyProgressTimeoutMs);
                if (!receiveMore(socket, request.body, length - request.body.size(), deadline))
                    return endConnection(connection);
            }
            request.method = std::move(head->method);
            request.path = std::move(head->path);
            request.query = std::move(head->query);
            request.headers = std::move(head->headers);
            request.remoteAddress = connection->remoteAddress;

            const bool stream = request.method == "GET" && !eventPath.empty() && request.path == eventPath;
            if (stream && admission->hostAdmitted(request)) {
                serveEvents(connection, request);
                return endConnection(connection);
            }
            const HttpResponse response = answer(request);
            const bool privateAnswer = stream || admission->isPrivatePath(request.path);
            const bool sent =
                connection->sendAll(formatAnswer(response, corsHeaders(request, privateAnswer), head->keepAlive));
            if (!sent || !head->keepAlive) return endConnection(connection);
        }
    } catch (const std::exception& e) {
        logError("Control server: connection from {} failed: {}", connection->remoteAddress, e.what());
    }
    endConnection(connection);
}

} // namespace qn::web
