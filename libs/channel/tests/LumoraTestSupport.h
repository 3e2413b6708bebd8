#pragma once

// Test doubles for the pages (scripts are recorded, not run) and a real TCP
// client on loopback.

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qn/channel/LumoraServer.h"
#include "qn/test/LineClient.h"
#include "qn/test/Wait.h"

namespace lumoratest {

// Stops the server when a test's own page recorder goes, so no server
// thread calls a recorder that is gone.
struct StopsAtEnd {
    qn::channel::LumoraServer& server;
    ~StopsAtEnd() { server.stop(); }
};

class PageRecorder {
public:
    qn::channel::LumoraServer::PageHooks hooks(int jpegBytes = 3) {
        qn::channel::LumoraServer::PageHooks h;
        h.executeJavaScript = [this](const std::string& script) {
            std::lock_guard lock(mutex_);
            scripts_.push_back(script);
            changed_.notify_all();
        };
        h.jpeg = [this, jpegBytes](int width) {
            std::lock_guard lock(mutex_);
            jpegWidths_.push_back(width);
            return std::vector<std::uint8_t>(static_cast<std::size_t>(jpegBytes), 0xAB);
        };
        h.renderFrames = [this](int) {
            std::lock_guard lock(mutex_);
            ++renders_;
            return true;
        };
        return h;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    std::vector<int> jpegWidths() const {
        std::lock_guard lock(mutex_);
        return jpegWidths_;
    }
    // Waits until at least n scripts arrived (at most 5 s).
    bool waitScripts(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return scripts_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> scripts_;
    std::vector<int> jpegWidths_;
    int renders_ = 0;
};

using TcpClient = qn::test::LineClient;
using qn::test::waitUntil;

// The older name, kept for the tests that still call it.
template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 5000) {
    return waitUntil(pred, timeoutMs, 5);
}

} // namespace lumoratest
