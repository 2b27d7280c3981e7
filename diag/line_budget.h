// LineBudget: a token bucket of log lines and log bytes per second for one source of lines
// (one client connection, or all of them together).
#pragma once

#include <cstddef>
#include <cstdint>

namespace diag {

// Lines and bytes come back at their rate per second, up to one second's worth; a line is
// taken only when both a line and its bytes are there. Not synchronised: the owner (the client
// log limiter) guards it. Ticks are 32-bit milliseconds; differences are taken unsigned.
class LineBudget {
  public:
    LineBudget(std::uint32_t linesPerSecond, std::uint32_t bytesPerSecond);

    // Takes one line of `bytes` bytes at time `nowMs`; false (nothing taken) when the budget is
    // spent. The first call fills the bucket.
    bool take(std::uint32_t nowMs, std::size_t bytes);
    // Full again, as if never used (a new connection in the slot).
    void reset();

    std::uint32_t linesPerSecond() const { return linesPerSecond_; }
    std::uint32_t bytesPerSecond() const { return bytesPerSecond_; }

  private:
    void refill(std::uint32_t nowMs);

    std::uint32_t linesPerSecond_;
    std::uint32_t bytesPerSecond_;
    // Kept in thousandths so that a millisecond's refill is never rounded away.
    std::uint64_t lineMilli_ = 0;
    std::uint64_t byteMilli_ = 0;
    std::uint32_t last_ = 0;
    bool started_ = false;
};

}  // namespace diag
