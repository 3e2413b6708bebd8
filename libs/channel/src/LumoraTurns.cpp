// Client packets go to the pages in turns: each client with packets waiting
// gets one handed on, round and round, while every page has room. A page has
// room while it holds fewer than a few dozen packets it has not run yet, so
// a flood waits here, where it is bounded, and not in the page.

#include "LumoraTurns.h"

#include <algorithm>

#include "LumoraState.h"
#include "qn/web/Log.h"

namespace qn::channel {

namespace {

// Packets a page holds at once that it has not run yet: enough that it does
// not wait for the next ones while its "done" is on the way (that takes
// 100 ms and more while the engine is busy), few enough that a packet that
// comes now runs soon.
constexpr std::size_t pageWindowPackets = 64;
constexpr std::string_view floodMessage = "Too many packets waiting to be run, disconnecting";

} // namespace

std::vector<int> PacketTurns::add(int clientId, std::string_view packet) {
    if (over_.contains(clientId)) return {};
    auto& queue = queues_[clientId];
    if (queue.packets.empty()) order_.push_back(clientId);
    queue.packets.emplace_back(packet);
    queue.bytes += packet.size();
    bytes_ += packet.size();
    std::vector<int> over;
    if (queue.packets.size() > bounds_.packetsPerClient || queue.bytes > bounds_.bytesPerClient) {
        forget(clientId);
        over.push_back(clientId);
    }
    while (bytes_ > bounds_.bytes) {
        const auto most = std::max_element(queues_.begin(), queues_.end(),
                                           [](const auto& a, const auto& b) { return a.second.bytes < b.second.bytes; });
        over.push_back(most->first);
        forget(most->first);
    }
    return over;
}

std::optional<PacketTurns::Packet> PacketTurns::next() {
    if (order_.empty()) return std::nullopt;
    const int clientId = order_.front();
    order_.pop_front();
    auto found = queues_.find(clientId);
    Packet packet{clientId, std::move(found->second.packets.front())};
    found->second.packets.pop_front();
    found->second.bytes -= packet.text.size();
    bytes_ -= packet.text.size();
    if (found->second.packets.empty())
        queues_.erase(found);
    else
        order_.push_back(clientId);
    return packet;
}

void PacketTurns::clear() {
    queues_.clear();
    order_.clear();
    over_.clear();
    bytes_ = 0;
}

void PacketTurns::forget(int clientId) {
    over_.insert(clientId);
    const auto found = queues_.find(clientId);
    if (found == queues_.end()) return;
    bytes_ -= found->second.bytes;
    queues_.erase(found);
    std::erase(order_, clientId);
}

void LumoraServer::State::queuePacket(int clientId, std::string_view packet) {
    if (!running) return;
    std::vector<int> over;
    {
        std::lock_guard lock(turnMutex);
        over = turns.add(clientId, packet);
    }
    turnReady.notify_one();
    for (const int id : over) {
        std::shared_ptr<qn::web::LineConnection> connection;
        {
            std::lock_guard lock(clientMutex);
            for (const auto& c : clients)
                if (c->id == id) connection = c->connection.lock();
        }
        if (!connection || connection->closed()) continue;
        logLine("warn", fmt::format("Client {} has too many packets waiting to be run, disconnecting", id));
        // Told as the last thing it gets; nothing it sends from now on runs.
        sendServerLog(id, "Error", floodMessage);
        connection->closeAfterSent();
    }
}

bool LumoraServer::State::pagesHaveRoom() const {
    std::lock_guard lock(pageMutex);
    // A page that is not ready keeps what it gets until it is.
    return std::all_of(std::begin(pages), std::end(pages), [](const PageSlot& page) {
        return !page.exists() || (page.ready ? page.inPage : page.waiting.size()) < pageWindowPackets;
    });
}

void LumoraServer::State::pageRanPacket(Page which) {
    {
        std::lock_guard lock(pageMutex);
        auto& page = pages[static_cast<std::size_t>(which)];
        if (page.inPage > 0) --page.inPage;
    }
    wakeTurns();
}

void LumoraServer::State::wakeTurns() {
    // Under the lock, so that a taker that just found no room does not miss it.
    { std::lock_guard lock(turnMutex); }
    turnReady.notify_all();
}

void runTurns(std::shared_ptr<LumoraServer::State> s) {
    for (;;) {
        PacketTurns::Packet packet;
        {
            std::unique_lock lock(s->turnMutex);
            s->turnReady.wait(lock, [&] { return !s->running || (!s->turns.empty() && s->pagesHaveRoom()); });
            if (!s->running) return;
            packet = *s->turns.next();
        }
        s->deliver(packet.clientId, packet.text);
    }
}

} // namespace qn::channel
