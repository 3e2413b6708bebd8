#pragma once

// A TCP server for line protocols: every CR and every LF ends a line, each
// connection has a reader that hands its lines on in order and a writer of
// its own, so a slow peer costs only its own connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qn::web {

enum class LineDrop {
    lineTooLong, // an unfinished line passed the line cap
    notReading,  // its queue passed the cap, a send failed, or it took no byte within the time-out
};

// One accepted connection. send and close may be called from any thread.
class LineConnection {
public:
    virtual ~LineConnection() = default;
    virtual const std::string& remote() const = 0; // "address:port"
    // Queues a text for this peer, sent as it is (the caller adds line ends).
    // False when the connection is closed or was dropped by this text.
    virtual bool send(std::shared_ptr<const std::string> text) = 0;
    bool send(std::string text) { return send(std::make_shared<const std::string>(std::move(text))); }
    // Shuts the connection down; its reader then ends.
    virtual void close() = 0;
    // Hands on no further line and closes once what is queued has been sent
    // (an answer that ends the conversation).
    virtual void closeAfterSent() = 0;
    virtual bool closed() const = 0;
};

// What the owner of the protocol does with one connection. line runs on the
// connection's reader thread, one line after the other, so answers sent from
// it leave in the order of the lines.
class LineSession {
public:
    virtual ~LineSession() = default;
    virtual void line(std::string_view line) = 0; // never empty, without its line end
    // The server gives up on the peer (called once, at once, from the thread
    // that noticed); closed follows when the reader has ended.
    virtual void dropped(LineDrop) {}
    virtual void closed() {} // reader ended, socket closed
};

// listen, stopListening and closeConnections are called by one owner at a
// time; the connections and their sessions run on threads of their own.
class LineServer {
public:
    struct Settings {
        std::string bindAddress = "0.0.0.0"; // empty, "0.0.0.0" and "*" mean every address
        std::uint16_t port = 0;
        int backlog = 16;
        std::size_t maxLineBytes = 16u * 1024 * 1024;  // an unfinished line longer than this drops the peer
        std::size_t lineBudgetBytes = 128u * 1024 * 1024; // shared by all unfinished lines being received
        std::size_t maxQueuedBytes = 64u * 1024 * 1024; // unsent bytes of one peer
        int sendTimeoutMs = 5000;                       // no byte taken for this long while data waits
        // Connections open from one peer address at most; more are closed at
        // once, before any session, so one peer never takes the server alone.
        std::size_t maxConnectionsPerPeer = 64;
    };

    enum class ListenResult { ok, socketFailed, invalidAddress, cannotListen };

    // Called on the accept thread before the connection's reader starts; a
    // null session refuses the connection.
    using Accept = std::function<std::shared_ptr<LineSession>(const std::shared_ptr<LineConnection>&)>;

    LineServer() = default;
    ~LineServer(); // stopListening and closeConnections(0)
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    ListenResult listen(const Settings& settings, Accept accept);
    std::uint16_t port() const; // the bound port, 0 when not listening
    // Closes the listening socket and joins the accept thread; lines that
    // arrive from then on are not handed on.
    void stopListening();
    // Shuts every connection down and waits at most waitMs for their readers
    // to end; gives the number still running. Readers that outlive it keep
    // their own reference to what they use.
    std::size_t closeConnections(int waitMs);
    // Bytes of unfinished lines currently held against the budget.
    std::size_t heldLineBytes() const;

    struct Run;

private:
    std::shared_ptr<Run> run_;
    std::thread acceptor_;
};

} // namespace qn::web
