// The network service: accept on I/O thread 0; read, write and close on each connection's own
// I/O thread; Send, Close and GetMsg from the gate's threads meet them through the slot locks,
// the threads' request lists and message queues.
#include "modules/netservice/net_service.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <string>
#include <utility>

namespace netsvc {

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr std::uint32_t kAcceptBackoffMs = 100;
constexpr std::uint32_t kBanMs = 5000;
constexpr std::size_t kKeepSendBuffer = 262144;    // larger idle send buffers are released
constexpr std::size_t kKeepQueueBytes = 8u << 20;  // larger idle message batches are released

// Gives a buffer's memory back. ("buffer = {}" would not: it assigns an empty list and keeps
// the capacity.)
void ReleaseBuffer(std::vector<std::uint8_t>& buffer) {
    std::vector<std::uint8_t>().swap(buffer);
}

// Signed difference of two 32-bit ticks: a - b.
std::int32_t tickDiff(std::uint32_t a, std::uint32_t b) {
    // Subtracting as unsigned and reading the result as signed keeps the order right across the
    // 32-bit wrap. For example, a = 5 just after the wrap and b = 0xFFFFFFF0 gives 21. This holds
    // while the two ticks lie less than 2^31 ms apart.
    return static_cast<std::int32_t>(a - b);
}

// These errors mean descriptors or memory ran out. onAccept pauses accepting on them instead of
// re-arming at once, which would fail again straight away.
bool isDescriptorShortage(const asio::error_code& ec) {
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

NetService::NetService() = default;

NetService::~NetService() {
    Stop();
}

// Shards are made on the first Start only: once shardCount() is non-zero this returns, so a later
// kParamIoThreads leaves the thread count as it is. Zero threads means one per hardware thread (at
// least 1), capped at kMaxShards. Each queue takes the notify callback stored so far, so a
// SetMsgNotify made before the first Start also reaches these queues.
void NetService::createShards() {
    if (shardCount() != 0) return;
    std::uint64_t wanted = ioThreads_.load();
    if (wanted == 0) wanted = std::max(1u, std::thread::hardware_concurrency());
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, kMaxShards));
    for (std::uint32_t i = 0; i < count; ++i) {
        shards_[i] = std::make_unique<IoShard>(i);
        shards_[i]->queue.setNotify(notify_.load(), notifyContext_.load());
    }
    // This is a release store, made after every shards_ entry is set, so a thread that reads the
    // count with acquire also sees the pointers.
    shardCount_.store(count, std::memory_order_release);
}

// startMutex_ serialises Start, Stop and StopListening. Start fails while running, or when
// capacity is below 1.
bool NetService::Start(std::uint16_t port, int capacity) {
    std::lock_guard lock(startMutex_);
    if (running_.load() || capacity < 1) return false;
    createShards();
    const std::uint32_t shards = shardCount();

    asio::error_code ec;
    // The acceptor lives on shard 0's io_context, so all accept handlers run on I/O thread 0. That
    // is why acceptWaiting_, addresses_ and the accept counters are used there without locks.
    acceptor_.emplace(shards_[0]->io);
    acceptor_->open(asio::ip::tcp::v4(), ec);
    // SO_REUSEADDR lets a restarted service bind the port while connections of the old one are
    // still in TIME_WAIT.
    if (!ec) acceptor_->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor_->non_blocking(true, ec);
    // Any failed step leaves no acceptor behind, so the next Start opens a fresh one.
    if (ec) {
        acceptor_.reset();
        return false;
    }
    // With port 0 the system picks the port; local_endpoint reports the one actually bound, which
    // kStatListenPort returns.
    listenPort_ = acceptor_->local_endpoint(ec).port();

    // Announce the new slots in index order before anything can be accepted.
    const auto wanted = static_cast<std::uint32_t>(capacity);
    // Slots are only added, never removed. After a Start with 100 and a Stop, a Start with 50
    // keeps slots 50..99, but capacity_ keeps them out of free_, both here and in releaseSlot.
    while (slots_.size() < wanted) {
        const auto index = static_cast<std::uint32_t>(slots_.size());
        // Example: with 4 shards, slot 9 belongs to shard 1 (9 % 4).
        IoShard& shard = *shards_[index % shards];
        slots_.push_back(std::make_unique<ClientSlot>(index, shard.id, shard.io));
        slots_.back()->sendByteLimit = maxQueuedBytes_.load();
        // Not counted in ids 10 and 12: those count the messages of connections.
        announce_.push(index, NET_MSG_ON_NEW_SLOT);
        // This counts the announcement so kStatRecvQueue includes the announcements not yet
        // popped.
        announcedPushed_.fetch_add(1, std::memory_order_relaxed);
    }
    capacity_ = wanted;
    {
        // free_ is rebuilt from scratch. A slot still kClosing, whose close message the gate has
        // not finished, stays out of it; releaseSlot adds it later.
        std::lock_guard freeLock(freeMutex_);
        free_.clear();
        for (std::uint32_t i = 0; i < wanted; ++i) {
            if (slots_[i]->state.load() == ClientSlot::State::kFree) free_.push_back(i);
        }
        freeCount_ = static_cast<std::uint32_t>(free_.size());
    }

    acceptWaiting_ = false;
    running_ = true;
    for (std::uint32_t i = 0; i < shards; ++i) {
        IoShard& shard = *shards_[i];
        // A previous Stop called io.stop(). Without restart, run() would return at once.
        shard.io.restart();
        // The work guard keeps run() going while no handler waits; stopShard resets it.
        shard.work.emplace(shard.io.get_executor());
        // This is posted before the thread exists, so ioBegin is the first handler the thread
        // runs.
        asio::post(shard.io, [this, &shard] { ioBegin(shard); });
        shard.thread = std::thread([this, &shard] { runShard(shard); });
    }
    return true;
}

