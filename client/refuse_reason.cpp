// The process-wide refusal counters.
#include "client/refuse_reason.h"

RefuseCounters& RefuseCounters::instance() {
    static RefuseCounters* const counters = new RefuseCounters();
    return *counters;
}

std::uint64_t RefuseCounters::total() const {
    std::uint64_t sum = 0;
    for (const auto& count : counts_) sum += count.load(std::memory_order_relaxed);
    return sum;
}

std::string RefuseCounters::text() const {
    std::string out;
    for (std::size_t i = 0; i < kRefuseReasonCount; ++i) {
        out += kRefuseReasonNames[i];
        out += '=';
        out += std::to_string(counts_[i].load(std::memory_order_relaxed));
        out += ' ';
    }
    out += "accepted=" + std::to_string(accepted());
    return out;
}
