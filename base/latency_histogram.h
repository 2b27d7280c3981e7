// Relay latency: a monotonic stamp a packet carries across threads, and histograms of the time
// between two stamps kept per writing thread and summed when read (the console's scrape).
//
//   stamp (32 bits) = CLOCK_MONOTONIC in units of 1024 ns; it wraps every ~73 minutes, and a
//                     difference of two stamps (mod 2^32) is right for any span shorter than that.
//   bucket k (0..19)  holds spans of at most 2^(k+3) units (8.2 µs, 16.4 µs, ... 4.29 s);
//   bucket 20         holds the longer ones (+Inf).
//
// A writer reads the clock once per batch of packets (a received chunk, a send step) and
// observes each packet with plain loads and stores on its own thread's shard: no locked
// instruction and no cache line shared with another writer per packet.
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace latency {

// A stamp never taken: packets that carry it are not observed.
inline constexpr std::uint32_t kNoStamp = 0;
// Seconds per stamp unit.
inline constexpr double kUnitSeconds = 1024e-9;

// The monotonic clock as a stamp (never kNoStamp). One system call-free vDSO read.
inline std::uint32_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                             static_cast<std::uint64_t>(ts.tv_nsec);
    const auto stamp = static_cast<std::uint32_t>(ns >> 10);
    return stamp == kNoStamp ? 1 : stamp;
}

// Units from `from` to `to` (both stamps).
constexpr std::uint32_t Span(std::uint32_t from, std::uint32_t to) {
    return to - from;
}

class Histogram {
  public:
    static constexpr int kBounds = 20;            // finite upper bounds
    static constexpr int kBuckets = kBounds + 1;  // with +Inf

    // The bucket of a span in units.
    static constexpr int BucketOf(std::uint32_t units) {
        const std::uint32_t scaled = (units == 0 ? 0u : units - 1) >> 3;
        const int bucket = std::bit_width(scaled);
        return bucket < kBounds ? bucket : kBounds;
    }
    // The upper bound of bucket k < kBounds, in seconds.
    static constexpr double UpperBoundSeconds(int k) {
        // 2^(k+3) units of 1024 ns, as one division: the nearest double to the decimal bound.
        return static_cast<double>(std::uint64_t{1} << (k + 13)) / 1e9;
    }

    // One writing thread's counts. Written by that thread only; read by any.
    class alignas(64) Shard {
      public:
        void observe(std::uint32_t units) {
            Bump(counts_[static_cast<std::size_t>(BucketOf(units))], 1);
            Bump(sum_, units);
        }

      private:
        friend class Histogram;
        // Single writer: a relaxed load and store, not a locked read-modify-write.
        static void Bump(std::atomic<std::uint64_t>& value, std::uint64_t n) {
            value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
        }
        std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
        std::atomic<std::uint64_t> sum_{0};
    };

    // What all threads observed: counts per bucket (not cumulative), their sum in seconds.
    struct Reading {
        std::array<std::uint64_t, kBuckets> counts{};
        std::uint64_t count = 0;
        double sumSeconds = 0;
    };

    Histogram() = default;
    Histogram(const Histogram&) = delete;
    Histogram& operator=(const Histogram&) = delete;

    // The calling thread's shard, made at its first use and kept for the histogram's life (a
    // thread that ends leaves its counts). Look it up once per batch, not per packet.
    Shard& local() {
        // By the histogram's id, never reused: a destroyed histogram's entry matches no other.
        thread_local std::array<std::pair<std::uint64_t, Shard*>, 8> cache{};
        for (auto& [id, shard] : cache) {
            if (id == id_) return *shard;
            if (id == 0) {
                id = id_;
                shard = add();
                return *shard;
            }
        }
        return *add();  // more histograms than the cache holds: not the case in the gate
    }

    Reading read() const {
        Reading reading;
        std::uint64_t sumUnits = 0;
        std::lock_guard guard(lock_);
        for (const auto& shard : shards_) {
            for (int k = 0; k < kBuckets; ++k) {
                const std::uint64_t n =
                    shard->counts_[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
                reading.counts[static_cast<std::size_t>(k)] += n;
                reading.count += n;
            }
            sumUnits += shard->sum_.load(std::memory_order_relaxed);
        }
        reading.sumSeconds = static_cast<double>(sumUnits) * kUnitSeconds;
        return reading;
    }

  private:
    Shard* add() {
        std::lock_guard guard(lock_);
        shards_.push_back(std::make_unique<Shard>());
        return shards_.back().get();
    }

    static std::uint64_t NextId() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    const std::uint64_t id_ = NextId();
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Shard>> shards_;
};

// The gate's relay histograms (process-wide, made on first use, never destroyed).
enum class RelayLatency : int {
    kToRoute,    // client packet: cut in its session -> written to the route link
    kToClient,   // answer: taken by the route receive thread -> written to the client
    kRouteTrip,  // per session: a packet written to the route link -> the next one back
};
inline constexpr int kRelayLatencyCount = 3;

inline Histogram& RelayHistogram(RelayLatency which) {
    static Histogram* const histograms = new Histogram[kRelayLatencyCount];
    return histograms[static_cast<int>(which)];
}

}  // namespace latency
