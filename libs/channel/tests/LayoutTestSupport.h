#pragma once

// A channel registry of the tests' own behind the layout routes, a temporary
// layout folder and a real HTTP server on loopback with the routes and the
// file fallback.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../web/tests/HttpTestSupport.h"
#include "qn/channel/LumoraFiles.h"
#include "qn/channel/LumoraHost.h"
#include "qn/channel/LumoraRoutes.h"
#include "qn/test/TempFolder.h"

namespace layouttest {

namespace fs = std::filesystem;

class TestChannel final : public qn::channel::LumoraChannel {
public:
    explicit TestChannel(qn::channel::ChannelConfig config) : config_(std::move(config)) {}

    qn::channel::ChannelConfig config() const override {
        std::lock_guard lock(mutex_);
        return config_;
    }
    bool reloadLayouts() override {
        std::lock_guard lock(mutex_);
        ++reloads;
        return serverRunning;
    }
    std::optional<std::string> inspect(const std::string& layout) override {
        std::lock_guard lock(mutex_);
        inspected.push_back(layout);
        return inspectAnswer;
    }
    std::vector<std::uint8_t> previewSnapshot(int width, bool checkerboard) override {
        std::lock_guard lock(mutex_);
        snapshots.emplace_back(width, checkerboard);
        return serverRunning ? std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9} : std::vector<std::uint8_t>{};
    }
    bool sendPacket(const std::string& packet) override {
        std::lock_guard lock(mutex_);
        packets.push_back(packet);
        return serverRunning;
    }
    std::shared_ptr<qn::channel::LumoraLog> log() const override { return log_; }

    // What the routes did; read after the requests.
    mutable std::mutex mutex_;
    bool serverRunning = true;
    std::optional<std::string> inspectAnswer;
    int reloads = 0;
    std::vector<std::string> inspected;
    std::vector<std::pair<int, bool>> snapshots;
    std::vector<std::string> packets;

private:
    qn::channel::ChannelConfig config_;
    std::shared_ptr<qn::channel::LumoraLog> log_ = std::make_shared<qn::channel::LumoraLog>();
};

using qn::test::TempFolder;

inline void writeFile(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline qn::channel::ChannelConfig channelConfig(const std::string& id, const std::string& source,
                                                const fs::path& folder) {
    qn::channel::ChannelConfig config;
    config.id = id;
    config.source = source;
    config.lumora.folder = folder.string();
    return config;
}

// Channels by id; the default layout folder stands for the configuration
// document's folder.
class Registry {
public:
    explicit Registry(fs::path defaultFolder) : defaultFolder_(std::move(defaultFolder)) {}

    std::shared_ptr<TestChannel> add(qn::channel::ChannelConfig config) {
        auto channel = std::make_shared<TestChannel>(config);
        std::lock_guard lock(mutex_);
        channels_[config.id] = channel;
        return channel;
    }

    qn::channel::LumoraHost host(bool withScenes = true) {
        qn::channel::LumoraHost h;
        h.channel = [this](const std::string& id) -> std::shared_ptr<qn::channel::LumoraChannel> {
            std::lock_guard lock(mutex_);
            auto it = channels_.find(id);
            return it == channels_.end() ? nullptr : it->second;
        };
        h.layoutsFolder = [folder = defaultFolder_](const qn::channel::ChannelConfig& config) {
            return config.lumora.folder.empty() ? folder : fs::path(config.lumora.folder);
        };
        if (withScenes)
            h.scenePage = [](const std::string& url) { return "<scene " + url + ">\n"; };
        return h;
    }

private:
    fs::path defaultFolder_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TestChannel>> channels_;
};

// The routes and the GET fallback as the application chains them (without
// the application's own ".." refusal, so the layout code's checks are what
// is tested).
class RouteServer {
public:
    explicit RouteServer(qn::channel::LumoraHost host) {
        qn::channel::registerLumoraRoutes(server_, host);
        server_.setFallback([host](const qn::web::HttpRequest& request) -> std::optional<qn::web::HttpResponse> {
            if (auto answer = qn::channel::serveLayoutFile(host, request.path, request.header("range"))) return answer;
            return qn::channel::serveLumoraFile(request.path);
        });
        listening_ = qn::web::test::listenOnFreePort(server_);
    }
    ~RouteServer() { server_.stop(); }
    bool listening() const { return listening_; }
    std::string url() const { return qn::web::test::baseUrl(server_); }
    std::uint16_t port() const { return server_.port(); }

private:
    qn::web::HttpServer server_;
    bool listening_ = false;
};

// Peak resident memory of this process in KiB.
inline long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline std::string python() { return "/usr/bin/python3"; }
inline std::string checkScript() { return QN_SOURCE_DIR "/libs/channel/tests/layout_routes_check.py"; }

} // namespace layouttest