void NetService::runShard(IoShard& shard) {
    const std::string name = "netsvc-io" + std::to_string(shard.id);
    // Linux thread names hold at most 15 characters, hence the cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
        try {
            // A handler's exception leaves run() and is caught below; the loop then calls run()
            // again. A normal return, after stopShard, ends the thread.
            shard.io.run();
            return;
        } catch (...) {
            // A handler must not end the I/O thread; carry on with the next one.
        }
    }
}

void NetService::Stop() {
    std::lock_guard lock(startMutex_);
    if (!running_.load()) return;
    running_ = false;
    const std::uint32_t shards = shardCount();
    // Accepting ends first, so that no new connection is handed to a thread after its stop.
    closeAcceptor();
    for (std::uint32_t i = 0; i < shards; ++i) {
        IoShard& shard = *shards_[i];
        // Each shard closes its own connections on its own thread, because a connection's I/O
        // fields belong to that thread alone.
        asio::post(shard.io, [this, &shard] { stopShard(shard); });
    }
    for (std::uint32_t i = 0; i < shards; ++i) {
        if (shards_[i]->thread.joinable()) shards_[i]->thread.join();
    }
    // The acceptor is reset only after the joins, because its handlers run on shard 0's thread.
    acceptor_.reset();
}

void NetService::stopShard(IoShard& shard) {
    // Cancelling the timer makes its handler see operation_aborted and not re-arm.
    shard.timer.cancel();
    while (!shard.open.empty()) closeConnection(*shard.open.back(), NET_MSG_ON_KICKED);
    shard.work.reset();
    // stop() ends run() even with handlers still queued. Those stay in the io_context and run
    // after the next Start's restart.
    shard.io.stop();
}

void NetService::Release() {
    // The destructor runs Stop first. The caller must not use the object afterwards.
    delete this;
}

bool NetService::IsRunning() {
    return running_.load();
}

INetClient* NetService::GetClient(std::uint32_t index) {
    // Every slot below slots_.size() is returned, also free ones and those beyond the current
    // capacity.
    return index < slots_.size() ? slots_[index].get() : nullptr;
}

std::uint32_t NetService::recvPauseBytes() const {
    const std::uint64_t v = recvPauseBytes_.load(std::memory_order_relaxed);
    // The setting is bounded to kNetMsgDataSize..1 GiB, so the result fits 32 bits. A setting of 0
    // gives kNetMsgDataSize.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, kNetMsgDataSize, 1u << 30));
}

// ---- the gate's side -------------------------------------------------------------------

bool NetService::GetMsg(NetMsg* msg) {
    if (msg == nullptr) return false;
    // MsgQueue::pop allows one consumer at a time; this lock is what serialises the gate's
    // threads.
    std::lock_guard lock(consumerMutex_);
    // The slot of the close handed out last time is free only now: the gate has finished with
    // that message (its reset may still close "the slot's connection") when it asks for more.
    if (pendingRelease_ != kNoPendingRelease) {
        releaseSlot(pendingRelease_);
        pendingRelease_ = kNoPendingRelease;
    }
    // The announcements of Start first; then the I/O threads' queues in turn, each drained
    // before the next (a connection's messages all lie in one queue, in order).
    const bool announcement = announce_.pop(msg);
    if (!announcement) {
        const std::uint32_t shards = shardCount();
        bool found = false;
        for (std::uint32_t k = 0; k < shards && !found; ++k) {
            // The search starts at the shard that gave the last message, so that shard is drained
            // first. Example: with 3 shards and consumerShard_ = 2, the order is 2, 0, 1.
            const std::uint32_t at = (consumerShard_ + k) % shards;
            if (shards_[at]->queue.pop(msg)) {
                consumerShard_ = at;
                found = true;
            }
        }
        if (!found) return false;
    }
    if (announcement) {
        announcedPopped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        callerStats_.add(kStatPopRecvMsg);
    }
    // A message whose index is no slot is returned as it is, without touching slot state.
    if (msg->index >= slots_.size()) return true;
    ClientSlot& slot = *slots_[msg->index];
    switch (msg->type) {
        case NET_MSG_ON_RECV: {
            // queuedRecv counts bytes received but not yet handed out; this message's bytes leave
            // it now.
            const std::uint64_t left =
                slot.queuedRecv.fetch_sub(msg->length, std::memory_order_acq_rel) - msg->length;
            // Reading resumes only once the backlog falls to half the pause bound. With a 1 MiB
            // bound, reads stop above 1 MiB and restart at 512 KiB or less. exchange(false) makes
            // either this or readSome's re-check win, never both.
            if (slot.paused.load(std::memory_order_acquire) && left <= recvPauseBytes() / 2 &&
                slot.paused.exchange(false)) {
                std::lock_guard slotLock(slot.mutex);
                // The request is set under the slot lock; processDirty reads it on the slot's
                // thread and arms the read there.
                slot.resumeRequest = true;
                markDirty(slot);
            }
            break;
        }
        case NET_MSG_ON_CLOSE:
        case NET_MSG_ON_CONNECT_ERROR:
        case NET_MSG_ON_KICKED:
            // The slot is freed at the start of the next GetMsg, so it cannot be handed to a new
            // connection while the gate is still handling this close.
            pendingRelease_ = msg->index;
            break;
        default:
            break;
    }
    return true;
}

// Only a kClosing slot is freed, and the check is made under freeMutex_, so a slot cannot enter
// free_ twice. Slots at or beyond capacity_ become kFree but stay out of free_.
void NetService::releaseSlot(std::uint32_t index) {
    ClientSlot& slot = *slots_[index];
    std::lock_guard lock(freeMutex_);
    if (slot.state.load() != ClientSlot::State::kClosing) return;
    slot.ip[0] = '\0';
    slot.state.store(ClientSlot::State::kFree, std::memory_order_release);
    if (index < capacity_.load()) {
        free_.push_back(index);
        freeCount_ = static_cast<std::uint32_t>(free_.size());
    }
}

bool NetService::Send(std::uint32_t index, const void* bytes, std::uint32_t length) {
    return send(index, bytes, length, true);
}

