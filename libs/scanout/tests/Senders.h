#pragma once

// Loopback peers for the input tests: ffmpeg CLI senders run as child
// processes, free ports, a one-folder HTTP server and bounded waits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qn::scanout::test {

// An ffmpeg process with these arguments after "ffmpeg -hide_banner -loglevel
// error"; ended (SIGTERM, then SIGKILL) by stop() or destruction.
class Sender {
public:
    explicit Sender(std::vector<std::string> arguments);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void stop();
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The test pattern sources: a colour at a size and rate, and a sine tone.
std::vector<std::string> colourSource(const std::string& colour, int width, int height, int rate);
std::vector<std::string> toneSource(int sampleRate);

// A port on 127.0.0.1 free at the moment of the call.
int freeTcpPort();
int freeUdpPort();

// Polls pred every 20 ms until it holds or the time is up.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Serves the files of one folder over HTTP/1.0 on 127.0.0.1.
class FolderServer {
public:
    explicit FolderServer(std::filesystem::path folder);
    ~FolderServer();
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    void serve();
    std::filesystem::path folder_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// A TCP listener that accepts and never says a word.
class MuteServer {
public:
    MuteServer();
    ~MuteServer();
    int port() const { return port_; }
    bool accepted() const { return accepted_.load(); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::vector<int> clients_;
    std::thread thread_;
};

} // namespace qn::scanout::test
