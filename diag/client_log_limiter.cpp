// Rate limits of client-caused log lines and the once-a-second count of suppressed lines.
#include "diag/client_log_limiter.h"

#include "base/tick.h"
#include "diag/log.h"

namespace diag {

// Allocated once and never deleted, so it outlives other static objects; initialization of the
// function-local static is thread-safe.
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
    Report report;
    bool allowed;
    {
        std::lock_guard lock(mutex_);
        // The due report is taken before this line is judged, so a refusal now is counted in the
        // next report, not this one.
        report = reportLocked(nowMs);
        // The connection's own budget first: a flooding connection must not spend the global
        // one.
        allowed = connection == nullptr || connection->take(nowMs, bytes);
        // Reached only when the connection allowed the line, so a connection refusal never spends
        // global budget; when the global budget refuses, the connection's take has already run.
        if (allowed) allowed = global_.take(nowMs, bytes);
        if (!allowed) {
            ++suppressedSinceReport_;
            ++suppressedTotal_;
        }
    }
    write(report);
    return allowed;
}

bool ClientLogLimiter::admitConnection(LineBudget& connection, std::size_t bytes) {
    const std::uint32_t nowMs = timeGetTime();
    Report report;
    bool allowed;
    {
        std::lock_guard lock(mutex_);
        report = reportLocked(nowMs);
        // global_ is left untouched, but a refusal still raises both suppressed counters.
        allowed = connection.take(nowMs, bytes);
        if (!allowed) {
            ++suppressedSinceReport_;
            ++suppressedTotal_;
        }
    }
    write(report);
    return allowed;
}

void ClientLogLimiter::tick() {
    tick(timeGetTime());
}

void ClientLogLimiter::tick(std::uint32_t nowMs) {
    Report report;
    {
        std::lock_guard lock(mutex_);
        // Lets a due report appear even when no further admit() call arrives.
        report = reportLocked(nowMs);
    }
    write(report);
}

void ClientLogLimiter::resetBudget(LineBudget& connection) {
    std::lock_guard lock(mutex_);
    // Taken under the same mutex that guards take() in admit(), so a reset never interleaves with
    // a charge on this budget.
    connection.reset();
}

std::uint64_t ClientLogLimiter::suppressedTotal() const {
    std::lock_guard lock(mutex_);
    return suppressedTotal_;
}

ClientLogLimiter::Report ClientLogLimiter::reportLocked(std::uint32_t nowMs) {
    Report report;
    if (!reported_) {
        reported_ = true;
        // The first call only starts the one-second window, so nothing can be due yet.
        lastReport_ = nowMs;
        return report;
    }
    const std::uint32_t elapsed = nowMs - lastReport_;
    // The difference is unsigned, so a nowMs earlier than lastReport_ wraps above 0x80000000 and
    // is ignored without moving the stamp. Example: lastReport_ 5000, nowMs 6200 and 7 suppressed
    // give {7, total, 1200}.
    if (elapsed < 1000 || elapsed > 0x80000000u) return report;
    if (suppressedSinceReport_ != 0) {
        report = {suppressedSinceReport_, suppressedTotal_, elapsed};
        suppressedSinceReport_ = 0;
    }
    // Moves even when nothing was suppressed, so elapsedMs counts from the last check a second or
    // more earlier, not from the last report.
    lastReport_ = nowMs;
    return report;
}

void ClientLogLimiter::write(const Report& report) {
    // Written outside the lock: the log may call back into code that logs again.
    if (report.suppressed == 0) return;
    GetLog().logWarn("Log lines caused by clients suppressed: %llu in the last %u ms (%llu in all)",
                     static_cast<unsigned long long>(report.suppressed),
                     static_cast<unsigned>(report.elapsedMs),
                     static_cast<unsigned long long>(report.total));
}

}  // namespace diag
