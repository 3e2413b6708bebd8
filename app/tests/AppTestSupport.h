#pragma once

// An Application started on a free loopback port with a stand-in channel
// (the channel engine is not in this build), and the peers that talk to it:
// curl, Python and raw sockets.

#include "HttpTestSupport.h"
#include "TestSupport.h"

#include "lumoranative/Application.h"
#include "lumoranative/SecretStore.h"

#include <qn/web/Json.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumoranative::test {

using qn::web::Json;
using qn::web::test::RawClient;
using qn::web::test::runProgram;

// Plays the channel engine's part through the application's channel seam:
// it keeps its settings and records what the routes asked of it.
class StandInChannel final : public ChannelHandle {
public:
    explicit StandInChannel(ChannelConfig c) : config_(std::move(c)) {}

    void setHooks(Hooks h) override { hooks = std::move(h); }
    ChannelConfig config() const override {
        ++configReads;
        {
            // A test can hold whoever reads the settings here (a status round).
            std::unique_lock hold(gateMutex);
            if (holdReaders) {
                heldReader = true;
                gate.notify_all();
                gate.wait_for(hold, std::chrono::seconds(10), [&] { return !holdReaders; });
            }
        }
        std::lock_guard lock(mutex);
        return config_;
    }
    // Holds the next reader until release(); true once one is held.
    bool holdNextReader(int timeoutMs) {
        std::unique_lock lock(gateMutex);
        holdReaders = true;
        heldReader = false;
        return gate.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return heldReader; });
    }
    void release() {
        std::lock_guard lock(gateMutex);
        holdReaders = false;
        gate.notify_all();
    }
    bool start() override {
        ++starts;
        running = startResult.load();
        return running;
    }
    void stop() override {
        ++stops;
        running = false;
        if (hangInStop) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    bool isRunning() const override { return running; }
    bool setRecording(const std::string& outputId, bool on, std::string* error) override {
        std::lock_guard lock(mutex);
        if (outputId != "rec1") {
            if (error) *error = "no running record output '" + outputId + "'";
            return false;
        }
        recordCalls.emplace_back(outputId, on);
        return true;
    }
    std::optional<Json> status() override {
        if (!offersLive) return std::nullopt;
        Json s = Json::object();
        s["running"] = running.load();
        s["error"] = "";
        return s;
    }
    bool update(const ChannelConfig& c, std::string* missing) override {
        if (!offersLive) {
            *missing = "live channel update is not in this build";
            return false;
        }
        std::lock_guard lock(mutex);
        config_ = c;
        if (!restartResult) {
            // Took the settings, then did not start again.
            running = false;
            *missing = "the channel did not start again with the new settings (see log)";
            return false;
        }
        return true;
    }
    bool reload(bool clearCache, std::string* missing) override {
        if (!offersLive) {
            *missing = "page reload is not in this build";
            return false;
        }
        std::lock_guard lock(mutex);
        reloads.push_back(clearCache);
        return true;
    }
    std::optional<std::vector<std::uint8_t>> snapshot(unsigned width, bool checkerboard, std::string* missing) override {
        if (!offersLive) {
            *missing = "snapshots are not in this build";
            return std::nullopt;
        }
        std::lock_guard lock(mutex);
        snapshots.emplace_back(width, checkerboard);
        if (!hasFrame) return std::vector<std::uint8_t>{};
        return std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
    }

    // No page to ask; a test can make the question throw, as a broken bridge would.
    std::optional<Json> askPage(const std::string& question, const Json& arguments, int timeoutMs) override {
        (void)question, (void)arguments, (void)timeoutMs;
        if (pageThrows) throw std::runtime_error("the page bridge broke");
        return std::nullopt;
    }

    Hooks hooks;
    std::atomic<bool> pageThrows{false};
    std::atomic<bool> startResult{true};
    std::atomic<bool> restartResult{true};
    std::atomic<bool> running{false};
    std::atomic<bool> hangInStop{false};
    std::atomic<int> starts{0}, stops{0};
    mutable std::atomic<int> configReads{0}; // each status document reads it
    mutable std::mutex gateMutex;
    mutable std::condition_variable gate;
    mutable bool holdReaders = false, heldReader = false;
    bool offersLive = true;
    std::atomic<bool> hasFrame{true};
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, bool>> recordCalls;
    std::vector<bool> reloads;
    std::vector<std::pair<unsigned, bool>> snapshots;

private:
    ChannelConfig config_;
};

