// SessionState: where a client session stands.
//
//   kFree ── accept, Connect ──> kRegistering ──> kConnected ── log-in reply ──> kLoggedIn
//   any state ── reset ──> kFree
//
// Connect registers the session in the online index (kRegistering) and queues its connect
// notice (kConnected); the route server's log-in reply gives it its session id (kLoggedIn).
// The values are the numbers the operator views show.
#pragma once

#include <cstdint>

enum class SessionState : std::int32_t {
    kFree = 0,
    kRegistering = 1,
    kConnected = 2,
    kLoggedIn = 3,
};
