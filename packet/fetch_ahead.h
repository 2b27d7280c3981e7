// Walking a list of packets that another thread wrote: each packet's head and body are cache
// misses on this core. Asking for them a few packets ahead lets those lines travel side by
// side while the walk works on the packets before them, instead of one miss after another.
#pragma once

#include <cstddef>
#include <span>

#include "packet/mmorpg_packet.h"

namespace fetch_ahead {

// Heads are asked for this many packets ahead, bodies (whose address is in the head) this many.
constexpr std::size_t kHeads = 8;
constexpr std::size_t kBodies = 4;
// At most this much of a body is asked for.
constexpr std::size_t kBodyBytes = 2048;

// Calls visit(i, packet) for each packet in order, fetching ahead; stops early when visit
// returns false and returns the index it stopped at (the list's size when it went through).
// A caller that owns the packets gives back the ones after that index.
template <typename Visit>
std::size_t Walk(std::span<MMORPG::MMORPGPacket* const> packets, Visit&& visit) {
    const std::size_t count = packets.size();
    for (std::size_t i = 0; i < count && i < kHeads; ++i) packets[i]->PrefetchHead();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kHeads < count) packets[i + kHeads]->PrefetchHead();
        if (i + kBodies < count) packets[i + kBodies]->PrefetchBody(kBodyBytes);
        if (!visit(i, packets[i])) return i;
    }
    return count;
}

}  // namespace fetch_ahead