bool NetService::SendQueued(std::uint32_t index, const void* bytes, std::uint32_t length) {
    return send(index, bytes, length, false);
}

// Send and SendQueued share this path; only Send (direct) may write from the caller's thread.
bool NetService::send(std::uint32_t index, const void* bytes, std::uint32_t length, bool direct) {
    if (index >= slots_.size()) {
        callerStats_.add(kStatNoConnection);
        return false;
    }
    if (length > maxSendLength_.load(std::memory_order_relaxed)) {
        callerStats_.add(kStatDropPack);
        return false;
    }
    if (length != 0 && bytes == nullptr) return false;
    ClientSlot& slot = *slots_[index];
    std::lock_guard lock(slot.mutex);
    // Once a close is requested, no more bytes are accepted for the connection.
    if (slot.state.load(std::memory_order_acquire) != ClientSlot::State::kActive ||
        slot.closeRequest != ClientSlot::kNoClose) {
        callerStats_.add(kStatNoConnection);
        return false;
    }
    // A zero-length send succeeds without queuing anything, but only on an active connection.
    if (length == 0) return true;
    const std::uint64_t maxSends = maxQueuedSends_.load(std::memory_order_relaxed);
    const std::uint64_t maxBytes = maxQueuedBytes_.load(std::memory_order_relaxed);
    const std::uint64_t queuedBytes = slot.committed.load(std::memory_order_relaxed);
    // Going over a limit closes the connection instead of only refusing the send. A connection
    // with nothing committed always takes a send of allowed length, even one larger than maxBytes.
    // A maxSends of 0 means no count limit.
    if ((maxSends != 0 && slot.queuedSends.load(std::memory_order_relaxed) >= maxSends) ||
        (queuedBytes != 0 && queuedBytes + length > maxBytes)) {
        callerStats_.add(kStatMaxQueueKick);
        slot.closeRequest = ClientSlot::kCloseByLimit;
        markDirty(slot);
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    callerStats_.add(kStatPushSendMsg);
    callerStats_.add(kStatCommitSendBytes, length);
    // The direct write happens only when nothing is queued or being written. Otherwise these bytes
    // would overtake earlier ones on the wire.
    if (direct && slot.pending.empty() && !slot.ioWriting) {
        // Nothing of this connection is queued or being written: write from this thread at
        // once, without waking the I/O thread. The slot lock keeps the socket open meanwhile.
        callerStats_.add(kStatWriteCount);
        const ssize_t n =
            ::send(slot.fd.load(std::memory_order_relaxed), p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        // After a partial write the rest is queued. When n <= 0, all of it is queued, and the I/O
        // thread meets the full socket or its error.
        if (n > 0) {
            const auto count = static_cast<std::uint32_t>(n);
            slot.bytesSent.fetch_add(count, std::memory_order_relaxed);
            callerStats_.add(kStatSendBytes, count);
            if (count == length) {
                callerStats_.add(kStatPopSendMsg);
                return true;
            }
            callerStats_.add(kStatSendRetry);
            p += count;
            length -= count;
        }
        // The rest (or all, when the socket is full or failed) goes the I/O thread's way,
        // which waits for the socket or reports its error.
    }
    slot.pending.insert(slot.pending.end(), p, p + length);
    ++slot.pendingSends;
    // queuedSends and committed feed the per-connection limits. flush lowers committed as bytes
    // leave, and closeConnection zeroes both.
    slot.queuedSends.fetch_add(1, std::memory_order_relaxed);
    slot.committed.fetch_add(length, std::memory_order_relaxed);
    callerStats_.add(kStatSendQueue);
    callerStats_.add(kStatSendStreamSize, length);
    markDirty(slot);
    // The total is summed over every thread's counters, lines the I/O threads keep writing:
    // it is looked at once per 1/64 of the bound queued, not per send.
    const std::uint64_t totalBound = maxTotalQueuedBytes_.load(std::memory_order_relaxed);
    if (totalBound != 0) {
        // Example: a 64 MiB bound gives a 1 MiB step, so the summed total is checked about once
        // per MiB queued across all connections.
        const std::uint64_t step = std::max<std::uint64_t>(totalBound / 64, 1);
        if (queuedSinceTotalCheck_.fetch_add(length, std::memory_order_relaxed) + length >= step) {
            queuedSinceTotalCheck_.store(0, std::memory_order_relaxed);
            // shedPending_ keeps at most one shedding job posted; shedQueuedBytes clears it when
            // it starts.
            if (statSum(kStatSendStreamSize) > totalBound && !shedPending_.exchange(true)) {
                asio::post(shards_[0]->io, [this] { shedQueuedBytes(); });
            }
        }
    }
    return true;
}

// This runs on I/O thread 0. It closes the connections with the most bytes committed first, until
// the estimate is at most 3/4 of the bound. Example: bound 100 MB, total 120 MB, connections with
// 30, 25 and 20 MB. The target is 75 MB; closing 30 leaves 90 and closing 25 leaves 65, so the 20
// MB connection stays.
void NetService::shedQueuedBytes() {
    // The flag is cleared first, so a send made during this sweep can post another one.
    shedPending_ = false;
    const std::uint64_t bound = maxTotalQueuedBytes_.load();
    std::uint64_t total = statSum(kStatSendStreamSize);
    if (bound == 0 || total <= bound) return;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> queued;
    for (auto& slot : slots_) {
        if (slot->state.load() != ClientSlot::State::kActive) continue;
        const std::uint64_t bytes = slot->committed.load(std::memory_order_relaxed);
        if (bytes != 0) queued.emplace_back(bytes, slot->GetIndex());
    }
    // Pairs are ordered by bytes, largest first; equal bytes put the larger index first.
    std::sort(queued.begin(), queued.end(), std::greater<>());
    const std::uint64_t target = bound / 4 * 3;
    for (const auto& [bytes, index] : queued) {
        if (total <= target) break;
        // Each connection is closed by its own I/O thread (107), as for a per-connection limit.
        ClientSlot& slot = *slots_[index];
        {
            std::lock_guard lock(slot.mutex);
            if (slot.state.load() != ClientSlot::State::kActive) continue;
            if (slot.closeRequest == ClientSlot::kNoClose) {
                slot.closeRequest = ClientSlot::kCloseByLimit;
                markDirty(slot);
            }
        }
        shards_[0]->stats.add(kStatMaxQueueKick);
        // The total is an estimate: it drops by the bytes seen when listing, while the real
        // counters fall only when each owning thread closes.
        total = total > bytes ? total - bytes : 0;
    }
}

void NetService::Close(std::uint32_t index) {
    if (index >= slots_.size()) {
        callerStats_.add(kStatNoConnection);
        return;
    }
    ClientSlot& slot = *slots_[index];
    std::lock_guard lock(slot.mutex);
    // Closing a connection the peer or the service closed already is the ordinary end of a
    // session (the gate resets every session it had): nothing to do, nothing to count.
    if (slot.state.load(std::memory_order_acquire) != ClientSlot::State::kActive) return;
    // An earlier kCloseByLimit is kept, so that close still drops the queued bytes instead of
    // flushing them first, as a gate close does.
    if (slot.closeRequest == ClientSlot::kNoClose) slot.closeRequest = ClientSlot::kCloseByGate;
    markDirty(slot);
}

// Every caller holds slot.mutex, which guards inDirtyList. The flag keeps a slot in the list at
// most once until processDirty takes it.
void NetService::markDirty(ClientSlot& slot) {
    if (slot.inDirtyList) return;
    slot.inDirtyList = true;
    IoShard& shard = shardOf(slot);
    bool wake;
    {
        std::lock_guard lock(shard.dirtyMutex);
        // Only a push onto an empty list posts processDirty; later pushes are handled by that same
        // run.
        wake = shard.dirty.empty();
        shard.dirty.push_back(slot.GetIndex());
        // dirtyCount mirrors the list's length so GetParam can read it without the lock.
        shard.dirtyCount.store(static_cast<std::uint32_t>(shard.dirty.size()),
                               std::memory_order_relaxed);
    }
    if (wake) asio::post(shard.io, [this, &shard] { processDirty(shard); });
}

std::uint64_t NetService::GetParam(int id) {
    switch (id) {
        case kStatMaxClient:
            return capacity_.load();
        case kStatRecvQueue: {
            // The counters are read at different moments, so popped can briefly exceed pushed; the
            // difference is then clamped to 0.
            const std::uint64_t pushed = statSum(kStatPushRecvMsg) + announcedPushed_.load();
            const std::uint64_t popped = statSum(kStatPopRecvMsg) + announcedPopped_.load();
            return pushed > popped ? pushed - popped : 0;
        }
        case kStatFreeClientPool:
            return freeCount_.load();
        case kStatWaitProcessSend: {
            std::uint64_t waiting = 0;
            for (std::uint32_t i = 0; i < shardCount(); ++i) {
                waiting += shards_[i]->dirtyCount.load(std::memory_order_relaxed);
            }
            return waiting;
        }
        case kStatMsgPoolCount:
        case kStatMsgPoolFree: {
            std::uint64_t bytes = announce_.reservedBytes();
            for (std::uint32_t i = 0; i < shardCount(); ++i) {
                bytes += shards_[i]->queue.reservedBytes();
            }
            // Reserved bytes are given in NetMsg records, rounded up.
            const std::uint64_t reserved = (bytes + sizeof(NetMsg) - 1) / sizeof(NetMsg);
            if (id == kStatMsgPoolCount) return reserved;
            // used is the number of messages still waiting, so the result is the reserved records
            // not holding one.
            const std::uint64_t used = GetParam(kStatRecvQueue);
            return reserved > used ? reserved - used : 0;
        }
        case kStatListenPort:
            return running_.load() ? listenPort_.load() : 0;
        default:
            // Any other id below kStatCount is a counter, summed over all threads.
            if (id >= 0 && id < kStatCount) return statSum(static_cast<StatId>(id));
            return 0;
    }
}

std::uint64_t NetService::statSum(StatId id) const {
    // Gauges raised on one thread and lowered on another sum right: the arithmetic wraps.
    std::uint64_t sum = callerStats_.get(id);
    // The counters written by the gate's threads plus those of each I/O thread.
    for (std::uint32_t i = 0; i < shardCount(); ++i) sum += shards_[i]->stats.get(id);
    return sum;
}

void NetService::SetParam(int id, std::uint64_t value) {
    switch (id) {
        case kParamMaxSendLength:
            maxSendLength_ = value;
            break;
        case kParamTimeoutMs:
            timeoutMs_ = value;
            break;
        case kParamMaxQueuedSends:
            maxQueuedSends_ = value;
            break;
        case kParamRefuseByRecvQueue:
            refuseByRecv_ = value;
            break;
        case kParamRefuseBySendQueue:
            refuseBySend_ = value;
            break;
        case kParamAttackValue:
            attackValue_ = value;
            break;
        case kParamMaxQueuedBytes:
            maxQueuedBytes_ = value;
            // Existing slots take the new limit here; slots made later by Start copy
            // maxQueuedBytes_.
            for (auto& slot : slots_) slot->sendByteLimit = value;
            break;
        case kParamRecvPauseBytes:
            recvPauseBytes_ = value;
            break;
        case kParamMaxTotalQueuedBytes:
            maxTotalQueuedBytes_ = value;
            break;
        case kParamIoThreads:
            ioThreads_ = value;
            break;
        default:
            break;
    }
}

int NetService::Maintain() {
    {
        std::lock_guard lock(consumerMutex_);
        // trim touches the consumer batch, which only the holder of consumerMutex_ may use.
        announce_.trim(kKeepQueueBytes);
        for (std::uint32_t i = 0; i < shardCount(); ++i) shards_[i]->queue.trim(kKeepQueueBytes);
    }
    // Buffers of closed and idle connections were freed into the heap; give the pages back,
    // so that memory taken by a burst of slow readers returns once they are gone.
    malloc_trim(0);
    // The result is the number of connections open right now.
    return static_cast<int>(liveCount_.load());
}

// ---- the I/O thread ----------------------------------------------------------------------

void NetService::ioBegin(IoShard& shard) {
    // Only shard 0 owns the acceptor.
    if (shard.id == 0) armAccept();
    armTimer(shard);
    processDirty(shard);  // requests left over from before a Stop
}

void NetService::armAccept() {
    if (!acceptor_ || !acceptor_->is_open()) return;
    Stats& stats = shards_[0]->stats;
    // kStatOpCount is a gauge, lowered when the handler runs; kStatAllocedOpCount only grows.
    stats.add(kStatOpCount);
    stats.add(kStatAllocedOpCount);
    acceptor_->async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket peer) {
        shards_[0]->stats.sub(kStatOpCount);
        onAccept(ec, std::move(peer));
    });
}

