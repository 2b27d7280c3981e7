// ReadyList: the sessions that have work for one consumer (a send pass, the route link's send
// step), filled by whoever gives them the work, so that the consumer visits only those instead
// of walking every session.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

class IServerObj;

// Each session carries one flag per list it can be on ("listed"); the flag keeps a session on
// the list at most once however many packets it is given.
//
//   producer:  queue the work, then Add(session, flag)          (any thread)
//   consumer:  TakeAll(batch); for each: Unlist(flag), then do its work
//
// Clearing the flag before the work means that work queued while the consumer is busy lists
// the session again: nothing given after the consumer looked is left without a visit. A visit
// may find nothing to do; that is harmless.
class ReadyList {
  public:
    ReadyList() = default;
    ReadyList(const ReadyList&) = delete;
    ReadyList& operator=(const ReadyList&) = delete;

    // Lists the session unless its flag says it already is; true when it was added.
    bool Add(IServerObj* session, std::atomic<bool>& listed);
    // Moves every listed session into `out` (emptied first), in the order they were listed.
    // Their flags stay set: the consumer clears each one (Unlist) before working on it.
    void TakeAll(std::vector<IServerObj*>& out);
    // Clears a flag taken with TakeAll.
    static void Unlist(std::atomic<bool>& listed) { listed.store(false); }
    // Sessions listed now (a hint, read without the lock).
    std::size_t Size() const { return size_.load(std::memory_order_relaxed); }
    // Forgets every entry (the sessions are about to be destroyed).
    void Clear();

  private:
    std::mutex lock_;
    std::vector<IServerObj*> items_;
    std::atomic<std::size_t> size_{0};
};
