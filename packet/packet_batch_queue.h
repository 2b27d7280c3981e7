// PacketBatchQueue: pooled packets handed from one thread to another a batch at a time.
//
// A producer gathers packets in a vector of its own and gives the whole vector with one Put;
// the consumer takes everything queued with one Take. A hand-off then costs one lock (one cache
// line moving between cores) per batch instead of one per packet, and the per-session queues
// and lists behind it are touched by the consuming thread only.
//
// The queued packets belong to the pool: a cleared or destroyed queue gives them back.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "packet/mmorpg_packet.h"
#include "packet/packet_pool.h"
#include "packet/queue_lock.h"

class PacketBatchQueue {
  public:
    PacketBatchQueue() = default;
    PacketBatchQueue(const PacketBatchQueue&) = delete;
    PacketBatchQueue& operator=(const PacketBatchQueue&) = delete;
    ~PacketBatchQueue() { Clear(); }

    // Appends the batch in its order and leaves `batch` empty (its room is kept or swapped with
    // the queue's, so neither side allocates in the steady state).
    void Put(std::vector<MMORPG::MMORPGPacket*>& batch) {
        if (batch.empty()) return;
        std::lock_guard<QueueLock> guard(lock_);
        if (items_.empty()) {
            items_.swap(batch);
        } else {
            items_.insert(items_.end(), batch.begin(), batch.end());
            batch.clear();
        }
        count_.store(items_.size(), std::memory_order_release);
    }
    // Moves everything queued into `out` (emptied first), oldest first. An empty queue costs
    // no lock.
    void Take(std::vector<MMORPG::MMORPGPacket*>& out) {
        out.clear();
        if (count_.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<QueueLock> guard(lock_);
        out.swap(items_);
        count_.store(0, std::memory_order_relaxed);
    }
    // Packets queued now (a hint, read without the lock).
    std::size_t Count() const { return count_.load(std::memory_order_relaxed); }
    // Gives every queued packet back to the pool.
    void Clear() {
        std::lock_guard<QueueLock> guard(lock_);
        for (MMORPG::MMORPGPacket* packet : items_) FreePacket(packet);
        items_.clear();
        count_.store(0, std::memory_order_relaxed);
    }

  private:
    QueueLock lock_;
    std::atomic<std::size_t> count_{0};
    std::vector<MMORPG::MMORPGPacket*> items_;
};