void NetService::onAccept(const asio::error_code& ec, asio::ip::tcp::socket peer) {
    // Once the acceptor is closed or the wait is cancelled, nothing re-arms, and accepting ends.
    if (ec == asio::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) return;
    Stats& stats = shards_[0]->stats;
    if (ec) {
        stats.add(kStatAcceptError);
        if (isDescriptorShortage(ec)) {
            if (!acceptErrorPrinted_) {
                acceptErrorPrinted_ = true;
                std::fprintf(stderr, "REVedArivuzi: accept failed (%s), accepting paused\n",
                             ec.message().c_str());
            }
            // Nothing is re-armed here; onTimer on shard 0 calls armAccept once acceptResumeTick_
            // has passed.
            acceptWaiting_ = true;
            acceptResumeTick_ = timeGetTime() + kAcceptBackoffMs;
            return;  // the timer resumes accepting
        }
        // Other errors re-arm at once.
        armAccept();
        return;
    }

    asio::error_code ignored;
    const std::uint32_t now = timeGetTime();
    asio::error_code epError;
    const auto remote = peer.remote_endpoint(epError);
    if (epError) {  // reset while waiting in the backlog
        stats.add(kStatAcceptError);
        peer.close(ignored);
        armAccept();
        return;
    }
    // Peers that are not IPv4 all map to address 0 and share one attack record.
    const std::uint32_t address = remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
    bool exempt = false;
    // The exempt callback is asked only while the attack limit is on. exemptMutex_ guards it
    // against SetAttackExempt.
    if (attackValue_.load() != 0) {
        std::lock_guard lock(exemptMutex_);
        if (exempt_ != nullptr)
            exempt = exempt_(exemptContext_, remote.address().to_string().c_str());
    }

    // kStatCount stands for "not refused".
    StatId refusal = kStatCount;
    const std::uint64_t recvLimit = refuseByRecv_.load();
    const std::uint64_t sendLimit = refuseBySend_.load();
    // Checks run in order: attack limit, then receive backlog, send backlog, and last a free slot.
    // attackRefused counts this accept even when a later check refuses it.
    if (!exempt && attackRefused(address, now)) {
        refusal = kStatHackRefuse;
    } else if (recvLimit != 0 && GetParam(kStatRecvQueue) > recvLimit) {
        refusal = kStatRefuseByRecv;
    } else if (sendLimit != 0 && statSum(kStatSendQueue) > sendLimit) {
        refusal = kStatRefuseBySend;
    }
    std::uint32_t index = 0;
    if (refusal == kStatCount) {
        std::lock_guard lock(freeMutex_);
        if (free_.empty()) {
            refusal = kStatMaxConnectRefuse;
        } else {
            // Freed slots join the back and are taken from the front. A connection that fails to
            // open puts its slot back at the front, so it is taken next.
            index = free_.front();
            free_.pop_front();
            freeCount_ = static_cast<std::uint32_t>(free_.size());
        }
    }
    if (refusal != kStatCount) {
        stats.add(refusal);
        peer.close(ignored);
        armAccept();
        return;
    }

    ClientSlot& slot = *slots_[index];
    peer.set_option(asio::ip::tcp::no_delay(true), ignored);
    const std::string text = remote.address().to_string();
    std::snprintf(slot.ip, sizeof(slot.ip), "%s", text.c_str());
    // The descriptor moves to the slot's own thread, which sets the connection up there.
    const int fd = peer.release(ignored);
    if (fd < 0) {
        stats.add(kStatAcceptError);
        {
            std::lock_guard lock(freeMutex_);
            free_.push_front(index);
            freeCount_ = static_cast<std::uint32_t>(free_.size());
        }
        armAccept();
        return;
    }
    if (slot.shard == 0) {
        // The slot belongs to shard 0, which is this thread, so it opens at once.
        openConnection(slot, fd, now);
    } else {
        asio::post(shardOf(slot).io, [this, &slot, fd, now] { openConnection(slot, fd, now); });
    }
    armAccept();
}

