#include "qn/channel/LumoraServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LumoraState.h"
#include "qn/channel/DataSources.h"
#include "qn/channel/LumoraPackets.h"
#include "qn/web/Log.h"

namespace qn::channel {

namespace {

constexpr std::size_t maxLineBytes = 16u * 1024 * 1024;
constexpr std::size_t sendPieceBytes = 1024 * 1024;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool everyAddress(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "*"; }

void handleLine(const std::shared_ptr<LumoraServer::State>& s, LumoraClient& client, std::string_view line) {
    const auto brace = line.find('{');
    if (brace == std::string_view::npos) return;
    const std::string_view packet = line.substr(brace);
    {
        std::lock_guard lock(s->clientMutex);
        ++client.packets;
    }
    const std::string type = packetType(packet);
    const bool picture = type == "RequestOnAirPacket" || type == "RequestPreviewPacket";
    if (s->settings.logPackets && !picture)
        s->log->add("debug", fmt::format("Client {}: {}", client.id, packetSummary(packet)));
    if (picture && s->answerPictureRequest(client.id, type, packet)) return;
    s->deliver(client.id, packet);
}

void runReader(std::shared_ptr<LumoraServer::State> s, std::shared_ptr<LumoraClient> client) {
    std::string buffer;
    std::size_t scanned = 0; // bytes of an unfinished line already searched for a line end
    std::vector<char> chunk(65536);
    while (s->running && !client->closed) {
        const ssize_t n = ::recv(client->socket, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Lines already received are not handed on once the server stopped.
        for (std::size_t i = scanned; i < buffer.size() && s->running; ++i) {
            if (buffer[i] != '\r' && buffer[i] != '\n') continue;
            if (i > start) handleLine(s, *client, std::string_view(buffer).substr(start, i - start));
            start = i + 1;
        }
        buffer.erase(0, start);
        scanned = buffer.size();
        if (buffer.size() > maxLineBytes) {
            s->logLine("warn", fmt::format("Client {} sent a line over {} MB, disconnecting", client->id, 16));
            break;
        }
    }
    client->shutDown();
    {
        std::lock_guard lock(client->socketMutex);
        std::lock_guard closeLock(client->closeMutex);
        ::close(client->socket);
        client->socket = -1;
    }
    s->logLine("info", fmt::format("Client {} ({}) disconnected after {} packet(s)", client->id, client->remote,
                                   client->packets.load()));
    {
        std::lock_guard lock(s->clientMutex);
        s->clients.remove(client);
    }
    s->clientLeft.notify_all();
}

} // namespace

void LumoraClient::shutDown() {
    if (closed.exchange(true)) return;
    std::lock_guard lock(closeMutex);
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

std::string pageName(LumoraServer::Page page) { return page == LumoraServer::Page::layout ? "layout" : "preview"; }

void runAcceptor(std::shared_ptr<LumoraServer::State> s) {
    while (s->running) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(s->listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!s->running) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        auto client = std::make_shared<LumoraClient>();
        client->socket = fd;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        client->remote = fmt::format("{}:{}", address, ntohs(peer.sin_port));
        client->connected = nowMs();
        {
            std::lock_guard lock(s->clientMutex);
            client->id = (*s->nextClientId)++;
            s->clients.push_back(client);
        }
        s->logLine("info", fmt::format("Client {} connected from {}", client->id, client->remote));
        std::thread(runReader, s, client).detach();
    }
}

void runWriter(std::shared_ptr<LumoraServer::State> s) {
    for (;;) {
        std::pair<int, std::string> item;
        {
            std::unique_lock lock(s->sendMutex);
            s->sendReady.wait(lock, [&] { return !s->sendQueue.empty() || !s->running; });
            if (!s->running) return;
            item = std::move(s->sendQueue.front());
            s->sendQueue.pop_front();
        }
        std::vector<std::shared_ptr<LumoraClient>> receivers;
        {
            std::lock_guard lock(s->clientMutex);
            for (const auto& c : s->clients)
                if (item.first == 0 || c->id == item.first) receivers.push_back(c);
        }
        for (const auto& c : receivers) {
            std::lock_guard lock(c->socketMutex);
            if (c->closed) continue;
            std::size_t sent = 0;
            while (sent < item.second.size()) {
                const std::size_t piece = std::min(sendPieceBytes, item.second.size() - sent);
                const ssize_t n = ::send(c->socket, item.second.data() + sent, piece, MSG_NOSIGNAL);
                if (n <= 0) {
                    s->logLine("warn", fmt::format("Client {} is not reading, disconnecting", c->id));
                    c->shutDown();
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
        }
    }
}

void LumoraServer::State::logLine(std::string_view level, std::string_view message) {
    const std::string line = fmt::format("[{}] Lumora: {}", channelId, message);
    if (level == "error")
        qn::log(qn::LogLevel::error, line);
    else if (level == "warn")
        qn::log(qn::LogLevel::warn, line);
    else if (level == "info")
        qn::log(qn::LogLevel::info, line);
    else
        qn::log(qn::LogLevel::debug, line);
    log->add(std::string(level), std::string(message));
}

void LumoraServer::State::send(int clientId, std::string text) {
    if (!running || !settings.enabled) return;
    text.push_back('\r');
    {
        std::lock_guard lock(sendMutex);
        sendQueue.emplace_back(clientId, std::move(text));
    }
    sendReady.notify_one();
}

LumoraServer::LumoraServer(std::string channelId, std::shared_ptr<LumoraLog> log)
    : channelId_(std::move(channelId)), log_(log ? std::move(log) : std::make_shared<LumoraLog>()),
      nextClientId_(std::make_shared<int>(1)) {}

LumoraServer::~LumoraServer() { stop(); }

std::shared_ptr<LumoraServer::State> LumoraServer::current() const {
    std::lock_guard lock(stateMutex_);
    return state_;
}

bool LumoraServer::running() const {
    auto s = current();
    return s && s->running;
}

std::uint16_t LumoraServer::port() const {
    auto s = current();
    return s ? s->port : 0;
}

void LumoraServer::log(std::string_view level, std::string_view message) {
    const std::string line = fmt::format("[{}] Lumora: {}", channelId_, message);
    const auto lvl = level == "error" ? qn::LogLevel::error
                     : level == "warn" ? qn::LogLevel::warn
                     : level == "info" ? qn::LogLevel::info
                                       : qn::LogLevel::debug;
    qn::log(lvl, line);
    log_->add(std::string(level), std::string(message));
}

bool LumoraServer::start(const Settings& settings, PageHooks layout, PageHooks preview, PageHooks snapshot,
                         std::string* error) {
    stop();
    auto s = std::make_shared<State>();
    s->channelId = channelId_;
    s->log = log_;
    s->nextClientId = nextClientId_;
    s->settings = settings;
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    if (settings.enabled) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail("socket() failed");
        // On Linux this still refuses a second listener on the port, while a
        // restart is not held up by connections in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(settings.port);
        if (everyAddress(settings.bindAddress)) {
            address.sin_addr.s_addr = htonl(INADDR_ANY);
        } else if (::inet_pton(AF_INET, settings.bindAddress.c_str(), &address.sin_addr) != 1) {
            ::close(fd);
            log_->add("error", "Invalid bind address " + settings.bindAddress);
            return fail("invalid bind address " + settings.bindAddress);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            log_->add("error", fmt::format("Cannot listen on {}:{} (in use, e.g. by Lumora Server?)",
                                           settings.bindAddress, settings.port));
            return fail(fmt::format("cannot listen on port {} (in use, e.g. by Lumora Server?)", settings.port));
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        s->listenSocket = fd;
        s->port = ntohs(bound.sin_port);
    }
    s->pages[0].hooks = std::move(layout);
    s->pages[1].hooks = std::move(preview);
    s->pages[2].hooks = std::move(snapshot);
    s->running = true;
    {
        std::lock_guard lock(stateMutex_);
        state_ = s;
    }
    if (settings.enabled) {
        acceptor_ = std::thread(runAcceptor, s);
        writer_ = std::thread(runWriter, s);
        if (s->pages[2].exists()) snapshot_ = std::thread(runSnapshots, s);
    }
    if (settings.dataSources) {
        std::weak_ptr<State> weak = s;
        s->subscription = settings.dataSources->subscribe([weak](const qn::web::Json& changes) {
            auto st = weak.lock();
            if (!st || !st->running) return;
            const std::string script =
                fmt::format("window.__lumora&&__lumora.sources({},false);", changes.dump());
            std::lock_guard lock(st->pageMutex);
            for (auto& page : st->pages)
                if (page.exists() && page.ready) page.hooks.executeJavaScript(script);
        });
    }
    if (settings.enabled)
        s->logLine("info", fmt::format("Listening on {}:{}", settings.bindAddress, s->port));
    return true;
}

void LumoraServer::stop() {
    auto s = current();
    if (!s || !s->running.exchange(false)) return;
    if (s->subscription && s->settings.dataSources) s->settings.dataSources->unsubscribe(s->subscription);
    s->subscription = 0;
    if (s->listenSocket >= 0) ::shutdown(s->listenSocket, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (s->listenSocket >= 0) ::close(s->listenSocket);
    s->listenSocket = -1;
    s->sendReady.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard lock(s->questionMutex);
        for (auto& [id, q] : s->questions) {
            q->stopped = true;
            q->answer.set_value("{}");
        }
        s->questions.clear();
    }
    {
        std::lock_guard lock(s->previewMutex);
        s->previewRequests.clear();
    }
    s->previewReady.notify_all();
    if (snapshot_.joinable()) snapshot_.join();
    {
        std::unique_lock lock(s->clientMutex);
        for (const auto& c : s->clients) c->shutDown();
        s->clientLeft.wait_for(lock, std::chrono::seconds(3), [&] { return s->clients.empty(); });
        if (!s->clients.empty())
            s->logLine("warn", fmt::format("{} connection(s) did not close in time", s->clients.size()));
    }
    {
        std::lock_guard lock(s->sendMutex);
        s->sendQueue.clear();
    }
    {
        std::lock_guard lock(s->pageMutex);
        for (auto& page : s->pages) page = PageSlot{};
    }
    s->logLine("info", "Stopped");
}

std::string LumoraServer::clientsJson() const {
    auto s = current();
    qn::web::Json list = qn::web::Json::array();
    if (s) {
        std::lock_guard lock(s->clientMutex);
        for (const auto& c : s->clients)
            list.pushBack(qn::web::Json{{"id", c->id},
                                        {"remote", c->remote},
                                        {"connected", c->connected},
                                        {"packets", static_cast<std::int64_t>(c->packets.load())}});
    }
    return list.dump();
}

} // namespace qn::channel
