// The packet pool and its guarded creation.
#include "packet/packet_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/zq_auto_lock.h"
#include "diag/log.h"

namespace SingletonEx {

// The guard of process-wide objects made on first use.
class CResGuard {
  public:
    CResGuard() { Mutex().lock(); }
    ~CResGuard() { Mutex().unlock(); }
    CResGuard(const CResGuard&) = delete;
    CResGuard& operator=(const CResGuard&) = delete;

  private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
};

}  // namespace SingletonEx

namespace {
// Never destroyed: queues and threads may still give packets back while the process ends.
// Read by every take and give-back: kept off the lines of the counters they change.
alignas(64) std::atomic<MMORPGPacketPool*> g_pool{nullptr};
}  // namespace

using MMORPG::MMORPGPacket;

namespace {

// Each thread keeps a few empty packets of its own in front of the shared queue, so that
// taking and giving back touch the pool's lock only once per batch. A thread that ends gives
// its packets back.
struct LocalPackets;

// Every thread's own packets, for the pool's empty count (read seldom). Never destroyed: threads
// may end while the process does.
struct LocalRegistry {
    std::mutex lock;
    std::vector<const LocalPackets*> all;
    // The in-use shares of the threads that have ended.
    std::int32_t retiredInUse = 0;
};
LocalRegistry& Locals() {
    static auto* registry = new LocalRegistry;
    return *registry;
}

struct alignas(64) LocalPackets {
    std::vector<MMORPGPacket*> items;
    // items.size(), published for other threads: a store to this thread's own cache line.
    std::atomic<std::int32_t> held{0};
    // Packets this thread took minus packets it gave back. Only this thread writes it, so a
    // plain store does; a packet taken here and given back elsewhere leaves +1 here, -1 there.
    std::atomic<std::int32_t> inUse{0};

    LocalPackets() {
        std::lock_guard<std::mutex> guard(Locals().lock);
        Locals().all.push_back(this);
    }
    ~LocalPackets() {
        if (!items.empty()) GetPacketPool().GiveBatch(items, items.size());
        std::lock_guard<std::mutex> guard(Locals().lock);
        auto& registry = Locals();
        registry.retiredInUse += inUse.load(std::memory_order_relaxed);
        registry.all.erase(std::remove(registry.all.begin(), registry.all.end(), this),
                           registry.all.end());
    }
    void Publish() {
        held.store(static_cast<std::int32_t>(items.size()), std::memory_order_relaxed);
    }
    void AddInUse(std::int32_t by) {
        inUse.store(inUse.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }
};
thread_local LocalPackets t_local;

// Set once a return was refused as a double one: from then on the in-use count may be off, and
// every return checks it before the packet goes back.
std::atomic<bool> g_countDisturbed{false};

// The body room fetched ahead for the next packet to be taken.
constexpr std::size_t kPrefetchedBodyRoom = 1024;

// A thread holds at most this many before it gives a batch back.
constexpr std::size_t kLocalMost = 2 * MMORPGPacketPool::kLocalBatch;

}  // namespace

namespace MMORPG {

std::int32_t PacketsInUse() {
    std::lock_guard<std::mutex> guard(Locals().lock);
    std::int32_t sum = Locals().retiredInUse;
    for (const LocalPackets* local : Locals().all)
        sum += local->inUse.load(std::memory_order_relaxed);
    return sum;
}
void IncrementPacketsInUse() {
    t_local.AddInUse(1);
}
void DecrementPacketsInUse() {
    t_local.AddInUse(-1);
}

}  // namespace MMORPG

std::int32_t MMORPGPacketPool::PeakInUse() const {
    NotePeak(MMORPG::PacketsInUse());
    return peakInUse_.load(std::memory_order_relaxed);
}

void MMORPGPacketPool::NotePeak(std::int32_t inUse) const {
    std::int32_t peak = peakInUse_.load(std::memory_order_relaxed);
    while (inUse > peak && !peakInUse_.compare_exchange_weak(peak, inUse)) {
    }
}

int MMORPGPacketPool::EmptyCount() const {
    int held = 0;
    {
        std::lock_guard<std::mutex> guard(Locals().lock);
        for (const LocalPackets* local : Locals().all) {
            held += local->held.load(std::memory_order_relaxed);
        }
    }
    return AAutoQueue<MMORPGPacket>::EmptyCount() + held;
}

void MMORPGPacketPool::TakeBatch(std::vector<MMORPGPacket*>& into) {
    // A thread runs dry only after taking what it held: the moment to look at the peak.
    NotePeak(MMORPG::PacketsInUse());
    {
        ZQAutoLock lock(lock_);
        if (empty_.Count() == 0) GrowLocked();
        const int emptyCount = static_cast<int>(empty_.Count());
        if (emptyCount < 0 || emptyCount > all_.Count()) {
            diag::GetLog().logError(
                " AAutoQueue<T>::GetEmpty EmptyCount(%d)<0 || EmptyCount() > Count(%d)", emptyCount,
                all_.Count());
        }
        // Taken from the front, then used from the back: the packet given back last to the
        // shared queue is still the first one used.
        const std::size_t n = std::min<std::size_t>(kLocalBatch, empty_.Count());
        const std::size_t base = into.size();
        into.resize(base + n);
        for (std::size_t i = n; i-- > 0;) into[base + i] = empty_.PopFront();
    }
}

void MMORPGPacketPool::GiveBatch(std::vector<MMORPGPacket*>& from, std::size_t count) {
    count = std::min(count, from.size());
    int emptyCount = 0;
    int all = 0;
    {
        ZQAutoLock lock(lock_);
        // The oldest of the thread's packets go back, the most recent stay warm.
        for (std::size_t i = count; i-- > 0;) empty_.PushFront(from[i]);
        emptyCount = static_cast<int>(empty_.Count());
        all = all_.Count();
    }
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(count));
    if (all < emptyCount) {
        diag::GetLog().logError("Free Error : EmptyCount(%d) > Count(%d)", emptyCount, all);
    }
}