// This runs on the slot's own thread. On failure the slot goes back to the front of free_.
void NetService::openConnection(ClientSlot& slot, int fd, std::uint32_t now) {
    asio::error_code ec;
    slot.socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        shardOf(slot).stats.add(kStatAcceptError);
        std::lock_guard lock(freeMutex_);
        free_.push_front(slot.GetIndex());
        freeCount_ = static_cast<std::uint32_t>(free_.size());
        return;
    }
    asio::error_code ignored;
    slot.socket.non_blocking(true, ignored);
    // A new generation marks every wait completion left from an earlier connection on this slot as
    // stale.
    ++slot.generation;
    slot.fd = fd;
    slot.bytesRecv = 0;
    slot.bytesSent = 0;
    slot.committed = 0;
    slot.queuedSends = 0;
    slot.queuedRecv = 0;
    slot.paused = false;
    slot.acceptTick = now;
    slot.lastRecvTick = now;
    slot.writing.clear();
    slot.writeOffset = 0;
    slot.writingSends = 0;
    slot.readArmed = false;
    slot.writeArmed = false;
    {
        // The fields shared with the gate's threads are reset under the slot lock, and kActive is
        // stored last. So a Send sees an active slot only with an empty queue and no close
        // request.
        std::lock_guard lock(slot.mutex);
        slot.pending.clear();
        slot.pendingSends = 0;
        slot.closeRequest = ClientSlot::kNoClose;
        slot.resumeRequest = false;
        slot.ioWriting = false;
        slot.state.store(ClientSlot::State::kActive, std::memory_order_release);
    }
    ++liveCount_;
    IoShard& shard = shardOf(slot);
    // openPos lets closeConnection take the slot out of open in constant time.
    slot.openPos = static_cast<std::uint32_t>(shard.open.size());
    shard.open.push_back(&slot);
    // The connect message is queued before the first read is armed, so it precedes all of the
    // connection's data.
    shard.queue.push(slot.GetIndex(), NET_MSG_ON_CLIENTCONNECT);
    shard.stats.add(kStatPushRecvMsg);
    armRead(slot);
}

