// The token bucket behind the rate limits of client-caused log lines.
#include "diag/line_budget.h"

#include <algorithm>

namespace diag {

LineBudget::LineBudget(std::uint32_t linesPerSecond, std::uint32_t bytesPerSecond)
    : linesPerSecond_(linesPerSecond), bytesPerSecond_(bytesPerSecond) {}

void LineBudget::reset() {
    started_ = false;
}

void LineBudget::refill(std::uint32_t nowMs) {
    const std::uint64_t lineCap = static_cast<std::uint64_t>(linesPerSecond_) * 1000u;
    const std::uint64_t byteCap = static_cast<std::uint64_t>(bytesPerSecond_) * 1000u;
    if (!started_) {
        started_ = true;
        last_ = nowMs;
        lineMilli_ = lineCap;
        byteMilli_ = byteCap;
        return;
    }
    // A clock that went back (or a caller with an older tick) refills nothing.
    const std::uint32_t elapsed = nowMs - last_;
    if (elapsed > 0x80000000u) return;
    last_ = nowMs;
    const std::uint64_t ms = std::min<std::uint64_t>(elapsed, 1000);
    lineMilli_ = std::min(lineCap, lineMilli_ + ms * linesPerSecond_);
    byteMilli_ = std::min(byteCap, byteMilli_ + ms * bytesPerSecond_);
}

bool LineBudget::take(std::uint32_t nowMs, std::size_t bytes) {
    refill(nowMs);
    const std::uint64_t lineCost = 1000;
    const std::uint64_t byteCost = static_cast<std::uint64_t>(bytes) * 1000u;
    if (lineMilli_ < lineCost || byteMilli_ < byteCost) return false;
    lineMilli_ -= lineCost;
    byteMilli_ -= byteCost;
    return true;
}

}  // namespace diag
