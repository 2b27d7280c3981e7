// DrainControl: when a drain begins and when it is over.
#include "gate/drain_control.h"

namespace gate {

bool DrainControl::begin(std::uint64_t nowMs, std::uint32_t limitSeconds) {
    if (active_) return false;
    active_ = true;
    startMs_ = nowMs;
    limitMs_ = static_cast<std::uint64_t>(limitSeconds) * 1000u;
    return true;
}

DrainControl::Verdict DrainControl::check(std::uint64_t nowMs, int online) const {
    if (!active_) return Verdict::kIdle;
    // An empty gate ends the drain before the limit.
    if (online <= 0) return Verdict::kEmpty;
    // Example: started at 1000 ms with a 30 s limit, at 31000 ms the verdict is kTimeUp.
    if (nowMs - startMs_ >= limitMs_) return Verdict::kTimeUp;
    return Verdict::kWait;
}

std::uint64_t DrainControl::secondsLeft(std::uint64_t nowMs) const {
    if (!active_ || nowMs - startMs_ >= limitMs_) return 0;
    // Rounds up: 1500 ms left reads as 2 seconds.
    return (limitMs_ - (nowMs - startMs_) + 999) / 1000;
}

}  // namespace gate
