// The rate counter's lazy windows.
#include "thread/sec_counter.h"

#include <cstdio>

#include "base/tick.h"

namespace {

// Scales a window's count to a rate per interval. For example, 500 packets over an elapsed 1250 ms
// with a 1000 ms interval give 500 * 1000 / 1250 = 400. The caller guarantees elapsed is above 0.
std::uint32_t Rate(std::uint32_t count, std::uint32_t interval, std::uint32_t elapsed) {
    std::uint64_t rate = static_cast<std::uint64_t>(count) * interval / elapsed;
    // Clamps instead of truncating, so a very large count reports UINT32_MAX rather than a small
    // wrapped number.
    return rate > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rate);
}

}  // namespace

void SecCounter::reset() {
    windowStart_ = 0;
    packetRate_ = 0;
    windowPackets_ = 0;
    byteRate_ = 0;
    windowBytes_ = 0;
    totalBytes_ = 0;
}

void SecCounter::addPackets(std::uint32_t n) {
    addPacketsAt(n, CoarseTickMs());
}

void SecCounter::addBytes(std::uint32_t n) {
    addBytesAt(n, CoarseTickMs());
}

void SecCounter::addPacketsAt(std::uint32_t n, std::uint32_t now) {
    windowPackets_ += n;
    updateAt(now);
}

void SecCounter::addBytesAt(std::uint32_t n, std::uint32_t now) {
    // A relaxed load and store instead of fetch_add: only the stream's one thread adds, so no
    // addition is lost, and readers always see a whole 64-bit value.
    totalBytes_.store(totalBytes_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    windowBytes_ += n;
    addPacketsAt(1, now);
}

std::uint32_t SecCounter::packetRate() {
    update();
    return packetRate_;
}

std::uint32_t SecCounter::byteRate() {
    update();
    return byteRate_;
}

std::string SecCounter::describe() {
    update();
    char text[96];
    std::snprintf(text, sizeof text, "%0.2f kb/s, total: %0.2f kb Cnt: %d",
                  static_cast<double>(byteRate_) / 1024.0,
                  static_cast<double>(totalBytes()) / 1024.0, static_cast<int>(packetRate_));
    return text;
}

void SecCounter::update() {
    updateAt(CoarseTickMs());
}

void SecCounter::updateAt(std::uint32_t now) {
    // A zero start means no window is open yet, after construction or reset(). The first call
    // opens one at now instead of measuring from tick 0.
    if (windowStart_ == 0) {
        windowStart_ = now;
        windowPackets_ = 0;
    }
    // The unsigned subtraction stays correct when the 32-bit tick wraps between the start and now.
    const std::uint32_t elapsed = now - windowStart_;
    // Rates keep their last values until a full interval has passed. The elapsed == 0 test keeps
    // Rate from dividing by zero when interval_ is 0.
    if (elapsed < interval_ || elapsed == 0) return;
    // 64-bit products: a 32-bit count x interval would wrap above about 4 MB per second.
    packetRate_ = Rate(windowPackets_, interval_, elapsed);
    byteRate_ = Rate(windowBytes_, interval_, elapsed);
    windowPackets_ = 0;
    windowBytes_ = 0;
    // The next window starts at the measuring tick, so a late update makes a longer window rather
    // than losing the extra time.
    windowStart_ = now;
}