// The first of `count` ports in a row that nothing listens on right now.
inline std::uint16_t freePort(int count = 1) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 60000);
    qn::web::HttpServer probe;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        bool free = true;
        for (int i = 0; i < count && free; ++i) {
            const auto p = static_cast<std::uint16_t>(port + i);
            free = probe.findFreePort("127.0.0.1", p, 1, [](std::uint16_t) { return false; }) == p;
        }
        if (free) return port;
    }
    return 0;
}

// Holds a port busy for the test's lifetime.
class BusyPort {
public:
    explicit BusyPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 4) == 0;
    }
    ~BusyPort() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

struct CurlAnswer {
    int status = 0;
    std::string body;
    std::string headers;
    Json json() const { return Json::parse(body).value_or(Json()); }
};

// curl with an argument vector; extra holds further options (-H ...).
inline CurlAnswer curl(const std::string& method, const std::string& url, const std::string* body = nullptr,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-S", "-i", "--max-time", "20", "-X", method};
    if (body) {
        args.push_back("--data-binary");
        args.push_back(*body);
        args.push_back("-H");
        args.push_back("Content-Type: application/json");
    }
    for (auto& e : extra) args.push_back(std::move(e));
    args.push_back(url);
    const auto run = runProgram(args, 30000);
    CurlAnswer answer;
    const auto split = run.output.find("\r\n\r\n");
    if (split == std::string::npos) return answer;
    answer.headers = run.output.substr(0, split);
    answer.body = run.output.substr(split + 4);
    answer.status = std::atoi(answer.headers.substr(answer.headers.find(' ') + 1).c_str());
    return answer;
}

// A started application in a temporary folder, bound to 127.0.0.1.
class AppFixture {
public:
    // Writes config.json first when given; the port comes from it or a free one.
    explicit AppFixture(Json configJson = Json(), bool portOnCommandLine = true) {
        CommandLineOptions options;
        options.configPath = folder.path() / "config.json";
        options.bindAddress = "127.0.0.1";
        if (portOnCommandLine) options.port = freePort();
        if (!configJson.isNull()) writeText(options.configPath, configJson.dump(2));
        app = std::make_unique<Application>(options, makeFileSecretStore(folder.path() / "ai-key"));
        app->channelFactory = [this](const ChannelConfig& c, std::shared_ptr<qn::capture::GpuContext>, bool, std::uint16_t,
                                     std::string*) {
            channel = std::make_shared<StandInChannel>(c);
            channel->offersLive = offersLive;
            return channel;
        };
        app->trayNotify = [this](const std::string& title, const std::string& text) {
            std::lock_guard lock(notesMutex);
            notes.push_back(title + "|" + text);
        };
    }
    // The application (and its update worker, which notifies) goes before
    // what its callbacks write to.
    ~AppFixture() { app.reset(); }
    AppFixture(const AppFixture&) = delete;
    AppFixture& operator=(const AppFixture&) = delete;
    bool start() {
        app->loadSettings();
        return app->start();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(app->controlPort()) + path;
    }
    CurlAnswer call(const std::string& method, const std::string& path, const std::string* body = nullptr,
                    std::vector<std::string> extra = {}) const {
        return curl(method, url(path), body, std::move(extra));
    }

    TempFolder folder;
    bool offersLive = true;
    std::unique_ptr<Application> app;
    std::shared_ptr<StandInChannel> channel;
    std::mutex notesMutex;
    std::vector<std::string> notes;
};

// One event of a raw event-stream client, or none within the time.
struct Event {
    std::string name;
    std::string data;
};

class EventClient {
public:
    explicit EventClient(std::uint16_t port) : client_(port) {
        client_.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        client_.readText("\r\n\r\n", 5000);
        const auto head = client_.buffer().find("\r\n\r\n");
        if (head != std::string::npos) client_.buffer().erase(0, head + 4);
    }
    std::optional<Event> next(int timeoutMs) {
        if (!client_.readText("\n\n", timeoutMs)) return std::nullopt;
        std::string& b = client_.buffer();
        const auto end = b.find("\n\n");
        const std::string block = b.substr(0, end);
        b.erase(0, end + 2);
        Event e;
        std::size_t pos = 0;
        while (pos < block.size()) {
            auto nl = block.find('\n', pos);
            if (nl == std::string::npos) nl = block.size();
            const std::string line = block.substr(pos, nl - pos);
            if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
            if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
            pos = nl + 1;
        }
        if (e.name.empty() && e.data.empty()) return next(timeoutMs); // a comment line
        return e;
    }

private:
    RawClient client_;
};

} // namespace lumoranative::test
