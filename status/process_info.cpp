// The process figures: memory from /proc/self/statm, CPU times from getrusage.
#include "status/process_info.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "base/tick.h"

namespace status {
namespace {

// Converts seconds and microseconds to 100 ns units: 2 s 500 µs gives 20000000 + 5000 = 20005000.
std::uint64_t To100ns(const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 10000000u +
           static_cast<std::uint64_t>(t.tv_usec) * 10u;
}

}  // namespace

ProcessInfo::Sample ProcessInfo::SampleSelf() {
    Sample s;
    // statm gives sizes in pages; a failed open or parse leaves memoryOk false, which Update turns
    // into zero figures.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0, shared = 0;
        if (std::fscanf(f, "%llu %llu %llu", &size, &resident, &shared) == 3) {
            std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
            s.memoryOk = true;
            s.workingSet = resident * page;
            // Resident minus shared pages counts as private, clamped to zero when shared exceeds
            // resident.
            s.privateBytes = (resident > shared ? resident - shared : 0) * page;
        }
        std::fclose(f);
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        s.kernel = To100ns(usage.ru_stime);
        s.user = To100ns(usage.ru_utime);
    }
    return s;
}

// An empty sampler falls back to SampleSelf; a processor count of 0 or less asks sysconf, and a
// failed sysconf (-1) is raised to 1 so the CPU scale is never zero or negative.
ProcessInfo::ProcessInfo(Sampler sampler, int processors)
    : sampler_(sampler ? std::move(sampler) : Sampler(&ProcessInfo::SampleSelf)),
      processors_(processors > 0 ? processors : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))) {
    if (processors_ < 1) processors_ = 1;
}

void ProcessInfo::Update(std::uint32_t nowMs) {
    if (lastUpdate_ == 0) {
        // A tick of 0 is stored as 1, because 0 means no refresh yet.
        lastUpdate_ = nowMs == 0 ? 1 : nowMs;
        return;
    }
    // Unsigned subtraction stays right across tick wraparound: last 0xFFFFFF00 and now 0x100 give
    // 512.
    std::uint32_t elapsed = nowMs - lastUpdate_;
    if (elapsed < kMinIntervalMs) return;
    Sample s = sampler_();
    workingSet_.store(s.memoryOk ? s.workingSet : 0, std::memory_order_relaxed);
    pageFile_.store(s.memoryOk ? s.privateBytes : 0, std::memory_order_relaxed);
    // CPU: the first sample only sets the base.
    if (havePrevious_) {
        // Percent of all processors: 40000000 units (4000 ms) over 2000 ms on 4 processors is 4000
        // / 8000 * 100 = 50.
        std::uint64_t spent = (s.kernel - prevKernel_) + (s.user - prevUser_);
        std::uint64_t ms = spent / 10 / 1000;
        double scale = static_cast<double>(elapsed) * processors_;
        cpu_.store(scale == 0 ? 0 : static_cast<std::int32_t>(ms / scale * 100),
                   std::memory_order_relaxed);
    }
    havePrevious_ = true;
    prevKernel_ = s.kernel;
    prevUser_ = s.user;
    lastUpdate_ = nowMs == 0 ? 1 : nowMs;
}

// One process-wide instance, built on first use; C++ makes that first construction thread-safe.
ProcessInfo& GetProcessInfo() {
    static ProcessInfo info;
    return info;
}

void UpdateProcessInfo() {
    GetProcessInfo().Update(timeGetTime());
}

}  // namespace status
