#include "qn/web/LineServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "linux/LineSocket.h"

namespace qn::web {

namespace {

constexpr std::size_t receiveBytes = 65536;
constexpr std::size_t sendPieceBytes = 1024 * 1024;

// The bytes of unfinished lines held by all connections of a server. A line
// that would pass the limit waits unread, except the oldest line in
// progress: it may always go on (up to the line cap), so lines that wait for
// each other's room cannot all wait for good.
class LineBudget {
public:
    explicit LineBudget(std::size_t limit) : limit_(limit) {}

    std::uint64_t enter() {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_++;
        lines_.insert(id);
        return id;
    }
    // False when the connection closed while waiting.
    bool acquire(std::uint64_t id, std::size_t bytes, const std::atomic<bool>& closed) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return closed.load() || held_ + bytes <= limit_ || *lines_.begin() == id; });
        if (closed) return false;
        held_ += bytes;
        return true;
    }
    void giveBack(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        room_.notify_all();
    }
    void leave(std::uint64_t id, std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
            lines_.erase(id);
        }
        room_.notify_all();
    }
    void wake() {
        std::lock_guard lock(mutex_);
        room_.notify_all();
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable room_;
    const std::size_t limit_;
    std::size_t held_ = 0;
    std::set<std::uint64_t> lines_; // long lines in progress, oldest first
    std::uint64_t next_ = 1;
};

class Connection final : public LineConnection {
public:
    Connection(int socket, std::string remote, const LineServer::Settings& settings, std::shared_ptr<LineBudget> budget)
        : socket_(socket), remote_(std::move(remote)), maxQueuedBytes_(settings.maxQueuedBytes),
          sendTimeoutMs_(settings.sendTimeoutMs), budget_(std::move(budget)) {}

    const std::string& remote() const override { return remote_; }
    // The address of remote, without the port.
    std::string_view peerAddress() const { return std::string_view(remote_).substr(0, remote_.rfind(':')); }
    bool closed() const override { return closed_; }
    void close() override { shutDown(); }
    void closeAfterSent() override {
        {
            std::lock_guard lock(queueMutex_);
            finishing_ = true;
        }
        queueReady_.notify_all();
    }
    bool finishing() const { return finishing_; }

    bool send(std::shared_ptr<const std::string> text) override {
        if (closed_ || !text) return false;
        bool over = false;
        {
            std::lock_guard lock(queueMutex_);
            if (closed_) return false;
            queuedBytes_ += text->size();
            queue_.push_back(std::move(text));
            over = queuedBytes_ > maxQueuedBytes_;
        }
        if (over) {
            drop(LineDrop::notReading);
            return false;
        }
        queueReady_.notify_one();
        return true;
    }

    // The first caller shuts the socket down; true for that caller.
    bool shutDown(bool discardUnsent = false) {
        if (closed_.exchange(true)) return false;
        {
            std::lock_guard lock(closeMutex_);
            if (socket_ >= 0) {
                // A peer that is dropped learns it at once, and the system
                // does not keep its unsent bytes.
                if (discardUnsent) linesocket::discardUnsentOnClose(socket_);
                linesocket::shutDown(socket_);
            }
        }
        {
            std::lock_guard lock(queueMutex_);
            queue_.clear();
            queuedBytes_ = 0;
        }
        queueReady_.notify_all();
        budget_->wake();
        return true;
    }

    void drop(LineDrop reason) {
        if (shutDown(reason == LineDrop::notReading)) session->dropped(reason);
    }

    // Only the reader closes, once the writer has ended.
    void closeSocket() {
        std::lock_guard lock(closeMutex_);
        if (socket_ >= 0) linesocket::closeSocket(socket_);
        socket_ = -1;
    }

    void runWriter() {
        for (;;) {
            std::shared_ptr<const std::string> item;
            {
                std::unique_lock lock(queueMutex_);
                queueReady_.wait(lock, [&] { return !queue_.empty() || closed_ || finishing_; });
                if (closed_) return;
                if (queue_.empty()) {
                    lock.unlock();
                    shutDown();
                    return;
                }
                item = queue_.front();
            }
            std::size_t sent = 0;
            while (sent < item->size()) {
                const std::size_t piece = std::min(sendPieceBytes, item->size() - sent);
                const long n = linesocket::sendSome(socket_, item->data() + sent, piece, sendTimeoutMs_);
                if (closed_) return;
                if (n <= 0) {
                    drop(LineDrop::notReading);
                    return;
                }
                sent += static_cast<std::size_t>(n);
                std::lock_guard lock(queueMutex_);
                queuedBytes_ -= static_cast<std::size_t>(n);
            }
            std::lock_guard lock(queueMutex_);
            if (!queue_.empty() && queue_.front() == item) queue_.pop_front();
        }
    }