// This runs on I/O thread 0 only, so addresses_ needs no lock. It counts accepts per address in
// one-second windows. Example: with a limit of 10, the 11th accept within a second bans the
// address for 5000 ms, and every accept until then is refused.
bool NetService::attackRefused(std::uint32_t address, std::uint32_t now) {
    const std::uint64_t limit = attackValue_.load();
    if (limit == 0) return false;
    AddressRecord& rec = addresses_[address];
    if (rec.banned) {
        // The address is still banned; once the ban ends, counting starts afresh.
        if (tickDiff(rec.bannedUntil, now) > 0) return true;
        rec.banned = false;
        rec.count = 0;
        rec.windowStart = now;
    }
    // A new window starts on the first accept or once 1000 ms have passed since the window opened.
    if (rec.count == 0 || tickDiff(now, rec.windowStart) >= 1000) {
        rec.windowStart = now;
        rec.count = 0;
    }
    if (++rec.count > limit) {
        rec.banned = true;
        rec.bannedUntil = now + kBanMs;
        shards_[0]->stats.add(kStatHackerFound);
        return true;
    }
    return false;
}

void NetService::armRead(ClientSlot& slot) {
    Stats& stats = shardOf(slot).stats;
    // At most one read wait is armed per connection.
    if (slot.readArmed) return;
    slot.readArmed = true;
    stats.add(kStatOpCount);
    stats.add(kStatAllocedOpCount);
    const std::uint32_t generation = slot.generation;
    // The code waits for readability instead of reading asynchronously: readSome then reads into
    // the shard's shared buffer, so no connection keeps a receive buffer while idle.
    slot.socket.async_wait(asio::socket_base::wait_read,
                           [this, &slot, generation](const asio::error_code& ec) {
                               onReadable(slot, generation, ec);
                           });
}

void NetService::onReadable(ClientSlot& slot, std::uint32_t generation,
                            const asio::error_code& ec) {
    Stats& stats = shardOf(slot).stats;
    stats.sub(kStatOpCount);
    if (generation != slot.generation || ec == asio::error::operation_aborted ||
        slot.state.load() != ClientSlot::State::kActive) {
        // A wait cancelled by its connection's close is the ordinary end, not a stale one.
        if (ec != asio::error::operation_aborted) stats.add(kStatStaleCompletion);
        return;
    }
    // The flag is cleared only for a current completion, so a stale one never touches the new
    // connection's flag.
    slot.readArmed = false;
    if (ec) {
        stats.add(kStatRecvError);
        stats.add(kStatErrorClose);
        closeConnection(slot, NET_MSG_ON_CONNECT_ERROR);
        return;
    }
    readSome(slot);
}

void NetService::readSome(ClientSlot& slot) {
    Stats& stats = shardOf(slot).stats;
    std::vector<std::uint8_t>& buffer = shardOf(slot).readBuffer;
    // The shared buffer is allocated once, on the first read on this thread.
    if (buffer.empty()) buffer.resize(kReadChunk);
    const ssize_t n =
        ::recv(slot.socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
        const auto count = static_cast<std::uint64_t>(n);
        stats.add(kStatRecvBytes, count);
        slot.bytesRecv.fetch_add(count, std::memory_order_relaxed);
        slot.lastRecvTick = timeGetTime();
        const std::uint64_t queued =
            slot.queuedRecv.fetch_add(count, std::memory_order_acq_rel) + count;
        // kStatPushRecvMsg grows by the number of pieces, not by the number of reads.
        stats.add(kStatPushRecvMsg,
                  shardOf(slot).queue.pushData(slot.GetIndex(), buffer.data(), count));
        const std::uint32_t bound = recvPauseBytes();
        // Above the bound, no read is armed, so TCP flow control slows the peer until GetMsg
        // drains the backlog.
        if (queued > bound) {
            // Pause; GetMsg resumes us. Re-check after publishing the flag so that a drain
            // that happened in between is not missed.
            slot.paused.store(true, std::memory_order_release);
            if (slot.queuedRecv.load(std::memory_order_acquire) <= bound / 2 &&
                slot.paused.exchange(false)) {
                armRead(slot);
            }
            return;
        }
        armRead(slot);
        return;
    }
    // A return of 0 means the peer shut down its side: an orderly close.
    if (n == 0) {
        stats.add(kStatNormalClose);
        closeConnection(slot, NET_MSG_ON_CLOSE);
        return;
    }
    // Nothing to read yet or interrupted: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        armRead(slot);
        return;
    }
    stats.add(kStatRecvError);
    stats.add(kStatErrorClose);
    closeConnection(slot, NET_MSG_ON_CONNECT_ERROR);
}

