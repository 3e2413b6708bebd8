#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qn::web {
class LineServer;
}

namespace lumoranative {

// AMCP over TCP: lines in, the handler's answers out, one reader per
// connection. Connections outlive stop only as long as their handler runs,
// and hold nothing of this object but the shared client list.
class AmcpServer {
public:
    struct Answer {
        std::string text; // every line ended by CR LF; empty: nothing is sent
        bool close = false;
    };
    using Handler = std::function<Answer(const std::vector<std::string>& words, const std::string& line)>;

    AmcpServer();
    ~AmcpServer();
    AmcpServer(const AmcpServer&) = delete;
    AmcpServer& operator=(const AmcpServer&) = delete;

    bool start(const std::string& bindAddress, std::uint16_t port, Handler handler, std::string* error);
    // Closes every connection and waits (at most 35 s) for those that are
    // not inside the handler; a handler still waiting gives up its answer.
    void stop();
    bool isRunning() const;
    int clientCount() const;

    struct Shared;

private:
    std::mutex lifecycle_; // start and stop one at a time
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<qn::web::LineServer> lines_;
};

// Words of a line: blanks and tabs separate them; a word in double quotes
// keeps its blanks, with backslash escapes (\n is a line feed).
std::vector<std::string> splitAmcpLine(std::string_view line);

} // namespace lumoranative