    int socket() const { return socket_; }
    const std::atomic<bool>& closedFlag() const { return closed_; }
    LineBudget& budget() { return *budget_; }

    std::shared_ptr<LineSession> session; // set before the reader starts, never changed

private:
    int socket_;
    const std::string remote_;
    const std::size_t maxQueuedBytes_;
    const int sendTimeoutMs_;
    const std::shared_ptr<LineBudget> budget_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> finishing_{false}; // close once the queue is empty
    std::mutex closeMutex_; // around shutdown and close: a descriptor is never shut down after it was closed

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0; // unsent bytes, the one being sent included
};

} // namespace

// State of one run, shared by the accept thread and every reader, so a
// reader that outlives stop (or the server object) still has what it uses.
struct LineServer::Run {
    Settings settings;
    std::atomic<bool> running{false};
    int listenSocket = -1;
    std::uint16_t port = 0;
    Accept accept;
    std::shared_ptr<LineBudget> budget;

    std::mutex mutex;
    std::condition_variable left;
    std::list<std::shared_ptr<Connection>> connections;
};

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

class Reader {
public:
    Reader(std::shared_ptr<LineServer::Run> run, std::shared_ptr<Connection> c)
        : run_(std::move(run)), c_(std::move(c)), buffer_(receiveBytes) {}

    void run() {
        std::thread writer;
        try {
            writer = std::thread([c = c_] { c->runWriter(); });
        } catch (const std::system_error&) {
            c_->shutDown();
        }
        while (handing()) {
            if (area_ ? !receiveIntoArea() : !receiveIntoBuffer()) break;
        }
        // A last answer goes out first: the writer closes once it is sent.
        if (c_->finishing() && writer.joinable()) writer.join();
        c_->shutDown();
        if (writer.joinable()) writer.join();
        c_->closeSocket();
        area_.release();
        if (ticket_) c_->budget().leave(ticket_, held_);
        c_->session->closed();
        {
            std::lock_guard lock(run_->mutex);
            run_->connections.remove(c_);
        }
        run_->left.notify_all();
    }

private:
    // Lines received once the server stopped are not handed on.
    bool handing() const { return run_->running && !c_->closed() && !c_->finishing(); }

    bool receiveIntoBuffer() {
        const long n = linesocket::receive(c_->socket(), buffer_.data() + fill_, buffer_.size() - fill_);
        if (n <= 0) return false;
        fill_ += static_cast<std::size_t>(n);
        return scanBuffer();
    }

    bool scanBuffer() {
        std::size_t start = 0;
        for (std::size_t i = scanned_; i < fill_ && handing(); ++i) {
            if (!isLineEnd(buffer_[i])) continue;
            if (i > start) c_->session->line(std::string_view(buffer_.data() + start, i - start));
            start = i + 1;
        }
        if (!handing()) return false;
        if (start > 0) std::memmove(buffer_.data(), buffer_.data() + start, fill_ - start);
        fill_ -= start;
        scanned_ = fill_;
        if (fill_ > run_->settings.maxLineBytes) return tooLong();
        if (fill_ < buffer_.size()) return true;
        // A line longer than the buffer goes on in a line area of its own.
        if (!area_.map(run_->settings.maxLineBytes + receiveBytes)) return false;
        ticket_ = c_->budget().enter();
        if (!c_->budget().acquire(ticket_, fill_, c_->closedFlag())) return false;
        held_ = fill_;
        std::memcpy(area_.data(), buffer_.data(), fill_);
        areaFill_ = fill_;
        fill_ = scanned_ = 0;
        return true;
    }

