// Kicks the gate has carried out since start, by cause, for the operator's metrics: a view of
// the close counters (client/close_reason.h), which count every end of a session by reason.
// Counted once per connection (the first kick of a connection is the one carried out).
#pragma once

#include <cstdint>

#include "client/close_reason.h"

enum class KickCause : int {
    kWrongVersion = 0,  // reason 102
    kPackTooLong = 1,   // reason 108
    kPackPile = 2,      // reason 109
    kRouteServer = 3,   // ordered by the route server
    kOther = 4,         // any other reason byte of the gate's own (none is sent today)
};
inline constexpr int kKickCauseCount = 5;

class KickCounters {
  public:
    static KickCounters& instance() {
        static KickCounters counters;
        return counters;
    }
    std::uint64_t get(KickCause cause) const {
        const CloseCounters& closes = CloseCounters::instance();
        switch (cause) {
            case KickCause::kWrongVersion:
                return closes.get(CloseReason::kWrongVersion);
            case KickCause::kPackTooLong:
                return closes.get(CloseReason::kTooLong);
            case KickCause::kPackPile:
                return closes.get(CloseReason::kPile);
            case KickCause::kRouteServer:
                return closes.get(CloseReason::kKickedByRoute);
            case KickCause::kOther:
                return 0;
        }
        return 0;
    }
};
