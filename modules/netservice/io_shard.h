// IoShard: one I/O thread of the network service with everything it owns alone — its event
// loop, the message queue towards GetMsg for its connections, the list of its connections that
// have requests, its receive buffer and its own counters — so that connections on different
// threads never meet at one lock.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "modules/netservice/msg_queue.h"
#include "modules/netservice/net_service_stats.h"

namespace netsvc {

class ClientSlot;

// Connection slot i belongs to shard i % (number of shards) for the life of the service object.
struct alignas(64) IoShard {
    explicit IoShard(std::uint32_t shardId) : id(shardId), timer(io) {}
    IoShard(const IoShard&) = delete;
    IoShard& operator=(const IoShard&) = delete;

    const std::uint32_t id;
    // Declared before every object that uses it, so destroyed after them.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::steady_timer timer;
    std::thread thread;

    // Messages of this shard's connections, in the order they happened.
    MsgQueue queue;

    // Slots with a Send, Close or read resumption for this thread (guarded by dirtyMutex).
    std::mutex dirtyMutex;
    std::vector<std::uint32_t> dirty;
    std::vector<std::uint32_t> dirtyWork;  // this thread only
    std::atomic<std::uint32_t> dirtyCount{0};

    // This thread's open connections, in no order: the time-out sweep walks these, not every
    // slot, so its cost follows the clients and not the capacity. This thread only.
    std::vector<ClientSlot*> open;

    // Written by this thread only (relaxed atomics: other threads read the sums).
    Stats stats;
    std::vector<std::uint8_t> readBuffer;  // this thread only
};

}  // namespace netsvc
