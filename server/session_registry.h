// SessionRegistry: the session objects of one network process, indexed by connection slot,
// with the two tables kept beside them:
//
//   slots       slot -> session object (owned), one per connection slot the service announced
//   connected   slots whose connection the message pump accepted and has not yet seen close;
//               the send pass sends only to these (the pump's thread only)
//   online      slots whose session entered the online index (registered with the route
//               server), in slot order; the views, the route link and the reports read it
//
// A session is connected from the accept message to the close message; it is online from its
// registration to its reset, which may come later (its disconnect notice waits for the route
// link). Lock order: a session's own lock before the online-index lock.
//
// Looking a slot up takes no lock: the route link's threads and the client worker each look up
// a session for every packet, and a lock shared by them moved between cores every time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/server_obj.h"
#include "server/thread_owner.h"

class SessionRegistry {
  public:
    SessionRegistry() = default;
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // Takes the object for its own slot (obj->GetIndex()). False when the slot already holds an
    // object or the index is negative: the object is then destroyed.
    bool Add(std::unique_ptr<IServerObj> obj);
    // The object of that slot, or null. Safe from any thread, without a lock.
    IServerObj* At(int slot) const;
    // Objects held. Safe from any thread.
    int Count() const;
    // One past the highest slot held: the bound of a walk over every slot with At(), such as
    // ClientProcess::ResetAllClients. Safe from any thread.
    int SlotLimit() const;
    // Destroys every object (after the service has stopped) and empties both tables.
    void Clear();

    // --- connected table: the message pump's thread only (checked in debug builds) ---
    // False when the slot is already connected.
    bool Connect(IServerObj* obj);
    // False when the slot was not connected.
    bool Disconnect(const IServerObj* obj);
    bool IsConnected(const IServerObj* obj) const;
    int ConnectedCount() const {
        m_PumpOwner.Check();
        return static_cast<int>(m_Connected.size());
    }
    // The connected object at that position (slot order), or null.
    IServerObj* ConnectedAt(int position) const;

    // --- online index: safe from any thread ---
    // Enters the slot at its sorted place; false (nothing changed) when it is already there.
    bool EnterOnline(IServerObj* obj);
    // False when the slot was not in the index.
    bool LeaveOnline(const IServerObj* obj);
    int OnlineCount() const;
    // The online object at that position (slot order), or null.
    IServerObj* OnlineAt(int position) const;
    // The online objects in slot order, copied under the index lock.
    std::vector<IServerObj*> OnlineSnapshot() const;
    // The address of the online index, for log lines that name it.
    const void* OnlineIndexAddress() const { return &m_Online; }
    // Makes the calling thread the pump thread of the checks (e.g. a new pump thread after a
    // restart, or a test driving the pump from its own thread).
    void AdoptPumpThread() { m_PumpOwner.Adopt(); }

  private:
    using Table = std::vector<std::pair<std::int32_t, IServerObj*>>;
    static Table::const_iterator Find(const Table& table, std::int32_t slot);

    // The lookup table: slot -> object, in chunks made as slots are announced and kept until
    // the registry goes; entries are written under m_SlotLock and read without it.
    static constexpr std::size_t kChunkSlots = 1024;
    static constexpr std::size_t kMaxChunks = 1024;
    static constexpr std::size_t kMaxSlots = kChunkSlots * kMaxChunks;
    struct Chunk {
        std::array<std::atomic<IServerObj*>, kChunkSlots> at{};
    };

    mutable std::mutex m_SlotLock;
    std::vector<std::unique_ptr<IServerObj>> m_Slots;  // the owners
    std::array<std::atomic<Chunk*>, kMaxChunks> m_Chunks{};
    std::vector<std::unique_ptr<Chunk>> m_ChunkStore;
    int m_Count = 0;
    // The pump thread's table, and the check that only that thread uses it.
    Table m_Connected;
    ThreadOwner m_PumpOwner;
    mutable std::mutex m_OnlineLock;
    Table m_Online;
};
