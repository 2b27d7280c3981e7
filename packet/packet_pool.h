// The process-wide packet pool: 5000 packets made at creation, 500 more whenever it runs dry,
// lent out and given back last-in-first-out. Every inconsistency is logged, never thrown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/containers.h"
#include "packet/mmorpg_packet.h"

class MMORPGPacketPool final : public AAutoQueue<MMORPG::MMORPGPacket> {
  public:
    static constexpr int kInitialPackets = 5000;
    static constexpr int kGrowStep = 500;

    MMORPGPacketPool();

    // A packet marked in use, with its head zeroed; the caller owns it until it gives it back.
    MMORPG::MMORPGPacket* Alloc();
    // Gives a packet back. Refuses (and logs) stack packets, packets not in use and returns
    // that would drive the in-use count below 0. Null is ignored.
    void Free(MMORPG::MMORPGPacket* packet);

    // Empty packets: those in the shared queue and those kept by threads in front of it.
    int EmptyCount() const;

    // Packets out of the pool now (the process-wide in-use count).
    std::int32_t InUseCount() const { return MMORPG::PacketsInUse(); }
    // The most packets seen out of the pool at once: looked at whenever a thread runs out of
    // packets of its own and when read, so it can miss a rise of up to a thread's own batch.
    std::int32_t PeakInUse() const;

    // Moves between a thread's own packets and the shared queue, a batch per lock.
    static constexpr std::size_t kLocalBatch = 32;
    void TakeBatch(std::vector<MMORPG::MMORPGPacket*>& into);
    void GiveBatch(std::vector<MMORPG::MMORPGPacket*>& from, std::size_t count);

  private:
    void NotePeak(std::int32_t inUse) const;

    alignas(64) mutable std::atomic<std::int32_t> peakInUse_{0};
};

// The pool, made on first use (once, even when threads race for it); it lives until the end of
// the process.
MMORPGPacketPool& GetPacketPool();
// GetPacketPool().Alloc() and GetPacketPool().Free(packet).
MMORPG::MMORPGPacket* AllocPacket();
void FreePacket(MMORPG::MMORPGPacket* packet);
