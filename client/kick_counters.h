// Kicks the gate has carried out since start, by cause, for the operator's metrics. Counted
// once per connection (the first kick of a connection is the one carried out).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

enum class KickCause : int {
    kWrongVersion = 0,  // reason 102
    kPackTooLong = 1,   // reason 108
    kPackPile = 2,      // reason 109
    kRouteServer = 3,   // ordered by the route server
    kOther = 4,         // any other reason byte of the gate's own
};
inline constexpr int kKickCauseCount = 5;

class KickCounters {
  public:
    static KickCounters& instance() {
        static KickCounters counters;
        return counters;
    }
    void count(KickCause cause) {
        counts_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t get(KickCause cause) const {
        return counts_[static_cast<std::size_t>(cause)].load(std::memory_order_relaxed);
    }

  private:
    std::array<std::atomic<std::uint64_t>, kKickCauseCount> counts_{};
};
