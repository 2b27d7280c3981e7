// ThreadOwner: in debug builds (NDEBUG not defined), checks that the fields it guards are used
// by one thread only. The first thread that checks becomes the owner; a later check from
// another thread fails an assertion. Adopt makes the calling thread the owner (a test that
// drives the owner's work from its own thread, or an owner that moves on purpose); Release
// forgets it (the next check adopts). In release builds every call is empty and the object
// takes no room that matters.
#pragma once

#ifndef NDEBUG
#include <atomic>
#include <cassert>
#include <thread>
#endif

class ThreadOwner {
  public:
#ifndef NDEBUG
    void Check() const {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        if (owner_.compare_exchange_strong(expected, self, std::memory_order_relaxed)) return;
        assert(expected == self && "used from a thread that does not own it");
    }
    void Adopt() {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void Release() {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
    }

  private:
    mutable std::atomic<std::thread::id> owner_{};
#else
    void Check() const {}
    void Adopt() {}
    void Release() {}
#endif
};
