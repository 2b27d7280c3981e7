// The names of the close reasons and the process-wide counters.
#include "client/close_reason.h"

namespace {

constexpr std::array<std::string_view, kCloseReasonCount> kNames = {
    "peer_closed", "kicked_by_route", "kicked_by_console", "wrong_version",   "too_long",
    "pile",        "bad_frame",       "bad_proxy_header",  "stale_frame",     "proxy_local",
    "refused",     "send_failure",    "route_link_lost",   "route_reconnect",
};
static_assert(static_cast<std::size_t>(CloseReason::kRouteReconnect) + 1 == kCloseReasonCount);

}  // namespace

std::string_view CloseReasonName(CloseReason reason) {
    const auto i = static_cast<std::size_t>(reason);
    return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

CloseCounters& CloseCounters::instance() {
    static CloseCounters* const counters = new CloseCounters();
    return *counters;
}

std::string CloseCounters::text() const {
    std::string out;
    for (std::size_t i = 0; i < kCloseReasonCount; ++i) {
        out += kNames[i];
        out += '=';
        out += std::to_string(counts_[i].load(std::memory_order_relaxed));
        out += ' ';
    }
    out += "total=" + std::to_string(total());
    return out;
}
