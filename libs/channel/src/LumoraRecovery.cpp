// What the client-program server does when a page loses its document (a
// crash, a new engine, a reload) or is gone for good: what the page had is
// handed back once it is ready again, or announced gone.

#include <algorithm>
#include <cctype>
#include <chrono>

#include "LumoraState.h"
#include "qn/channel/LumoraPackets.h"
#include "qn/web/Log.h"

namespace qn::channel {

namespace {

using qn::web::Json;

// A page that goes away again this soon after its layouts were handed back,
// twice in a row, would only go round: they are announced gone instead.
constexpr auto restoreWindow = std::chrono::seconds(60);
constexpr int quickLossesToGiveUp = 2;

std::size_t index(LumoraServer::Page page) { return static_cast<std::size_t>(page); }

Json listOf(const Json& value) { return value.isArray() ? value : Json::array(); }

Json parsedList(const std::string& text) {
    const auto value = Json::parse(text);
    return value ? listOf(*value) : Json::array();
}

// The entries of the last hand-over that the page's report no longer names
// (it went before it had them all back), then the report; `key` names an entry.
Json merged(const Json& handed, const Json& report, std::string_view key) {
    Json list = Json::array();
    for (const auto& entry : handed.items()) {
        const std::string id = entry.getString(key, "");
        bool named = false;
        for (const auto& other : report.items()) named = named || (!id.empty() && other.getString(key, "") == id);
        if (!named) list.pushBack(entry);
    }
    for (const auto& entry : report.items()) list.pushBack(entry);
    return list;
}

std::string mergedReport(const std::string& handed, const std::string& report) {
    return merged(parsedList(handed), parsedList(report), "instanceId").dump();
}

// What the page keeps of its graphics, with those handed back that it had not
// taken yet when it went (it says "restored" once it has).
std::string graphicsToHandBack(const std::string& handed, const std::string& kept) {
    const auto value = Json::parse(kept);
    const Json state = value ? *value : Json::object();
    const Json instances = listOf(state.get("instances"));
    if (state.getBool("restored", false)) return instances.dump();
    return merged(parsedList(handed), instances, "graphicInstanceId").dump();
}

// 32 hexadecimal digits, else none.
Json instanceId(const Json& entry) {
    const std::string id = entry.getString("instanceId", "");
    if (id.size() != 32) return Json();
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return Json();
    return Json(id);
}

// The layouts of a report that the clients hold as there, each once: loaded
// or on air first, then going out; a toggle copy shares its predecessor's id.
std::vector<Json> heldLayouts(const Json& report) {
    const auto held = [](const std::string& state, bool going) {
        return going ? state == "Hiding" : state == "Loaded" || state == "Showing" || state == "Shown";
    };
    std::vector<Json> list;
    std::vector<std::string> ids;
    for (const bool going : {false, true}) {
        for (const auto& entry : report.items()) {
            if (entry.getString("name", "").empty() || !held(entry.getString("state", ""), going)) continue;
            const Json id = instanceId(entry);
            if (id.isString()) {
                if (std::find(ids.begin(), ids.end(), *id.stringPtr()) != ids.end()) continue;
                ids.push_back(*id.stringPtr());
            }
            list.push_back(entry);
        }
    }
    return list;
}

} // namespace

void LumoraServer::pageLoading(Page page) {
    auto s = current();
    if (!s) return;
    std::lock_guard lock(s->pageMutex);
    auto& slot = s->pages[index(page)];
    const bool recent = (!slot.handed.empty() || !slot.graphicsHanded.empty()) &&
                        std::chrono::steady_clock::now() - slot.handedAt < restoreWindow;
    // Its layouts go with its document: the layout page's last report is what
    // it gets back. A page that loads again before it said ready keeps the
    // list it has not had yet.
    if (slot.ready || slot.restore.empty()) {
        if (slot.startClean) {
            // Asked for, so no loss: nothing counts, and every layout the
            // clients know of, also one not handed back yet, is unloaded.
            slot.restore = recent ? mergedReport(slot.handed, s->layouts) : s->layouts;
        } else {
            const bool quick = slot.ready && recent;
            slot.quickLosses = quick ? slot.quickLosses + 1 : 0;
            slot.giveUp = slot.quickLosses >= quickLossesToGiveUp;
            slot.restore = quick ? mergedReport(slot.handed, s->layouts) : s->layouts;
            if (slot.giveUp) slot.quickLosses = 0;
        }
        slot.handed.clear();
    }
    // So do its graphics, which come back with the layouts.
    if (page == Page::layout && slot.ready) {
        slot.graphicsRestore = slot.startClean ? std::string() : graphicsToHandBack(slot.graphicsHanded, s->graphicsKept);
        slot.graphicsHanded.clear();
    }
    slot.ready = false;
    if (page == Page::layout) {
        s->graphics = "[]";
        s->masks = "{}";
        s->graphicsKept.clear();
    }
}

void LumoraServer::State::handBack(Page which) {
    auto& page = pages[index(which)];
    const bool clean = page.startClean;
    const bool giveUp = page.giveUp;
    page.startClean = false;
    page.giveUp = false;
    bool handed = false;
    if (!page.restore.empty()) {
        const Json list = parsedList(page.restore);
        page.restore.clear();
        if (!list.items().empty()) {
            qn::logDebug("[{}] Lumora: handing the {} page its {} layout(s) {}", channelId, pageName(which),
                         list.items().size(), clean ? "to unload" : giveUp ? "back as gone" : "back");
            if (clean) {
                page.hooks.executeJavaScript(fmt::format("window.__lumora&&__lumora.unloaded({});", list.dump()));
            } else {
                page.hooks.executeJavaScript(
                    fmt::format("window.__lumora&&__lumora.restore({}{});", list.dump(), giveUp ? ",false" : ""));
            }
            if (!giveUp && !clean) {
                page.handed = list.dump();
                handed = true;
            }
        }
    }
    if (!page.graphicsRestore.empty()) {
        const Json list = parsedList(page.graphicsRestore);
        page.graphicsRestore.clear();
        if (!list.items().empty()) {
            qn::logDebug("[{}] Lumora: handing the layout page its {} graphic(s) {}", channelId, list.items().size(),
                         giveUp ? "back as gone" : "back");
            page.hooks.executeJavaScript(
                fmt::format("window.__graphics&&__graphics.restore({}{});", list.dump(), giveUp ? ",false" : ""));
            if (!giveUp) {
                page.graphicsHanded = list.dump();
                handed = true;
            }
        }
    }
    if (handed) page.handedAt = std::chrono::steady_clock::now();
}

void LumoraServer::startClean() {
    auto s = current();
    if (!s || !s->running) return;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(s->pageMutex);
        for (auto& slot : s->pages) {
            if (!slot.exists()) continue;
            // A ready page's list is taken when its new document starts
            // loading, so that its last report counts; one still loading
            // keeps the list it has not had back.
            if (slot.ready) slot.restore.clear();
            slot.ready = false;
            slot.startClean = true;
            slot.giveUp = false;
            slot.quickLosses = 0;
            // Graphics are not brought to a clean page.
            slot.graphicsRestore.clear();
            slot.graphicsHanded.clear();
            dropped = std::max(dropped, slot.waiting.size());
            slot.waiting.clear();
        }
        s->graphicsKept.clear();
    }
    std::string line = "Reset: the pages load again and start clean";
    if (dropped) line += fmt::format("; {} packet(s) that waited for them are dropped", dropped);
    s->logLine("info", line);
}

