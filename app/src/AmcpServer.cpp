#include "lumoranative/AmcpServer.h"

#include <qn/web/LineServer.h>
#include <qn/web/Log.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace lumoranative {

namespace {

constexpr std::size_t maxPendingBytes = 4u * 1024 * 1024;
constexpr auto stopWait = std::chrono::seconds(35);

// "GET /x HTTP/1.1": what a web page's request to this port starts with.
bool isHttpRequestLine(std::string_view line) {
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == 0 || methodEnd == std::string_view::npos) return false;
    for (std::size_t i = 0; i < methodEnd; ++i)
        if (line[i] < 'A' || line[i] > 'Z') return false;
    const std::size_t pathEnd = line.find(' ', methodEnd + 1);
    if (pathEnd == std::string_view::npos || pathEnd == methodEnd + 1) return false;
    return line.substr(pathEnd + 1).rfind("HTTP/1.", 0) == 0;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\r')); }

} // namespace

struct AmcpServer::Shared {
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable changed;
    int clients = 0; // open connections
    int busy = 0;    // of those, inside the handler
    int nextId = 1;
};

namespace {

class AmcpSession final : public qn::web::LineSession {
public:
    AmcpSession(std::shared_ptr<AmcpServer::Shared> shared, std::shared_ptr<const AmcpServer::Handler> handler,
                std::shared_ptr<qn::web::LineConnection> connection, int id)
        : shared_(std::move(shared)), handler_(std::move(handler)), connection_(std::move(connection)),
          remote_(connection_->remote()), id_(id) {}

    void line(std::string_view text) override {
        if (!shared_->running) return;
        if (first_) {
            first_ = false;
            if (isHttpRequestLine(text)) {
                // A web page's request: none of its lines is a command.
                qn::logWarn("AMCP: client {} sent an HTTP request, disconnecting", id_);
                connection_->close();
                return;
            }
        }
        const auto words = splitAmcpLine(text);
        if (words.empty()) return;
        const std::string raw(text);
        AmcpServer::Answer answer;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->busy;
        }
        try {
            answer = (*handler_)(words, raw);
        } catch (const std::exception& e) {
            qn::logError("AMCP: '{}' failed: {}", raw, e.what());
            answer = {"500 FAILED\r\n", false};
        } catch (...) {
            qn::logError("AMCP: '{}' failed: {}", raw, "unknown error");
            answer = {"500 FAILED\r\n", false};
        }
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->busy;
        }
        shared_->changed.notify_all();
        qn::logDebug("AMCP: client {}: {} -> {}", id_, raw, firstLine(answer.text));
        // A connection that stop closed sends nothing more.
        if (!answer.text.empty() && !connection_->closed()) connection_->send(std::move(answer.text));
        if (answer.close) connection_->closeAfterSent();
    }
    void dropped(qn::web::LineDrop why) override {
        if (why == qn::web::LineDrop::lineTooLong)
            qn::logWarn("AMCP: client {} sent a line over {} MB, disconnecting", id_, maxPendingBytes >> 20);
    }
    void closed() override {
        qn::logInfo("AMCP: client {} ({}) disconnected", id_, remote_);
        connection_.reset(); // the connection holds this session: let both go
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->clients;
        }
        shared_->changed.notify_all();
    }

private:
    std::shared_ptr<AmcpServer::Shared> shared_;
    std::shared_ptr<const AmcpServer::Handler> handler_;
    std::shared_ptr<qn::web::LineConnection> connection_;
    std::string remote_;
    int id_;
    bool first_ = true;
};

} // namespace

AmcpServer::AmcpServer() : shared_(std::make_shared<Shared>()) {}

AmcpServer::~AmcpServer() { stop(); }

bool AmcpServer::start(const std::string& bindAddress, std::uint16_t port, Handler handler, std::string* error) {
    stop();
    std::lock_guard lifecycle(lifecycle_);
    const auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const std::string address = bindAddress.empty() || bindAddress == "*" ? "0.0.0.0" : bindAddress;
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return fail("invalid bind address " + bindAddress);

    qn::web::LineServer::Settings settings;
    settings.bindAddress = address;
    settings.port = port;
    settings.backlog = 16;
    settings.maxLineBytes = maxPendingBytes;
    auto lines = std::make_unique<qn::web::LineServer>();
    auto shared = shared_;
    auto sharedHandler = std::make_shared<const Handler>(std::move(handler));
    const auto result = lines->listen(settings, [shared, sharedHandler](const std::shared_ptr<qn::web::LineConnection>& c)
                                                    -> std::shared_ptr<qn::web::LineSession> {
        int id = 0;
        {
            std::lock_guard lock(shared->mutex);
            id = shared->nextId++;
            ++shared->clients;
        }
        qn::logInfo("AMCP: client {} connected from {}", id, c->remote());
        return std::make_shared<AmcpSession>(shared, sharedHandler, c, id);
    });
    switch (result) {
    case qn::web::LineServer::ListenResult::ok: break;
    case qn::web::LineServer::ListenResult::socketFailed: return fail("socket() failed");
    case qn::web::LineServer::ListenResult::invalidAddress: return fail("invalid bind address " + bindAddress);
    case qn::web::LineServer::ListenResult::cannotListen:
        return fail(fmt::format("cannot listen on port {} (in use, e.g. by CasparCG?)", port));
    }
    lines_ = std::move(lines);
    shared_->running = true;
    qn::logInfo("AMCP: listening on {}:{}", address, port);
    return true;
}

void AmcpServer::stop() {
    std::lock_guard lifecycle(lifecycle_);
    if (!shared_->running.exchange(false)) return;
    lines_->stopListening();
    lines_->closeConnections(0);
    std::unique_lock lock(shared_->mutex);
    const bool done = shared_->changed.wait_for(lock, stopWait, [&] { return shared_->clients - shared_->busy <= 0; });
    if (!done) qn::logWarn("AMCP: {} connection(s) did not close in time", shared_->clients - shared_->busy);
    lock.unlock();
    lines_.reset();
    qn::logInfo("AMCP: stopped");
}

bool AmcpServer::isRunning() const { return shared_->running; }

int AmcpServer::clientCount() const {
    if (!shared_->running) return 0;
    std::lock_guard lock(shared_->mutex);
    return shared_->clients;
}

std::vector<std::string> splitAmcpLine(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string word;
        if (line[i] == '"') {
            ++i;
            while (i < n && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < n) {
                    word.push_back(line[i + 1] == 'n' ? '\n' : line[i + 1]);
                    i += 2;
                } else {
                    word.push_back(line[i++]);
                }
            }
            if (i < n) ++i; // the closing quote
        } else {
            while (i < n && line[i] != ' ' && line[i] != '\t') word.push_back(line[i++]);
        }
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace lumoranative
