// SessionRegistry: session objects by connection slot, the connected table and the online index.
#include "server/session_registry.h"

#include <algorithm>

SessionRegistry::~SessionRegistry() {
    Clear();
}

// Binary search over a table kept sorted by slot: it returns the first entry whose slot is not
// below the key. For slots {2, 5, 9}, key 5 finds the 5 entry, and key 6 finds 9, which is where
// an insert keeps the order.
SessionRegistry::Table::const_iterator SessionRegistry::Find(const Table& table,
                                                             std::int32_t slot) {
    return std::lower_bound(table.begin(), table.end(), slot,
                            [](const auto& entry, std::int32_t key) { return entry.first < key; });
}

// Rejects a null object, a negative or too large slot, and a slot already taken; in each case the
// object is destroyed with the unique_ptr.
bool SessionRegistry::Add(std::unique_ptr<IServerObj> obj) {
    if (obj == nullptr || obj->GetIndex() < 0) return false;
    const auto slot = static_cast<std::size_t>(obj->GetIndex());
    if (slot >= kMaxSlots) return false;
    std::lock_guard<std::mutex> lock(m_SlotLock);
    if (slot >= m_Slots.size()) m_Slots.resize(slot + 1);
    if (m_Slots[slot] != nullptr) return false;
    // A slot's chunk is allocated on first use and kept in m_ChunkStore. It is released before At
    // can find it, so a lock-free reader never sees a chunk that is not fully built.
    std::atomic<Chunk*>& chunkEntry = m_Chunks[slot / kChunkSlots];
    Chunk* chunk = chunkEntry.load(std::memory_order_relaxed);
    if (chunk == nullptr) {
        chunk = m_ChunkStore.emplace_back(std::make_unique<Chunk>()).get();
        chunkEntry.store(chunk, std::memory_order_release);
    }
    // Published once it is in place: a reader that sees the pointer sees the whole object.
    chunk->at[slot % kChunkSlots].store(obj.get(), std::memory_order_release);
    // The raw pointer was stored before this move, while obj still held it; after the move obj is
    // null.
    m_Slots[slot] = std::move(obj);
    ++m_Count;
    return true;
}

// Lock-free: two acquire loads. It returns null for an out-of-range slot, a chunk not yet
// allocated, or an empty or cleared entry.
IServerObj* SessionRegistry::At(int slot) const {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kMaxSlots) return nullptr;
    const auto index = static_cast<std::size_t>(slot);
    const Chunk* chunk = m_Chunks[index / kChunkSlots].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return chunk->at[index % kChunkSlots].load(std::memory_order_acquire);
}

int SessionRegistry::Count() const {
    std::lock_guard<std::mutex> lock(m_SlotLock);
    return m_Count;
}

int SessionRegistry::SlotLimit() const {
    std::lock_guard<std::mutex> lock(m_SlotLock);
    return static_cast<int>(m_Slots.size());
}

void SessionRegistry::Clear() {
    {
        std::lock_guard<std::mutex> lock(m_OnlineLock);
        m_Online.clear();
    }
    // The connected table is touched only by the pump's thread, so it needs no lock here.
    m_Connected.clear();
    m_PumpOwner.Release();  // the objects go; a later pump may be another thread
    std::vector<std::unique_ptr<IServerObj>> objects;
    {
        std::lock_guard<std::mutex> lock(m_SlotLock);
        // Entries are nulled but chunks stay allocated, so a concurrent At reads null rather than
        // freed memory.
        for (const std::unique_ptr<Chunk>& chunk : m_ChunkStore) {
            for (std::atomic<IServerObj*>& entry : chunk->at) {
                entry.store(nullptr, std::memory_order_relaxed);
            }
        }
        objects.swap(m_Slots);
        m_Count = 0;
    }
    // Destroyed outside the lock: a session's destructor may still look at the registry.
    objects.clear();
}

bool SessionRegistry::Connect(IServerObj* obj) {
    // Connect, Disconnect, IsConnected and ConnectedAt must run on the thread that owns the pump.
    m_PumpOwner.Check();
    const std::int32_t slot = obj->GetIndex();
    auto it = Find(m_Connected, slot);
    // A slot already connected is refused, even for a different object.
    if (it != m_Connected.end() && it->first == slot) return false;
    m_Connected.insert(it, {slot, obj});
    return true;
}

bool SessionRegistry::Disconnect(const IServerObj* obj) {
    m_PumpOwner.Check();
    auto it = Find(m_Connected, obj->GetIndex());
    // The stored pointer must match as well as the slot, so a stale object never removes the newer
    // session of its slot.
    if (it == m_Connected.end() || it->second != obj) return false;
    m_Connected.erase(it);
    return true;
}

bool SessionRegistry::IsConnected(const IServerObj* obj) const {
    m_PumpOwner.Check();
    if (obj == nullptr) return false;
    auto it = Find(m_Connected, obj->GetIndex());
    return it != m_Connected.end() && it->second == obj;
}

IServerObj* SessionRegistry::ConnectedAt(int position) const {
    m_PumpOwner.Check();
    // Positions follow slot order, not connection order.
    if (position < 0 || static_cast<std::size_t>(position) >= m_Connected.size()) return nullptr;
    return m_Connected[static_cast<std::size_t>(position)].second;
}

bool SessionRegistry::EnterOnline(IServerObj* obj) {
    const std::int32_t slot = obj->GetIndex();
    std::lock_guard<std::mutex> lock(m_OnlineLock);
    auto it = Find(m_Online, slot);
    if (it != m_Online.end() && it->first == slot) return false;
    m_Online.insert(it, {slot, obj});
    return true;
}

bool SessionRegistry::LeaveOnline(const IServerObj* obj) {
    std::lock_guard<std::mutex> lock(m_OnlineLock);
    auto it = Find(m_Online, obj->GetIndex());
    if (it == m_Online.end() || it->second != obj) return false;
    m_Online.erase(it);
    return true;
}

int SessionRegistry::OnlineCount() const {
    std::lock_guard<std::mutex> lock(m_OnlineLock);
    return static_cast<int>(m_Online.size());
}

IServerObj* SessionRegistry::OnlineAt(int position) const {
    std::lock_guard<std::mutex> lock(m_OnlineLock);
    if (position < 0 || static_cast<std::size_t>(position) >= m_Online.size()) return nullptr;
    return m_Online[static_cast<std::size_t>(position)].second;
}

// The copy is taken under the lock, so the caller can walk it without holding m_OnlineLock while
// entries come and go.
std::vector<IServerObj*> SessionRegistry::OnlineSnapshot() const {
    std::vector<IServerObj*> objects;
    std::lock_guard<std::mutex> lock(m_OnlineLock);
    objects.reserve(m_Online.size());
    for (const auto& entry : m_Online) objects.push_back(entry.second);
    return objects;
}
