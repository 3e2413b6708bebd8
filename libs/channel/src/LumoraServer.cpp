#include "qn/channel/LumoraServer.h"

#include <chrono>

#include "LumoraState.h"
#include "qn/channel/DataSources.h"
#include "qn/channel/LumoraPackets.h"
#include "qn/web/Log.h"

namespace qn::channel {

namespace {

constexpr std::size_t maxLineMegabytes = 16;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<qn::web::LineSession> acceptClient(const std::shared_ptr<LumoraServer::State>& s,
                                                   const std::shared_ptr<qn::web::LineConnection>& connection) {
    auto client = std::make_shared<LumoraClient>();
    client->remote = connection->remote();
    client->connected = nowMs();
    client->connection = connection;
    client->state = s;
    {
        std::lock_guard lock(s->clientMutex);
        client->id = (*s->nextClientId)++;
        s->clients.push_back(client);
    }
    s->logLine("info", fmt::format("Client {} connected from {}", client->id, client->remote));
    return client;
}

} // namespace

void LumoraClient::line(std::string_view line) {
    const auto& s = state;
    const auto brace = line.find('{');
    if (brace == std::string_view::npos) return;
    const std::string_view packet = line.substr(brace);
    {
        std::lock_guard lock(s->clientMutex);
        ++packets;
    }
    const std::string type = packetType(packet);
    const bool picture = type == "RequestOnAirPacket" || type == "RequestPreviewPacket";
    if (s->settings.logPackets && !picture) s->log->add("debug", fmt::format("Client {}: {}", id, packetSummary(packet)));
    if (picture && s->answerPictureRequest(id, type, packet)) return;
    s->queuePacket(id, packet);
}

void LumoraClient::dropped(qn::web::LineDrop reason) {
    if (reason == qn::web::LineDrop::lineTooLong)
        state->logLine("warn", fmt::format("Client {} sent a line over {} MB, disconnecting", id, maxLineMegabytes));
    else
        state->logLine("warn", fmt::format("Client {} is not reading, disconnecting", id));
}

void LumoraClient::closed() {
    // The state goes with the last reference; this client is one of them.
    const auto s = state;
    s->logLine("info", fmt::format("Client {} ({}) disconnected after {} packet(s)", id, remote, packets.load()));
    {
        std::lock_guard lock(s->turnMutex);
        s->turns.left(id);
    }
    std::lock_guard lock(s->clientMutex);
    s->clients.remove_if([this](const std::shared_ptr<LumoraClient>& c) { return c.get() == this; });
}

std::string pageName(LumoraServer::Page page) { return page == LumoraServer::Page::layout ? "layout" : "preview"; }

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

void LumoraServer::State::send(int clientId, std::string_view text) {
    if (!running || !settings.enabled) return;
    // One copy of the line, sized once, whatever the number of receivers.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\r');
    const auto shared = std::make_shared<const std::string>(std::move(line));
    std::vector<std::shared_ptr<qn::web::LineConnection>> receivers;
    {
        std::lock_guard lock(clientMutex);
        for (const auto& c : clients)
            if (clientId == 0 || c->id == clientId)
                if (auto connection = c->connection.lock()) receivers.push_back(std::move(connection));
    }
    for (const auto& connection : receivers) connection->send(shared);
}

void LumoraServer::State::sendServerLog(int clientId, std::string_view logType, std::string_view message) {
    const qn::web::Json packet{{"$type", packetTypeName("ServerLogPacket")},
                               {"Timestamp", packetTimestamp(std::chrono::system_clock::now())},
                               {"LogType", logType},
                               {"Message", message}};
    send(clientId, packet.dump());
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
        qn::web::LineServer::Settings lineSettings;
        lineSettings.bindAddress = settings.bindAddress;
        lineSettings.port = settings.port;
        lineSettings.maxLineBytes = maxLineMegabytes * 1024 * 1024;
        const auto result = lines_.listen(lineSettings, [s](const std::shared_ptr<qn::web::LineConnection>& c) {
            return acceptClient(s, c);
        });
        using R = qn::web::LineServer::ListenResult;
        if (result == R::socketFailed) return fail("socket() failed");
        if (result == R::invalidAddress) {
            log_->add("error", "Invalid bind address " + settings.bindAddress);
            return fail("invalid bind address " + settings.bindAddress);
        }
        if (result == R::cannotListen) {
            log_->add("error", fmt::format("Cannot listen on {}:{} (in use, e.g. by Lumora Server?)",
                                           settings.bindAddress, settings.port));
            return fail(fmt::format("cannot listen on port {} (in use, e.g. by Lumora Server?)", settings.port));
        }
        s->port = lines_.port();
    }
    s->pages[0].hooks = std::move(layout);
    s->pages[1].hooks = std::move(preview);
    s->pages[2].hooks = std::move(snapshot);
    s->running = true;
    {
        std::lock_guard lock(stateMutex_);
        state_ = s;
    }
    if (settings.enabled && s->pages[2].exists()) snapshot_ = std::thread(runSnapshots, s);
    if (settings.enabled) turns_ = std::thread(runTurns, s);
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
    lines_.stopListening();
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
    s->wakeTurns();
    if (turns_.joinable()) turns_.join();
    {
        std::lock_guard lock(s->turnMutex);
        s->turns.clear();
    }
    if (const std::size_t left = lines_.closeConnections(3000))
        s->logLine("warn", fmt::format("{} connection(s) did not close in time", left));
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
