// CloseReason: why a client session ended, and CloseCounters: how many sessions ended for each
// reason since start. Every end of a session goes through ClientUser::Close, which counts it
// here once per connection. Read by the operator views and the metrics (any thread).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class CloseReason : std::uint8_t {
    kPeerClosed,        // the client closed the connection, or it broke
    kClosedByService,   // the network service closed it: inactivity time-out, its bound of
                        // queued bytes, its stop
    kKickedByRoute,     // the route server ordered the kick (its reason bytes)
    kKickedByConsole,   // the operator closed the client (one or a selection)
    kConsoleKickAll,    // the operator's "Kick All"
    kWrongVersion,      // kick 102: the first packet is not the expected version record
    kTooLong,           // kick 108: a frame head or packet longer than the largest packet
    kPile,              // kick 109: too many packets waiting for the route link
    kBadFrame,          // a frame that does not start with the frame tag
    kBadProxyHeader,    // a malformed, oversized or second proxy header (PROXY or forwarding)
    kStaleFrame,        // a frame or header left incomplete past its time limit
    kProxyLocal,        // a PROXY LOCAL header: the balancer's health check
    kRefused,           // refused at accept: switch, route link down, accept filter, flood
    kSendFailure,       // writing to the client failed
    kRouteLinkLost,     // the route link failed while the client was online
    kRouteReconnect,    // the route link (re)connected: every session from before is reset
    kHandshakeTimeout,  // no version record within "edtHandshakeTimeout" of the admission
};
inline constexpr std::size_t kCloseReasonCount = 17;

// The reasons' short snake_case names, in the enum's order, for metrics and log lines.
inline constexpr std::array<std::string_view, kCloseReasonCount> kCloseReasonNames = {
    "peer_closed",
    "closed_by_service",
    "kicked_by_route",
    "kicked_by_console",
    "kicked_by_console_all",
    "wrong_version",
    "too_long",
    "pile",
    "bad_frame",
    "bad_proxy_header",
    "stale_frame",
    "proxy_local",
    "refused",
    "send_failure",
    "route_link_lost",
    "route_reconnect",
    "handshake_timeout",
};
static_assert(static_cast<std::size_t>(CloseReason::kHandshakeTimeout) + 1 == kCloseReasonCount,
              "every reason has its name");

// The reason's name, e.g. "wrong_version".
constexpr std::string_view CloseReasonName(CloseReason reason) {
    const auto i = static_cast<std::size_t>(reason);
    return i < kCloseReasonNames.size() ? kCloseReasonNames[i] : std::string_view("unknown");
}

// The 3-byte kick packet's reason code {1, 4, code} of the gate's own kicks, 0 for a reason
// that is not such a kick.
constexpr std::uint8_t KickCodeOf(CloseReason reason) {
    switch (reason) {
        case CloseReason::kWrongVersion:
            return 102;
        case CloseReason::kTooLong:
            return 108;
        case CloseReason::kPile:
            return 109;
        default:
            return 0;
    }
}

class CloseCounters {
  public:
    // The process-wide counters (made on first use, never destroyed).
    static CloseCounters& instance();

    void count(CloseReason reason) {
        counts_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
        total_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t get(CloseReason reason) const {
        return counts_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
    }
    // Sessions ended, all reasons together.
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }
    // "peer_closed=3 kicked_by_route=0 ... total=5": every reason, in the enum's order.
    std::string text() const;

  private:
    std::array<std::atomic<std::uint64_t>, kCloseReasonCount> counts_{};
    std::atomic<std::uint64_t> total_{0};
};