MMORPGPacketPool::MMORPGPacketPool() : AAutoQueue<MMORPGPacket>(10, 1000) {
    for (int i = 0; i < kInitialPackets; ++i) AddElement(std::make_unique<MMORPGPacket>());
    SetGrowStep(kGrowStep);
    diag::GetLog().logInfo("Init PacketPool Size = %d", kInitialPackets);
}

MMORPGPacket* MMORPGPacketPool::Alloc() {
    MMORPGPacket* packet = nullptr;
    std::vector<MMORPGPacket*>& local = t_local.items;
    if (local.empty()) TakeBatch(local);
    if (!local.empty()) {
        packet = local.back();
        local.pop_back();
        t_local.Publish();
        // The packets next in line were last used by another thread: the one after the next
        // starts coming now, and the body room of the next (whose head came at the last take).
        const std::size_t left = local.size();
        if (left >= 2) local[left - 2]->PrefetchHead();
        if (left >= 1) local[left - 1]->PrefetchBodyRoom(kPrefetchedBodyRoom);
    }
    if (packet == nullptr || packet->IsInUse()) {
        diag::GetLog().logError("MMORPGPacketPool  m_PacketPool.Alloc == NULL");
    }
    if (packet == nullptr) return nullptr;

    MMORPG::IncrementPacketsInUse();
    packet->SetInUse(true);
    packet->m_PackHead.Clear();
    return packet;
}

void MMORPGPacketPool::Free(MMORPGPacket* packet) {
    if (packet == nullptr) return;
    if (!packet->CanFree()) {
        diag::GetLog().logError("MMORPGPacketPool::Free  MMORPGPacket * pack can't free");
        return;
    }
    // A refused double return still lowers the count, which shows the fault in the views.
    MMORPG::DecrementPacketsInUse();
    if (!packet->IsInUse()) {
        g_countDisturbed.store(true, std::memory_order_relaxed);
        diag::GetLog().logError("MMORPGPacketPool::Free  MMORPGPacket * pack is Not Used");
        return;
    }
    // Every counted return matches a take unless a refused one lowered the count: only then
    // can it fall below 0, and only then is the sum worth reading here.
    if (g_countDisturbed.load(std::memory_order_relaxed)) {
        const std::int32_t inUse = MMORPG::PacketsInUse();
        if (inUse < 0) {
            diag::GetLog().logError("Error : MMORPGPacket::Free, m_Count = %d", inUse);
            return;
        }
    }
    packet->ResetPacket();
    std::vector<MMORPGPacket*>& local = t_local.items;
    local.push_back(packet);
    if (local.size() > kLocalMost) GiveBatch(local, kLocalBatch);
    t_local.Publish();
}

MMORPGPacketPool& GetPacketPool() {
    MMORPGPacketPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) {
        SingletonEx::CResGuard guard;
        pool = g_pool.load(std::memory_order_relaxed);
        if (pool == nullptr) {
            pool = new MMORPGPacketPool();
            g_pool.store(pool, std::memory_order_release);
        }
    }
    return *pool;
}

MMORPGPacket* AllocPacket() {
    return GetPacketPool().Alloc();
}

void FreePacket(MMORPGPacket* packet) {
    GetPacketPool().Free(packet);
}
