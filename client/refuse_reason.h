// RefuseReason: why the gate refused a client connection before admitting it, and
// RefuseCounters: how many connections it refused for each reason, and how many it accepted and
// kept, since start. Every refusal of the gate's own goes through ClientProcess::Refuse, which
// counts it here once. The network service's own refusals at its accept (no free slot, its
// attack check, its queue limits) stay in its statistics. Read by the views and the metrics (any
// thread).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class RefuseReason : std::uint8_t {
    kNotServing,   // refusing switch on, or the route link down
    kBlackList,    // the accept filter's black list names the address
    kWhiteList,    // the accept filter's white list does not name the address
    kCapacity,     // no free connection slot
    kAttackCheck,  // the address opens connections too fast (a relayed client's, judged here)
    kPerAddress,   // the address holds "edtMaxConnPerIP" connections already
    kProxyHeader,  // a trusted balancer's PROXY header missing, incomplete, malformed, oversized
};
inline constexpr std::size_t kRefuseReasonCount = 7;

// The reasons' snake_case names, in the enum's order, for metrics and log lines.
inline constexpr std::array<std::string_view, kRefuseReasonCount> kRefuseReasonNames = {
    "not_serving",  "black_list",  "white_list",   "capacity",
    "attack_check", "per_address", "proxy_header",
};
static_assert(static_cast<std::size_t>(RefuseReason::kProxyHeader) + 1 == kRefuseReasonCount,
              "every reason has its name");

// The reason's name, e.g. "per_address".
constexpr std::string_view RefuseReasonName(RefuseReason reason) {
    const auto i = static_cast<std::size_t>(reason);
    return i < kRefuseReasonNames.size() ? kRefuseReasonNames[i] : std::string_view("unknown");
}

class RefuseCounters {
  public:
    // The process-wide counters (made on first use, never destroyed).
    static RefuseCounters& instance();

    void count(RefuseReason reason) {
        counts_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t get(RefuseReason reason) const {
        return counts_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }
    // Connections refused by the gate, all reasons together.
    std::uint64_t total() const;

    // One connection passed every accept check and was admitted (its connect notice queued).
    void countAccepted() { accepted_.fetch_add(1, std::memory_order_relaxed); }
    // Connections accepted and kept: refusals are not among them.
    std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

    // "not_serving=0 black_list=2 ... accepted=7": every reason in the enum's order.
    std::string text() const;

  private:
    std::array<std::atomic<std::uint64_t>, kRefuseReasonCount> counts_{};
    std::atomic<std::uint64_t> accepted_{0};
};
