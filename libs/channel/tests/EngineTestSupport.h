#pragma once

// Shared by the tests that run the real browser engine: a private folder
// with the engine's data in it, the UI loop run in slices while a condition
// is awaited, a free loopback port, and the control server's runtime page
// with a channel that loads it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/channel/ChannelConfig.h>
#include <qn/web/HttpMessage.h>

namespace qn::test {

// Starts the UI loop and points the engine (started through `helper`) at a
// new data folder under /tmp named after `prefix`; empty when none could be
// made.
inline std::filesystem::path engineTestFolder(const std::string& prefix, const std::string& helper) {
    browser::initUiLoop();
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    const std::filesystem::path folder = pattern;
    browser::EngineOptions options;
    options.helper = helper;
    options.dataFolder = folder / "engine";
    browser::setEngineOptions(options);
    return folder;
}

// Runs the UI loop in slices until `done` holds or the time is up.
inline bool runUiUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        browser::postDelayedTask([] { browser::quitUiLoop(); }, 10);
        browser::runUiLoop();
    }
    return true;
}

inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The control server's answer to the runtime page request: `page` as HTML;
// nothing for other paths.
inline std::optional<web::HttpResponse> runtimePageAnswer(const web::HttpRequest& request, const std::string& page) {
    if (request.path != "/lumora/runtime.html") return std::nullopt;
    web::HttpResponse answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = page;
    return answer;
}

// A channel of `source` ("lumora" and the like) at width x height, its page
// server on a free loopback port, without preview.
inline channel::ChannelConfig loopbackPageChannel(const std::string& id, const std::string& source, int width,
                                                  int height) {
    channel::ChannelConfig config;
    config.id = id;
    config.source = source;
    config.format = "custom";
    config.width = width;
    config.height = height;
    config.lumora.bindAddress = "127.0.0.1";
    config.lumora.port = freePort();
    config.lumora.preview = false;
    return config;
}

} // namespace qn::test
