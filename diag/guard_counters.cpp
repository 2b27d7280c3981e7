// The process-wide counters of clients closed for protocol errors.
#include "diag/guard_counters.h"

#include <cstdio>

namespace diag {

std::string GuardCounters::text() const {
    char line[160];
    std::snprintf(line, sizeof line,
                  "badFrameTag=%llu frameTooLong=%llu badProxyHeader=%llu staleFrame=%llu",
                  static_cast<unsigned long long>(badFrameTag.load()),
                  static_cast<unsigned long long>(frameTooLong.load()),
                  static_cast<unsigned long long>(badProxyHeader.load()),
                  static_cast<unsigned long long>(staleFrame.load()));
    return line;
}

GuardCounters& GetGuardCounters() {
    static GuardCounters* const counters = new GuardCounters();
    return *counters;
}

}  // namespace diag