void LumoraServer::pageGone(Page page, const std::string& why) {
    auto s = current();
    if (!s || !s->running) return;
    std::vector<Json> layouts;
    Json lost = Json::array();
    std::size_t dropped = 0;
    {
        std::lock_guard lock(s->pageMutex);
        auto& slot = s->pages[index(page)];
        if (!slot.exists() || slot.down) return;
        slot.down = true;
        slot.ready = false;
        dropped = slot.waiting.size();
        slot.waiting.clear();
        if (page == Page::layout) {
            // What the clients hold: what the page would have had back, or
            // its last report when it had not been lost before.
            layouts = heldLayouts(parsedList(slot.restore.empty() ? s->layouts : slot.restore));
            const Json graphics = slot.graphicsRestore.empty() ? parsedList(graphicsToHandBack("", s->graphicsKept))
                                                               : parsedList(slot.graphicsRestore);
            for (const auto& g : graphics.items())
                lost.pushBack(Json{{"graphicInstanceId", g.get("graphicInstanceId")},
                                   {"graphicId", g.get("graphicId")},
                                   {"layer", g.get("layer")},
                                   {"reason", "the page is down"}});
            slot.restore.clear();
            slot.handed.clear();
            slot.graphicsRestore.clear();
            slot.graphicsHanded.clear();
            s->layouts = "[]";
            s->graphics = "[]";
            s->masks = "{}";
            s->graphicsKept = Json{{"restored", false}, {"instances", Json::array()}, {"lost", lost}}.dump();
        }
    }
    // Nothing waits for it any more: the packets that did go on.
    s->wakeTurns();
    const std::string waited = dropped ? fmt::format("; {} packet(s) that waited for it are dropped", dropped) : "";
    if (page != Page::layout) {
        s->logLine("warn", fmt::format("The {} page is down ({}){}", pageName(page), why, waited));
        return;
    }
    s->logLine("error", fmt::format("The layout page is down ({}): nothing is shown, {} layout(s) are announced unloaded{}",
                                    why, layouts.size(), waited));
    if (!lost.items().empty())
        s->logLine("error", fmt::format("OGraf: {} graphic(s) are gone with the layout page", lost.items().size()));
    s->sendServerLog(0, "Error", fmt::format("The layout page is down ({}): nothing is shown", why));
    const std::string timestamp = packetTimestamp(std::chrono::system_clock::now());
    for (const auto& entry : layouts) {
        const Json packet{{"$type", packetTypeName("LayoutStateChangedPacket")},
                          {"SequenceNumber", ++s->lastSequence},
                          {"Timestamp", timestamp},
                          {"LayoutName", entry.getString("name", "")},
                          {"InstanceId", instanceId(entry)},
                          {"State", "Unloaded"},
                          {"PreviousState", entry.getString("state", "")},
                          {"Reason", "Unloaded"},
                          {"ReplacedBy", Json()},
                          {"IsBackgroundLayout", entry.getBool("background", false)},
                          {"IsForegroundLayout", entry.getBool("foreground", false)},
                          {"IsCached", Json()}};
        s->send(0, packet.dump());
    }
}

std::string LumoraServer::graphicsLostJson() const {
    auto s = current();
    if (!s) return "[]";
    std::string kept;
    {
        std::lock_guard lock(s->pageMutex);
        kept = s->graphicsKept;
    }
    const auto value = Json::parse(kept);
    return value ? listOf(value->get("lost")).dump() : "[]";
}

} // namespace qn::channel
