// GuardCounters: how often the gate closed a client for breaking its protocol, by cause. Read
// by the operator views and the fault-injection suite; written by the client sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace diag {

struct GuardCounters {
    std::atomic<std::uint64_t> badFrameTag{0};     // a frame that does not start with FF CC
    std::atomic<std::uint64_t> frameTooLong{0};    // a frame head longer than any packet allowed
    std::atomic<std::uint64_t> badProxyHeader{0};  // a proxy header too long, or a second one
    std::atomic<std::uint64_t> staleFrame{0};      // a frame left incomplete past the time-out

    // "badFrameTag=0 frameTooLong=0 badProxyHeader=0 staleFrame=0"
    std::string text() const;
};

// The process-wide counters (made on first use, never destroyed). Safe from any thread.
GuardCounters& GetGuardCounters();

}  // namespace diag
