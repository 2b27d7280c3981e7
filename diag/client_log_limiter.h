// ClientLogLimiter: the rate limits of the log lines that clients cause, per connection and in
// all, with one line a second that says how many lines were suppressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "diag/line_budget.h"

namespace diag {

// Every line written because of what a client sent or did (its packets, kicks, refusals, proxy
// header, connects and disconnects) asks admit() first. A connection has its own budget
// (kConnection*), all connections together share one (kGlobal*). A refused line is counted;
// the first admit() or tick() a second after the last report writes
//   "Log lines caused by clients suppressed: N in the last S ms (T in all)"
// through logWarn, outside both budgets. Safe from any thread.
class ClientLogLimiter {
  public:
    static constexpr std::uint32_t kConnectionLines = 20;
    static constexpr std::uint32_t kConnectionBytes = 16 * 1024;
    static constexpr std::uint32_t kGlobalLines = 500;
    static constexpr std::uint32_t kGlobalBytes = 512 * 1024;

    // The process-wide limiter (made on first use, never destroyed).
    static ClientLogLimiter& instance();

    // A connection's own budget, to be kept by the session and passed to admit().
    static LineBudget NewConnectionBudget() {
        return LineBudget(kConnectionLines, kConnectionBytes);
    }

    // Whether a line of about `bytes` bytes may be written now: the connection's budget (null:
    // only the global one) and the global budget both have room; both are then charged.
    bool admit(LineBudget* connection, std::size_t bytes);
    bool admit(LineBudget* connection, std::size_t bytes, std::uint32_t nowMs);
    // Only the connection's budget, for a line that passes the global one on its own way
    // (Log4Kest applies it to every line it writes).
    bool admitConnection(LineBudget& connection, std::size_t bytes);
    // Writes the suppressed count when a second has passed and lines were suppressed.
    void tick();
    void tick(std::uint32_t nowMs);
    // A connection's budget starts afresh (the slot got a new connection).
    void resetBudget(LineBudget& connection);

    // Lines suppressed since the process started.
    std::uint64_t suppressedTotal() const;

    // For tests: a limiter of its own, with other budgets.
    ClientLogLimiter(std::uint32_t globalLines, std::uint32_t globalBytes);
    ClientLogLimiter(const ClientLogLimiter&) = delete;
    ClientLogLimiter& operator=(const ClientLogLimiter&) = delete;

  private:
    // What is to be said about suppressed lines (nothing when suppressed is 0).
    struct Report {
        std::uint64_t suppressed = 0;
        std::uint64_t total = 0;
        std::uint32_t elapsedMs = 0;
    };
    // With the lock held: the report when one is due (a second passed, lines suppressed).
    Report reportLocked(std::uint32_t nowMs);
    static void write(const Report& report);

    mutable std::mutex mutex_;
    LineBudget global_;
    std::uint64_t suppressedSinceReport_ = 0;
    std::uint64_t suppressedTotal_ = 0;
    std::uint32_t lastReport_ = 0;
    bool reported_ = false;
};

}  // namespace diag
