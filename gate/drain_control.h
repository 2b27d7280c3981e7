// DrainControl: the gate's drain, the gentle way out before an upgrade. While it runs the
// listener is closed (a load balancer's health check fails at once and it sends new clients
// elsewhere), the online clients are served until they leave, and when the last has left or
// the time limit (settings::Id::kDrainTimeLimit, seconds) has passed, the gate stops as on command
// 101.
#pragma once

#include <cstdint>

namespace gate {

class DrainControl {
  public:
    enum class Verdict { kIdle, kWait, kEmpty, kTimeUp };

    // Starts a drain at nowMs; false (nothing changes) when one is already running.
    bool begin(std::uint64_t nowMs, std::uint32_t limitSeconds);
    bool active() const { return active_; }
    // What the drain says at nowMs with `online` clients: keep waiting, or stop (all clients
    // gone, or the limit reached). kIdle when no drain runs.
    Verdict check(std::uint64_t nowMs, int online) const;
    // Seconds left before the limit (0 when none runs).
    std::uint64_t secondsLeft(std::uint64_t nowMs) const;

  private:
    bool active_ = false;
    std::uint64_t startMs_ = 0;
    std::uint64_t limitMs_ = 0;
};

}  // namespace gate
