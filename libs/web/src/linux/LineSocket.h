#pragma once

// The socket and memory calls of the line server.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qn/web/LineServer.h"

namespace qn::web::linesocket {

// A listening IPv4 socket, or -1 with the reason in result.
int listenOn(const std::string& address, std::uint16_t port, int backlog, std::uint16_t* boundPort,
             LineServer::ListenResult* result);
// The next connection with TCP_NODELAY set, or -1; remote gets "address:port".
int acceptPeer(int listenSocket, std::string* remote);
// Bytes received, 0 or less when the peer closed or the receive failed.
long receive(int socket, char* data, std::size_t size);
// Sends what the socket takes of data, waiting while the peer takes bytes:
// bytes sent, 0 when the peer took none for timeoutMs, -1 on failure.
long sendSome(int socket, const char* data, std::size_t size, int timeoutMs);
void shutDown(int socket);
// The close resets the connection instead of sending what is still queued.
void discardUnsentOnClose(int socket);
void closeSocket(int socket);

// Address space for one long line: pages are used only as bytes arrive and
// all go back to the system at once on release, without growth copies.
class LineArea {
public:
    LineArea() = default;
    ~LineArea() { release(); }
    LineArea(const LineArea&) = delete;
    LineArea& operator=(const LineArea&) = delete;
    bool map(std::size_t capacity);
    void release();
    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

} // namespace qn::web::linesocket
