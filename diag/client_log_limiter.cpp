// Rate limits of client-caused log lines and the once-a-second count of suppressed lines.
#include "diag/client_log_limiter.h"

#include "base/tick.h"
#include "diag/log.h"

namespace diag {

ClientLogLimiter& ClientLogLimiter::instance() {
    static ClientLogLimiter* const limiter = new ClientLogLimiter(kGlobalLines, kGlobalBytes);
    return *limiter;
}

ClientLogLimiter::ClientLogLimiter(std::uint32_t globalLines, std::uint32_t globalBytes)
    : global_(globalLines, globalBytes) {}

bool ClientLogLimiter::admit(LineBudget* connection, std::size_t bytes) {
    return admit(connection, bytes, timeGetTime());
}

bool ClientLogLimiter::admit(LineBudget* connection, std::size_t bytes, std::uint32_t nowMs) {
    std::lock_guard lock(mutex_);
    reportLocked(nowMs);
    // The connection's own budget first: a flooding connection must not spend the global one.
    bool allowed = connection == nullptr || connection->take(nowMs, bytes);
    if (allowed) allowed = global_.take(nowMs, bytes);
    if (!allowed) {
        ++suppressedSinceReport_;
        ++suppressedTotal_;
    }
    return allowed;
}

bool ClientLogLimiter::admitConnection(LineBudget& connection, std::size_t bytes) {
    const std::uint32_t nowMs = timeGetTime();
    std::lock_guard lock(mutex_);
    reportLocked(nowMs);
    if (connection.take(nowMs, bytes)) return true;
    ++suppressedSinceReport_;
    ++suppressedTotal_;
    return false;
}

void ClientLogLimiter::tick() {
    tick(timeGetTime());
}

void ClientLogLimiter::tick(std::uint32_t nowMs) {
    std::lock_guard lock(mutex_);
    reportLocked(nowMs);
}

void ClientLogLimiter::resetBudget(LineBudget& connection) {
    std::lock_guard lock(mutex_);
    connection.reset();
}

std::uint64_t ClientLogLimiter::suppressedTotal() const {
    std::lock_guard lock(mutex_);
    return suppressedTotal_;
}

void ClientLogLimiter::reportLocked(std::uint32_t nowMs) {
    if (!reported_) {
        reported_ = true;
        lastReport_ = nowMs;
        return;
    }
    const std::uint32_t elapsed = nowMs - lastReport_;
    if (elapsed < 1000 || elapsed > 0x80000000u) return;
    if (suppressedSinceReport_ != 0) {
        GetLog().logWarn(
            "Log lines caused by clients suppressed: %llu in the last %u ms (%llu in all)",
            static_cast<unsigned long long>(suppressedSinceReport_), static_cast<unsigned>(elapsed),
            static_cast<unsigned long long>(suppressedTotal_));
        suppressedSinceReport_ = 0;
    }
    lastReport_ = nowMs;
}

}  // namespace diag
