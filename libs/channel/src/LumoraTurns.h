#pragma once

// Packets of client programs on their way to the pages: one queue per client,
// taken from in turn, so that one client's backlog never waits in front of
// another client's packet.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qn::channel {

class PacketTurns {
public:
    struct Bounds {
        std::size_t packetsPerClient = 0;
        std::size_t bytesPerClient = 0;
        std::size_t bytes = 0; // of all clients together
    };
    struct Packet {
        int clientId = 0;
        std::string text;
    };

    explicit PacketTurns(Bounds bounds) : bounds_(bounds) {}

    // Queues the packet. Gives the clients whose waiting packets passed a
    // bound: this one when it has too many waiting, or, when all together
    // hold too many bytes, the one that holds most. Their packets are
    // forgotten, and so is whatever they send after.
    std::vector<int> add(int clientId, std::string_view packet);
    // The oldest packet of the client whose turn it is.
    std::optional<Packet> next();
    // The client's reader has ended: nothing more comes from it. What it
    // left waiting still goes in turn.
    void left(int clientId) { over_.erase(clientId); }
    bool empty() const { return order_.empty(); }
    void clear();

private:
    struct Queue {
        std::deque<std::string> packets;
        std::size_t bytes = 0;
    };
    void forget(int clientId);

    const Bounds bounds_;
    std::map<int, Queue> queues_;
    std::deque<int> order_; // the clients with packets waiting, the next one first
    std::size_t bytes_ = 0;
    std::set<int> over_; // passed a bound
};

} // namespace qn::channel
