// ReadyList: a locked list of sessions with work, each listed at most once through its flag.
#include "server/ready_list.h"

bool ReadyList::Add(IServerObj* session, std::atomic<bool>& listed) {
    // The common case, a session already listed, costs one atomic exchange and no lock.
    if (listed.exchange(true)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_back(session);
    size_.store(items_.size(), std::memory_order_release);
    return true;
}

void ReadyList::TakeAll(std::vector<IServerObj*>& out) {
    out.clear();
    // An empty list costs no lock. An Add in progress is seen by the next TakeAll: its producer
    // wakes the consumer after adding.
    if (size_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    out.swap(items_);
    size_.store(0, std::memory_order_relaxed);
}

void ReadyList::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    items_.clear();
    size_.store(0, std::memory_order_relaxed);
}