void NetService::armWrite(ClientSlot& slot) {
    Stats& stats = shardOf(slot).stats;
    if (slot.writeArmed) return;
    slot.writeArmed = true;
    // kStatSendPending counts connections waiting for a writable socket. The handler or
    // closeConnection lowers it again.
    stats.add(kStatSendPending);
    stats.add(kStatOpCount);
    stats.add(kStatAllocedOpCount);
    const std::uint32_t generation = slot.generation;
    // stats refers to the shard's own Stats, which lives as long as the shard.
    slot.socket.async_wait(asio::socket_base::wait_write, [this, &slot, &stats,
                                                           generation](const asio::error_code& ec) {
        stats.sub(kStatOpCount);
        if (generation != slot.generation || ec == asio::error::operation_aborted ||
            slot.state.load() != ClientSlot::State::kActive) {
            if (ec != asio::error::operation_aborted) stats.add(kStatStaleCompletion);
            return;
        }
        slot.writeArmed = false;
        stats.sub(kStatSendPending);
        if (ec) {
            stats.add(kStatSendError);
            stats.add(kStatErrorClose);
            closeConnection(slot, NET_MSG_ON_CONNECT_ERROR);
            return;
        }
        flush(slot);
    });
}

// Writes the connection's queued bytes until done or the socket is full; the bytes of all
// Send calls since the last write go out in one system call.
void NetService::flush(ClientSlot& slot) {
    Stats& stats = shardOf(slot).stats;
    const int fd = slot.socket.native_handle();
    for (;;) {
        // The current batch is fully written: the next one is taken from pending under the lock.
        // All bytes of the Send calls made since the last swap go out together.
        if (slot.writeOffset == slot.writing.size()) {
            std::lock_guard lock(slot.mutex);
            if (slot.pending.empty()) {
                slot.ioWriting = false;  // Send may write directly again
                break;
            }
            // ioWriting stops Send from writing directly while the I/O thread holds bytes that
            // must go first.
            slot.ioWriting = true;
            // Clearing before the swap hands pending an empty vector that keeps writing's
            // capacity.
            slot.writing.clear();
            std::swap(slot.writing, slot.pending);
            slot.writingSends = slot.pendingSends;
            slot.pendingSends = 0;
            slot.writeOffset = 0;
        }
        const std::size_t left = slot.writing.size() - slot.writeOffset;
        stats.add(kStatWriteCount);
        const ssize_t n =
            ::send(fd, slot.writing.data() + slot.writeOffset, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            const auto count = static_cast<std::uint64_t>(n);
            slot.writeOffset += count;
            slot.bytesSent.fetch_add(count, std::memory_order_relaxed);
            // committed falls per byte written, so the limits see only unsent bytes.
            slot.committed.fetch_sub(count, std::memory_order_relaxed);
            stats.add(kStatSendBytes, count);
            stats.sub(kStatSendStreamSize, count);
            // After a partial write the loop tries again; a full socket then gives EAGAIN, which
            // arms a write wait.
            if (count < left) {
                stats.add(kStatSendRetry);
                continue;
            }
            // The whole batch is out, so all of its Send calls count as done.
            stats.add(kStatPopSendMsg, slot.writingSends);
            stats.sub(kStatSendQueue, slot.writingSends);
            slot.queuedSends.fetch_sub(slot.writingSends, std::memory_order_relaxed);
            slot.writingSends = 0;
            slot.writing.clear();
            slot.writeOffset = 0;
            if (slot.writing.capacity() > kKeepSendBuffer) ReleaseBuffer(slot.writing);
            continue;
        }
        // A zero return with bytes left is handled as a full socket.
        if (n == 0) {
            stats.add(kStatSendReturnZero);
            stats.add(kStatSendWouldBlock);
            armWrite(slot);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            stats.add(kStatSendWouldBlock);
            armWrite(slot);
            return;
        }
        stats.add(kStatSendError);
        stats.add(kStatErrorClose);
        closeConnection(slot, NET_MSG_ON_CONNECT_ERROR);
        return;
    }
}

// The list is swapped out under the lock and worked on without it, so markDirty from the gate's
// threads waits only for the swap.
void NetService::processDirty(IoShard& shard) {
    {
        std::lock_guard lock(shard.dirtyMutex);
        std::swap(shard.dirty, shard.dirtyWork);
        shard.dirtyCount.store(0, std::memory_order_relaxed);
    }
    for (const std::uint32_t index : shard.dirtyWork) {
        ClientSlot& slot = *slots_[index];
        ClientSlot::CloseRequest close;
        bool resume;
        {
            std::lock_guard lock(slot.mutex);
            // Clearing the flag under the lock lets a later request queue the slot again.
            slot.inDirtyList = false;
            close = slot.closeRequest;
            resume = slot.resumeRequest;
            slot.resumeRequest = false;
        }
        // A slot that is no longer active drops its requests.
        if (slot.state.load() != ClientSlot::State::kActive) continue;
        if (close != ClientSlot::kNoClose) {
            // A gate close first writes what the socket takes now; with a write wait armed the
            // socket is full and nothing is written. A limit close drops the queued bytes.
            if (close == ClientSlot::kCloseByGate && !slot.writeArmed) flush(slot);
            closeConnection(slot, NET_MSG_ON_KICKED);
            continue;
        }
        if (resume) armRead(slot);
        // With a write wait armed, its handler will flush instead.
        if (!slot.writeArmed) flush(slot);
    }
    shard.dirtyWork.clear();
}

