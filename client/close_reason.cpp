// The process-wide close counters.
#include "client/close_reason.h"

CloseCounters& CloseCounters::instance() {
    // The counters are made on the heap and never deleted, so no destructor runs at exit.
    static CloseCounters* const counters = new CloseCounters();
    return *counters;
}

std::string CloseCounters::text() const {
    std::string out;
    for (std::size_t i = 0; i < kCloseReasonCount; ++i) {
        out += kCloseReasonNames[i];
        out += '=';
        // Each counter is loaded on its own with relaxed order, so under concurrent counting the
        // line is not one snapshot and total may differ from the sum.
        out += std::to_string(counts_[i].load(std::memory_order_relaxed));
        out += ' ';
    }
    out += "total=" + std::to_string(total());
    return out;
}
