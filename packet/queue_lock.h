// QueueLock: the lock of a thread queue, four bytes, so that the lock, the queue's count and its
// ring's indices share one cache line and a hand-off between threads moves one line, not two.
//
// The usual three-state futex lock: 0 free, 1 held, 2 held and maybe waited for. Taking a free
// lock and leaving one nobody waits for are one atomic operation each; a waiter sleeps in the
// kernel (std::atomic::wait) instead of spinning, which matters when the holder is a preempted
// thread on a busy core.
#pragma once

#include <atomic>
#include <cstdint>

class QueueLock {
  public:
    QueueLock() = default;
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

    void lock() {
        std::uint32_t seen = kFree;
        if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
        // Contended: mark the lock as waited for, and sleep until it is left.
        if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
        while (seen != kFree) {
            state_.wait(kWaited, std::memory_order_relaxed);
            seen = state_.exchange(kWaited, std::memory_order_acquire);
        }
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
    }

  private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kWaited = 2;
    std::atomic<std::uint32_t> state_{kFree};
};