// This runs on the slot's own thread, and does nothing unless the slot is active.
void NetService::closeConnection(ClientSlot& slot, std::int32_t type) {
    Stats& stats = shardOf(slot).stats;
    if (slot.state.load() != ClientSlot::State::kActive) return;
    {
        // Under the slot lock: a Send writing directly never meets a closed (or reused)
        // descriptor.
        std::lock_guard lock(slot.mutex);
        // State, socket and fd change together under the slot lock, so a direct Send either sees
        // kActive with the open descriptor or gives up.
        slot.state.store(ClientSlot::State::kClosing, std::memory_order_release);
        asio::error_code ignored;
        slot.socket.close(ignored);
        slot.fd = -1;
        slot.ioWriting = false;
    }
    ++slot.generation;
    // The write handler returns early from now on, so the kStatSendPending it would have lowered
    // is lowered here.
    if (slot.writeArmed) stats.sub(kStatSendPending);
    slot.readArmed = false;
    slot.writeArmed = false;
    std::uint32_t sends;
    {
        std::lock_guard lock(slot.mutex);
        sends = slot.pendingSends + slot.writingSends;
        ReleaseBuffer(slot.pending);
        slot.pendingSends = 0;
        slot.closeRequest = ClientSlot::kNoClose;
        slot.resumeRequest = false;
        // The gauges drop by exactly the bytes and sends this connection still had queued, so the
        // summed totals stay balanced.
        stats.sub(kStatSendStreamSize, slot.committed.exchange(0));
        slot.queuedSends = 0;
    }
    stats.sub(kStatSendQueue, sends);
    ReleaseBuffer(slot.writing);
    slot.writeOffset = 0;
    slot.writingSends = 0;
    slot.paused = false;
    if (type == NET_MSG_ON_KICKED) stats.add(kStatServiceClose);
    --liveCount_;
    {
        // Out of the shard's open list: the last entry takes its place.
        std::vector<ClientSlot*>& open = shardOf(slot).open;
        // The last entry takes the closed slot's place. If the closed slot is the last, it moves
        // onto itself before the pop. Example: closing A in [A, B, C] gives [C, B], and C's
        // openPos becomes 0.
        ClientSlot* last = open.back();
        open[slot.openPos] = last;
        last->openPos = slot.openPos;
        open.pop_back();
    }
    // The close message is queued after all of the connection's data. The slot stays kClosing
    // until the GetMsg after the one that hands this message out.
    shardOf(slot).queue.push(slot.GetIndex(), type);
    stats.add(kStatPushRecvMsg);
}

void NetService::armTimer(IoShard& shard) {
    const std::uint64_t timeout = timeoutMs_.load();
    // The period is a quarter of the timeout, kept within 20..1000 ms, or 1000 ms with no timeout.
    // Example: 30000 gives 1000, 200 gives 50, 40 gives 20.
    std::uint64_t period = timeout == 0 ? 1000 : std::clamp<std::uint64_t>(timeout / 4, 20, 1000);
    // While accepting is paused, shard 0 ticks at least every 100 ms so it resumes on time.
    if (shard.id == 0 && acceptWaiting_) period = std::min<std::uint64_t>(period, kAcceptBackoffMs);
    shard.timer.expires_after(std::chrono::milliseconds(period));
    shard.timer.async_wait([this, &shard](const asio::error_code& ec) {
        // A cancelled wait, or a stopped service, ends the timer chain.
        if (ec == asio::error::operation_aborted || !running_.load()) return;
        onTimer(shard);
        armTimer(shard);
    });
}

void NetService::onTimer(IoShard& shard) {
    const std::uint32_t now = timeGetTime();
    const std::uint64_t timeout = timeoutMs_.load();
    if (timeout != 0) {
        // Backwards: a closed connection's place is taken by the last one, already seen.
        for (std::size_t i = shard.open.size(); i-- > 0;) {
            ClientSlot& slot = *shard.open[i];
            // A paused connection is not timed out: it waits for the gate, not for its peer.
            if (slot.state.load() != ClientSlot::State::kActive || slot.paused.load()) continue;
            // The unsigned difference counts right across the tick wrap, e.g. now = 10 after
            // lastRecvTick = 0xFFFFFFFF gives 11.
            if (static_cast<std::uint32_t>(now - slot.lastRecvTick) >= timeout) {
                shard.stats.add(kStatTimeKick);
                closeConnection(slot, NET_MSG_ON_KICKED);
            }
        }
    }
    if (shard.id != 0) return;
    if (acceptWaiting_ && tickDiff(now, acceptResumeTick_) >= 0) {
        acceptWaiting_ = false;
        armAccept();
    }
    // Once per second, records whose ban has ended or whose window is older than 1000 ms are
    // dropped, so the map holds only recent addresses.
    if (tickDiff(now, lastSweepTick_) >= 1000) {
        lastSweepTick_ = now;
        for (auto it = addresses_.begin(); it != addresses_.end();) {
            const AddressRecord& rec = it->second;
            const bool stale = rec.banned ? tickDiff(now, rec.bannedUntil) >= 0
                                          : tickDiff(now, rec.windowStart) >= 1000;
            it = stale ? addresses_.erase(it) : std::next(it);
        }
    }
}

void NetService::SetMsgNotify(NetMsgNotify notify, void* context) {
    // Every I/O thread's queue, also those made by a later first Start.
    notify_.store(notify);
    notifyContext_.store(context);
    announce_.setNotify(notify, context);
    for (std::uint32_t i = 0; i < shardCount(); ++i) shards_[i]->queue.setNotify(notify, context);
}

void NetService::SetAttackExempt(NetAddressQuery exempt, void* context) {
    std::lock_guard lock(exemptMutex_);
    exempt_ = exempt;
    exemptContext_ = context;
}

// Only the acceptor closes; open connections carry on. running_ stays true, so Start refuses until
// Stop.
void NetService::StopListening() {
    std::lock_guard lock(startMutex_);
    if (!running_.load()) return;
    closeAcceptor();
}

// The close runs on I/O thread 0, where the acceptor's handlers run, and the caller waits until it
// has happened. Called on I/O thread 0 itself, the wait would never end.
void NetService::closeAcceptor() {
    std::promise<void> closed;
    asio::post(shards_[0]->io, [this, &closed] {
        asio::error_code ignored;
        if (acceptor_) acceptor_->close(ignored);
        closed.set_value();
    });
    closed.get_future().wait();
}

}  // namespace netsvc
