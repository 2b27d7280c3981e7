// The process figures of the status report: number of processors, CPU usage, working set and
// private memory. Refreshed by the request thread on every pass while the link is up; memory
// appears from the second refresh (at least 1500 ms after the first), CPU from the third.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace status {

class ProcessInfo {
  public:
    static constexpr std::uint32_t kMinIntervalMs = 1500;

    struct Sample {
        bool memoryOk = false;
        std::uint64_t workingSet = 0;  // bytes
        std::uint64_t privateBytes = 0;
        std::uint64_t kernel = 0;  // 100 ns units
        std::uint64_t user = 0;
    };
    using Sampler = std::function<Sample()>;

    // Samples this process (/proc/self/statm, getrusage) unless another sampler is given.
    explicit ProcessInfo(Sampler sampler = {}, int processors = 0);

    // One refresh at the given millisecond tick (the request thread's UpdateProcessInfo).
    void Update(std::uint32_t nowMs);

    std::int32_t CpuUsage() const { return cpu_.load(std::memory_order_relaxed); }
    std::uint64_t WorkingSet() const { return workingSet_.load(std::memory_order_relaxed); }
    std::uint64_t PageFileUsage() const { return pageFile_.load(std::memory_order_relaxed); }
    int Processors() const { return processors_; }

    static Sample SampleSelf();

  private:
    Sampler sampler_;
    int processors_;
    std::uint32_t lastUpdate_ = 0;
    bool havePrevious_ = false;
    std::uint64_t prevKernel_ = 0;
    std::uint64_t prevUser_ = 0;
    std::atomic<std::int32_t> cpu_{0};
    std::atomic<std::uint64_t> workingSet_{0};
    std::atomic<std::uint64_t> pageFile_{0};
};

// The process's figures and their refresh at the current tick.
ProcessInfo& GetProcessInfo();
void UpdateProcessInfo();

}  // namespace status
