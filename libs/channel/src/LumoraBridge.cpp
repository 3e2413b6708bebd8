// The page side of the client-program server: page slots and their queues,
// console messages from the pages, questions, and pictures for clients.

#include <algorithm>
#include <chrono>

#include "LumoraState.h"
#include "qn/channel/DataSources.h"
#include "qn/channel/LumoraPackets.h"
#include "qn/web/Log.h"

namespace qn::channel {

namespace {

constexpr std::size_t maxWaitingPackets = 2000;
constexpr std::string_view prefix = "__lumora__:";
// How the layout page's state packets begin; their number follows.
constexpr std::string_view statePacketHead =
    "{\"$type\":\"Tessel.Packets.LayoutStateChangedPacket, Tessel.Packets\",\"SequenceNumber\":";

std::string receiveScript(int clientId, std::string_view packet) {
    return fmt::format("window.__lumora&&__lumora.receive({},{});", clientId, qn::web::Json(packet).dump());
}

// Every decimal digit in order; other characters are skipped. No digits: 0.
int digitsOf(std::string_view text) {
    int value = 0;
    for (char c : text)
        if (c >= '0' && c <= '9') value = value * 10 + (c - '0');
    return value;
}

std::size_t index(LumoraServer::Page page) { return static_cast<std::size_t>(page); }

} // namespace

void LumoraServer::State::deliver(int clientId, std::string_view packet) {
    // A reader that outlives stop must not reach the channel's callbacks.
    if (!running) return;
    const std::string script = receiveScript(clientId, packet);
    bool layoutDown = false;
    {
        std::lock_guard lock(pageMutex);
        layoutDown = pages[index(Page::layout)].down;
        for (std::size_t i = 0; i < 3; ++i) {
            auto& page = pages[i];
            if (!page.exists() || page.down) continue;
            if (page.ready) {
                page.hooks.executeJavaScript(script);
                ++page.inPage;
                continue;
            }
            if (page.waiting.size() >= maxWaitingPackets) {
                logLine("warn", fmt::format("The {} page is not ready, dropping the oldest packet",
                                            pageName(static_cast<Page>(i))));
                page.waiting.pop_front();
            }
            page.waiting.emplace_back(clientId, std::string(packet));
        }
    }
    // Nothing will ever run it: the client hears so rather than wait.
    if (layoutDown && clientId != 0)
        sendServerLog(clientId, "Error", "The layout page is down: the packet was not executed");
    if (settings.picturesChanged) settings.picturesChanged();
}

void LumoraServer::State::pageSaidReady(Page which) {
    std::lock_guard lock(pageMutex);
    auto& page = pages[index(which)];
    // A new document: what the old one was handed is gone with it.
    page.inPage = page.waiting.size();
    page.ready = true;
    page.down = false;
    if (!page.exists()) return;
    if (settings.dataSources)
        page.hooks.executeJavaScript(
            fmt::format("window.__lumora&&__lumora.sources({},true);", settings.dataSources->values().dump()));
    // Before the waiting packets: they were sent to the layouts that were there.
    handBack(which);
    if (!page.waiting.empty()) {
        qn::logDebug("[{}] Lumora: handing {} waiting packet(s) to the page", channelId, page.waiting.size());
        for (const auto& [clientId, packet] : page.waiting) page.hooks.executeJavaScript(receiveScript(clientId, packet));
        page.waiting.clear();
    }
}

std::optional<std::string> LumoraServer::State::askPage(std::string_view question, const qn::web::Json& argument,
                                                        int timeoutMs, Page which) {
    auto pending = std::make_shared<Question>();
    auto answer = pending->answer.get_future();
    int id = 0;
    {
        std::lock_guard lock(questionMutex);
        id = nextQuestionId++;
        questions.emplace(id, pending);
    }
    const auto unregister = [&] {
        std::lock_guard lock(questionMutex);
        questions.erase(id);
    };
    if (!running) {
        unregister();
        return std::nullopt;
    }
    {
        std::lock_guard lock(pageMutex);
        auto& page = pages[index(which)];
        if (!page.exists() || !page.ready) {
            unregister();
            return std::nullopt;
        }
        page.hooks.executeJavaScript(fmt::format("window.__lumora&&__lumora.answer({},{},{});", id,
                                                 qn::web::Json(question).dump(), argument.dump()));
    }
    const bool came = answer.wait_for(std::chrono::milliseconds(std::max(0, timeoutMs))) == std::future_status::ready;
    unregister();
    if (!came) return std::nullopt;
    std::string text = answer.get();
    // A stop completes waiting questions with "{}"; that is no answer.
    std::lock_guard lock(questionMutex);
    if (pending->stopped) return std::nullopt;
    return text;
}

bool LumoraServer::State::answerPictureRequest(int clientId, const std::string& type, std::string_view packet) {
    const bool onAir = type == "RequestOnAirPacket";
    const auto parsed = qn::web::Json::parse(packet);
    const qn::web::Json request = parsed ? *parsed : qn::web::Json();
    const bool full = request.getBool("FullResolution", false);
    std::function<std::vector<std::uint8_t>(int)> jpeg;
    bool snapshotPage = false;
    {
        std::lock_guard lock(pageMutex);
        jpeg = pages[index(onAir ? Page::layout : Page::preview)].hooks.jpeg;
        snapshotPage = pages[index(Page::snapshot)].exists();
    }
    if (!onAir && snapshotPage) {
        {
            std::lock_guard lock(previewMutex);
            previewRequests.emplace_back(clientId, full);
        }
        previewReady.notify_all();
        return true;
    }
    const int width = full ? 65536 : settings.snapshotWidth;
    std::vector<std::uint8_t> picture;
    if (jpeg) picture = jpeg(width);
    qn::web::Json answer{{"$type", packetTypeName(onAir ? "OnAirPacket" : "PreviewPacket")},
                         {"Screenshot", picture.empty() ? qn::web::Json() : qn::web::Json(base64Encode(picture))}};
    if (onAir) answer["RequestId"] = request.get("RequestId");
    send(clientId, answer.dump());
    return true;
}

void runSnapshots(std::shared_ptr<LumoraServer::State> s) {
    using Page = LumoraServer::Page;
    for (;;) {
        std::vector<std::pair<int, bool>> requests;
        {
            std::unique_lock lock(s->previewMutex);
            s->previewReady.wait(lock, [&] { return !s->previewRequests.empty() || !s->running; });
            if (!s->running) return;
            requests.swap(s->previewRequests);
        }
        LumoraServer::PageHooks hooks;
        {
            std::lock_guard lock(s->pageMutex);
            hooks = s->pages[static_cast<std::size_t>(Page::snapshot)].hooks;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (;;) {
            if (!s->running) return;
            {
                std::lock_guard lock(s->pageMutex);
                if (s->pages[static_cast<std::size_t>(Page::snapshot)].ready) break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto settled = s->askPage("settle", qn::web::Json(), std::max<int>(1, static_cast<int>(left.count())),
                                        Page::snapshot);
        if (!s->running) return;
        if (!settled) s->logLine("debug", "The snapshot page did not get the layouts in in time: preview picture as it is");
        if (hooks.renderFrames) hooks.renderFrames(500);
        std::map<int, std::vector<std::uint8_t>> byWidth;
        for (const auto& [clientId, full] : requests) {
            const int width = full ? 65536 : s->settings.snapshotWidth;
            auto it = byWidth.find(width);
            if (it == byWidth.end()) it = byWidth.emplace(width, hooks.jpeg ? hooks.jpeg(width) : std::vector<std::uint8_t>{}).first;
            qn::web::Json answer{{"$type", packetTypeName("PreviewPacket")},
                                 {"Screenshot", it->second.empty() ? qn::web::Json() : qn::web::Json(base64Encode(it->second))}};
            s->send(clientId, answer.dump());
        }
    }
}

bool LumoraServer::onConsoleMessage(Page page, std::string_view message) {
    if (message.substr(0, prefix.size()) != prefix) return false;
    auto s = current();
    if (!s) return true;
    const std::string_view rest = message.substr(prefix.size());
    const bool layoutPage = page == Page::layout;
    const auto after = [&](std::string_view kind) { return rest.substr(kind.size()); };
    if (rest == "ready") {
        s->pageSaidReady(page);
        s->wakeTurns();
    } else if (rest == "done") {
        s->pageRanPacket(page);
    } else if (rest.starts_with("send:")) {
        const auto body = after("send:");
        const auto colon = body.find(':');
        if (layoutPage && colon != std::string_view::npos) {
            const std::string_view json = body.substr(colon + 1);
            if (json.starts_with(statePacketHead)) {
                const std::string_view number = json.substr(statePacketHead.size(), 12);
                s->lastSequence = digitsOf(number.substr(0, number.find(',')));
            }
            s->send(digitsOf(body.substr(0, colon)), json);
        }
    } else if (rest.starts_with("media:") || rest.starts_with("layers:")) {
        const auto colon = rest.find(':');
        if (layoutPage && s->settings.onPageMedia)
            s->settings.onPageMedia(std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)));
    } else if (rest.starts_with("answer:")) {
        const auto body = after("answer:");
        const auto colon = body.find(':');
        if (colon != std::string_view::npos) {
            const int id = digitsOf(body.substr(0, colon));
            std::lock_guard lock(s->questionMutex);
            auto it = s->questions.find(id);
            if (it != s->questions.end()) {
                it->second->answer.set_value(std::string(body.substr(colon + 1)));
                s->questions.erase(it);
            }
        }
    } else if (rest.starts_with("graphics:") || rest.starts_with("timing:") || rest.starts_with("masks:") ||
               rest.starts_with("layouts:") || rest.starts_with("graphicsRestore:")) {
        if (layoutPage) {
            const auto colon = rest.find(':');
            const std::string_view kind = rest.substr(0, colon);
            std::lock_guard lock(s->pageMutex);
            std::string& target = kind == "graphics"          ? s->graphics
                                  : kind == "graphicsRestore" ? s->graphicsKept
                                  : kind == "timing"          ? s->timing
                                  : kind == "masks"           ? s->masks
                                                              : s->layouts;
            target = std::string(rest.substr(colon + 1));
        }
    } else if (rest.starts_with("log:")) {
        const auto body = after("log:");
        const auto colon = body.find(':');
        const std::string_view level = body.substr(0, colon);
        const std::string_view text = colon == std::string_view::npos ? std::string_view() : body.substr(colon + 1);
        s->logLine(level == "error" || level == "warn" || level == "info" ? level : "debug", text);
    }
    return true;
}

bool LumoraServer::isPageReady(Page page) const {
    auto s = current();
    if (!s) return false;
    std::lock_guard lock(s->pageMutex);
    return s->pages[index(page)].exists() && s->pages[index(page)].ready;
}

bool LumoraServer::isPageDown(Page page) const {
    auto s = current();
    if (!s) return false;
    std::lock_guard lock(s->pageMutex);
    return s->pages[index(page)].exists() && s->pages[index(page)].down;
}

void LumoraServer::deliver(int clientId, std::string_view packet) {
    if (auto s = current()) s->deliver(clientId, packet);
}

void LumoraServer::injectPacket(std::string_view packet) {
    auto s = current();
    if (!s) return;
    if (s->settings.logPackets) s->logLine("info", "Control UI: " + packetSummary(packet));
    s->deliver(0, packet);
}

void LumoraServer::executeInPages(const std::string& script) {
    auto s = current();
    if (!s) return;
    std::lock_guard lock(s->pageMutex);
    for (auto& page : s->pages)
        if (page.exists() && page.ready) page.hooks.executeJavaScript(script);
}

std::optional<std::string> LumoraServer::askPage(std::string_view question, const qn::web::Json& argument,
                                                 int timeoutMs, Page page) {
    auto s = current();
    if (!s) return std::nullopt;
    return s->askPage(question, argument, timeoutMs, page);
}

namespace {

template <typename Member>
std::string readText(const std::shared_ptr<LumoraServer::State>& s, Member member, const char* fallback) {
    if (!s) return fallback;
    std::lock_guard lock(s->pageMutex);
    return (*s).*member;
}

} // namespace

std::string LumoraServer::layoutsJson() const { return readText(current(), &State::layouts, "[]"); }
std::string LumoraServer::graphicsJson() const { return readText(current(), &State::graphics, "[]"); }
std::string LumoraServer::masksJson() const { return readText(current(), &State::masks, "{}"); }
std::string LumoraServer::timingJson() const { return readText(current(), &State::timing, "{}"); }

} // namespace qn::channel
