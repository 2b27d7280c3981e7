// The statistics holder of the network service "REVedArivuzi.so": one counter per GetParam id
// of modules/net_service.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "modules/net_service.h"

namespace netsvc {

// Monotonic counters, written with relaxed atomics from any thread.
class Stats {
  public:
    void add(StatId id, std::uint64_t n = 1) {
        values_[id].fetch_add(n, std::memory_order_relaxed);
    }
    void sub(StatId id, std::uint64_t n = 1) {
        values_[id].fetch_sub(n, std::memory_order_relaxed);
    }
    std::uint64_t get(StatId id) const { return values_[id].load(std::memory_order_relaxed); }

  private:
    std::array<std::atomic<std::uint64_t>, kStatCount> values_{};
};

}  // namespace netsvc