    bool receiveIntoArea() {
        const std::size_t want = std::min(receiveBytes, area_.capacity() - areaFill_);
        if (!c_->budget().acquire(ticket_, want, c_->closedFlag())) return false;
        held_ += want;
        const long n = linesocket::receive(c_->socket(), area_.data() + areaFill_, want);
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        c_->budget().giveBack(want - got);
        held_ -= want - got;
        if (got == 0) return false;
        const char* from = area_.data() + areaFill_;
        areaFill_ += got;
        const char* end = std::find_if(from, static_cast<const char*>(area_.data() + areaFill_), isLineEnd);
        if (end == area_.data() + areaFill_) return areaFill_ > run_->settings.maxLineBytes ? tooLong() : true;
        const std::size_t length = static_cast<std::size_t>(end - area_.data());
        if (handing()) c_->session->line(std::string_view(area_.data(), length));
        // What followed the line end came with the last receive: it fits the buffer.
        fill_ = areaFill_ - length - 1;
        std::memcpy(buffer_.data(), end + 1, fill_);
        scanned_ = 0;
        area_.release();
        areaFill_ = 0;
        c_->budget().leave(ticket_, held_);
        ticket_ = 0;
        held_ = 0;
        return handing() && scanBuffer();
    }

    bool tooLong() {
        c_->drop(LineDrop::lineTooLong);
        return false;
    }

    std::shared_ptr<LineServer::Run> run_;
    std::shared_ptr<Connection> c_;
    std::vector<char> buffer_;
    std::size_t fill_ = 0, scanned_ = 0;
    linesocket::LineArea area_;
    std::size_t areaFill_ = 0;
    std::uint64_t ticket_ = 0; // the budget's number of the long line in progress
    std::size_t held_ = 0;     // bytes held against the budget
};

bool peerIsFull(LineServer::Run& run, const Connection& c) {
    std::lock_guard lock(run.mutex);
    std::size_t open = 0;
    for (const auto& other : run.connections) open += other->peerAddress() == c.peerAddress() ? 1 : 0;
    return open >= run.settings.maxConnectionsPerPeer;
}

void runAcceptor(std::shared_ptr<LineServer::Run> run) {
    while (run->running) {
        std::string remote;
        const int fd = linesocket::acceptPeer(run->listenSocket, &remote);
        if (fd < 0) {
            if (!run->running) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto c = std::make_shared<Connection>(fd, std::move(remote), run->settings, run->budget);
        if (peerIsFull(*run, *c)) {
            c->shutDown();
            c->closeSocket();
            continue;
        }
        c->session = run->accept(c);
        if (!c->session) {
            c->shutDown();
            c->closeSocket();
            continue;
        }
        {
            std::lock_guard lock(run->mutex);
            run->connections.push_back(c);
        }
        try {
            std::thread([run, c] { Reader(run, c).run(); }).detach();
        } catch (const std::system_error&) {
            c->shutDown();
            c->closeSocket();
            c->session->closed();
            std::lock_guard lock(run->mutex);
            run->connections.remove(c);
        }
    }
}

} // namespace

LineServer::~LineServer() {
    stopListening();
    closeConnections(0);
}

LineServer::ListenResult LineServer::listen(const Settings& settings, Accept accept) {
    stopListening();
    closeConnections(0);
    auto run = std::make_shared<Run>();
    run->settings = settings;
    run->accept = std::move(accept);
    run->budget = std::make_shared<LineBudget>(settings.lineBudgetBytes);
    ListenResult result = ListenResult::ok;
    run->listenSocket = linesocket::listenOn(settings.bindAddress, settings.port, settings.backlog, &run->port, &result);
    if (run->listenSocket < 0) return result;
    run->running = true;
    run_ = run;
    acceptor_ = std::thread(runAcceptor, run);
    return ListenResult::ok;
}

std::uint16_t LineServer::port() const { return run_ && run_->running ? run_->port : 0; }

void LineServer::stopListening() {
    if (!run_ || !run_->running.exchange(false)) return;
    linesocket::shutDown(run_->listenSocket);
    if (acceptor_.joinable()) acceptor_.join();
    linesocket::closeSocket(run_->listenSocket);
    run_->listenSocket = -1;
    run_->accept = nullptr;
}

std::size_t LineServer::closeConnections(int waitMs) {
    if (!run_) return 0;
    std::unique_lock lock(run_->mutex);
    for (const auto& c : run_->connections) c->shutDown();
    run_->left.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)), [&] { return run_->connections.empty(); });
    return run_->connections.size();
}

std::size_t LineServer::heldLineBytes() const { return run_ ? run_->budget->held() : 0; }

} // namespace qn::web
