// ClientUser: one client connection slot of the gate. It turns a game client's byte stream into
// checked, deciphered client packets queued for the route link, and sends the packets addressed
// to its client, framed and enciphered, after a short grouping delay. Its states are
// SessionState's (client/session_state.h). It is made of stages, each in its own file:
//
//   receiving   StreamHead (PROXY and forwarding headers)       client/stream_head.*
//               framing, deciphering, chunk batches             client/client_frames.cpp
//               the ordered packet checks                       client/packet_checks.*
//   sending     send grouping and enciphering                   client/send_side.h
//   lifecycle   connect, log-in, Close (the one way a session ends), reset, the route queue
//                                                               client/client_user.cpp
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/latency_histogram.h"
#include "base/zq_auto_lock.h"
#include "client/close_reason.h"
#include "client/send_side.h"
#include "client/session_state.h"
#include "client/stream_head.h"
#include "diag/line_budget.h"
#include "diag/recorder/batched_record.h"
#include "diag/recorder/recorder_ids.h"
#include "packet/mmorpg_packet.h"
#include "packet/thread_queue.h"
#include "server/server_obj.h"
#include "server/thread_owner.h"

class ISessionOwner;
struct PacketChecks;

// The first client packet of every connection, 6 bytes: command 1, sub-command 35, version.
struct tagCClientPackVersion {
    static constexpr std::size_t kSize = 6;
    static constexpr std::uint8_t kCommand = 1;
    static constexpr std::uint8_t kSubCommand = 35;
    static constexpr std::uint32_t kVersion = 153518004;

    std::uint8_t Command = 0;
    std::uint8_t SubCommand = 0;
    std::uint32_t Version = 0;

    // Reads the record from the first 6 bytes; false (record untouched) when fewer are given.
    bool ReadData(std::span<const std::uint8_t> bytes);
};

// Reason codes of the 3-byte kick packet {1, 4, reason}.
enum KickReason : std::uint8_t {
    kKickWrongVersion = 102,
    kKickPackTooLong = 108,
    kKickPackPile = 109,
};

// PackType values of the route-bound packets of a session.
enum ClientPackType : std::uint8_t {
    kPackClientData = 1,
    kPackDisconnect = 3,
    kPackConnect = 4,
};

class ClientUser final : public IServerObj {
  public:
    static constexpr std::int32_t kFirstPackOrder = 250;
    static constexpr std::int32_t kRecorderId = recorder_id::kVevIdor;
    static constexpr std::size_t kConnectNoticeSize = 21;
    static constexpr std::size_t kMaxForwardHeader = StreamHead::kMaxForwardHeader;

    // service: not owned; poolIndex: the connection slot; owner: the process whose limits,
    // online index and kick list the session uses (outlives the session).
    ClientUser(INetService* service, std::int32_t poolIndex, ISessionOwner& owner);
    ~ClientUser() override;

    // --- receiving (the client process's pump thread; client_frames.cpp) ---
    // Takes the stream's headers when they come first, then feeds the chunk to the framing
    // object. A broken stream is a protocol error: the client is closed at once, and so is a
    // client whose frame or proxy header stays incomplete longer than the client time-out
    // while bytes still trickle in. A frame head longer than the largest acceptable packet is
    // a kick with the reason 108 (closed after the kick delay). Nothing of a kicked client is
    // cut any more: its bytes are read and dropped until the close.
    void OnRecvData(const std::uint8_t* bytes, std::size_t length) override;
    // One deciphered client packet (head is null): the packet checks, then the route queue.
    void OnGetPack(const tagPackHead* head, const std::uint8_t* bytes, std::size_t length) override;
    // Starts a new connection's receiving (at accept): with expectProxyHeader, the first bytes
    // must be a PROXY header, which the client process is told of (OnProxyHeader /
    // OnProxyHeaderFailure); otherwise every byte is client data.
    void BeginConnection(bool expectProxyHeader);
    // Whether the connection still waits for its PROXY header. Any thread.
    bool AwaitsProxyHeader() const { return m_Head.AwaitsProxyHeader(); }
    // Ends the wait for the header without one (time limit): the client process counts it.
    void FailProxyHeader();
    // The framing object's callbacks: one framed payload; the raw-data hook (whether the
    // framing object may cut the new chunk: a proxy header mark before the first packet that
    // OnRecvData did not take as the one header is a protocol error); a broken stream (a bad
    // frame tag or a frame that is too long).
    void OnDispatchPack(const std::uint8_t* payload, std::size_t length);
    bool OnRawData(const std::uint8_t* bytes, std::size_t length);
    void OnStreamFault();
    // Makes the calling thread the receiving thread of the debug checks (a test that drives a
    // session from a thread of its own).
    void AdoptReceivingThread() { m_Recv.owner.Adopt(); }

    // --- sending (send_side.h) ---
    // Marks the session active, stamps the session id, sets body-only and queues the packet for
    // the client; the queue owns it from now on. Safe from any thread.
    int PushSendPack(MMORPG::MMORPGPacket* packet) override;
    // Send grouping in front of the base's SendAll (client process's thread only).
    int SendAll() override;
    // The rest of the grouping delay ("labMinSendInterval" since the last send), 0 when the
    // queue already holds "labMaxPack" packets or the delay has passed.
    std::uint32_t SendWaitMs(std::uint32_t now) override;
    // Enciphers the frame after its head with the outbound key.
    void OnSendData(MMORPG::MMORPGPacket* packet, std::uint8_t* framed,
                    std::size_t length) override;
    // Close(CloseReason::kSendFailure).
    void OnSendFailure() override;
    // Sends a route-server body to the client (a pooled packet through PushSendPack); false when
    // the body is longer than a packet can carry. Safe from any thread.
    bool SendToClient(std::span<const std::uint8_t> body);

    // --- the route round trip as the gate sees it (base/latency_histogram.h) ---
    // The route link's send step wrote this session's packets at `stamp`: a round trip starts
    // unless one is under way. Route send thread.
    void NoteRouteWritten(std::uint32_t stamp) {
        if (m_RouteTripStart.load(std::memory_order_relaxed) == latency::kNoStamp) {
            m_RouteTripStart.store(stamp, std::memory_order_relaxed);
        }
    }
    // A packet for this session came back: the round trip's start (kNoStamp when none is under
    // way), which ends it. Route receive thread. A start written between the load and the
    // store is lost: a round trip is then not measured, never measured wrong.
    std::uint32_t TakeRouteTripStart() {
        const std::uint32_t start = m_RouteTripStart.load(std::memory_order_relaxed);
        if (start != latency::kNoStamp) {
            m_RouteTripStart.store(latency::kNoStamp, std::memory_order_relaxed);
        }
        return start;
    }

    // --- lifecycle (client_user.cpp) ---
    // Ends the session for the reason: the one way a session ends. Counts the end once per
    // connection (CloseCounters) and writes one line within the client's log budget (detail
    // says what broke; null when the caller writes its own line), then, by reason:
    //   kicks (wrong version, too long, pile): the reason packet {1, 4, code}, and the kick
    //     list closes the connection no sooner than 500 ms later; the client's further bytes
    //     are read and dropped meanwhile;
    //   protocol errors, refusals, the operator's close: the connection is closed at once;
    //   send failure, route reconnect: the session reset;
    //   route link lost: the disconnect notice, then the session reset;
    //   peer closed: the disconnect notice (the route link resets the session once it is sent).
    // False when a kick or protocol close finds the connection already kicked or closed (the
    // first one stands). Safe from any thread.
    bool Close(CloseReason reason, const char* detail = nullptr);
    // The route server's kick: sends its reason bytes, then as a kick above
    // (CloseReason::kKickedByRoute); false when the connection was already kicked.
    bool Kick(std::span<const std::uint8_t> reason);
    // Close with the kick reason of the code (102, 108 or 109).
    void KickWithReason(std::uint8_t reason);
    // For an accepted connection whose slot has no session id: reset, clear the route-bound
    // queue, register in the online index, kConnected, queue the connect notice.
    void Connect();
    // For a closed connection: with a session id, queue the disconnect notice (the route link
    // resets the session once it is sent); without, reset at once. A notice already waiting is
    // not queued twice.
    void SendDisconnectNotice();
    // The route server's log-in reply: session id, player index and kLoggedIn, under the
    // session lock, only while a connection is announced or logged in. False otherwise (the
    // client has left): nothing is changed.
    bool ApplyLogin(std::uint32_t sessionId, std::int32_t playerIndex);
    // The session reset (takes the session lock, then the online-index lock). Closes the
    // connection when the session was in use. Safe from any thread.
    void ResetObj() override;

    // The client's address: the one its PROXY header gave when the connection came through a
    // trusted load balancer, else the connection's own. "" while the slot holds no connection.
    // Safe from any thread.
    std::string GetIP() override;
    // The address of the connection itself (the balancer's for a relayed client).
    std::string GetPeerIP() { return IServerObj::GetIP(); }

    // The packets waiting for the route link (drained with PacketPop). The route link resets the
    // session (ResetObj) after writing a packet whose IsLastPack() is set.
    CThreadQueue<MMORPG::MMORPGPacket>& GetRouteQueue() { return m_RouteQueue; }
    // Appends a ready-made route-bound packet (owned from now on) and lists the session for the
    // route link. Safe from any thread.
    void PushRoutePack(MMORPG::MMORPGPacket* packet);
    // The session's flag on the route link's ready list (see ReadyList).
    std::atomic<bool>& RouteListedFlag() { return m_RouteListed; }
    int GetPile() { return m_RouteQueue.GetCount(); }

    // Interlocked fields: read without a lock from any thread.
    std::uint32_t GetSessionID() const { return m_SessionID.load(); }
    void SetSessionID(std::uint32_t id) { m_SessionID.store(id); }
    std::int32_t GetPlayerIndexInGameServer() const { return m_PlayerIndex.load(); }
    void SetPlayerIndexInGameServer(std::int32_t index) { m_PlayerIndex.store(index); }
    SessionState State() const { return m_State.load(); }
    void SetState(SessionState state) { m_State.store(state); }
    // The state as its number (what the operator views show and compare).
    std::int32_t GetState() const { return static_cast<std::int32_t>(State()); }
    void SetState(std::int32_t state) { SetState(static_cast<SessionState>(state)); }
    bool GetRecordFlag() const { return m_RecordFlag.load() != 0; }
    void SetRecordFlag(bool on) { m_RecordFlag.store(on ? 1 : 0); }

    std::int32_t GetPoolIndex() const { return m_Index; }
    std::int32_t GetPackOrder() const { return m_PackOrder.load(std::memory_order_relaxed); }
    std::uint32_t GetKickTime() const { return m_KickTime.load(std::memory_order_relaxed); }
    // "IsActive": a packet was queued for this client since the last reset.
    bool IsActive() const { return m_ClientBound.load(std::memory_order_relaxed) != 0; }
    // Raised by every reset; the kick list uses it to skip sessions reset since their kick.
    std::uint32_t GetResetCount() const { return m_ResetCount.load(); }

  private:
    friend struct PacketChecks;

    // --- receiving (client_frames.cpp) ---
    // After a chunk: starts, keeps or ends the clock of an incomplete frame or header, and
    // closes the client when it ran out.
    void WatchIncomplete(std::uint32_t now, bool newFrame);
    // Nothing more of the stream is cut (receiving thread only): a protocol error.
    void BreakStream();
    // Packets waiting for the route link, those of the chunk being cut included.
    int RouteBoundCount();
    // While alive, the client packets cut from a chunk are collected instead of queued one by
    // one, and counted for the recorder without touching its counter; its end hands them to
    // the route link at once, in their order, with one notice, and adds the count.
    class ChunkBatch {
      public:
        explicit ChunkBatch(ClientUser& user);
        ~ChunkBatch();
        ChunkBatch(const ChunkBatch&) = delete;
        ChunkBatch& operator=(const ChunkBatch&) = delete;

      private:
        ClientUser& user_;
    };

    // --- lifecycle (client_user.cpp) ---
    // Close with the reason packet given (a kick) or the gate's own for the reason.
    bool End(CloseReason reason, std::span<const std::uint8_t> kickPacket, const char* detail);
    // Stores the kick time (which drops every further byte of the stream); false when it was
    // stored already.
    bool MarkKicked();
    // Counts the end and writes its line, the first time for this connection only.
    void NoteEnd(CloseReason reason, const char* detail);
    // The reset with the session lock held.
    void ResetLocked();
    // Queues a route-bound packet of the type with the body; batched, it waits in the chunk's
    // batch (receiving thread only) and is handed over with the rest of it.
    void QueueForRoute(std::uint8_t packType, std::span<const std::uint8_t> body,
                       bool batched = false);
    // Whether a line this client causes may be written now: its own budget and the global one.
    bool AdmitLine(std::size_t bytes);
    // Only its own budget, for lines written through Log4Kest (which applies the global one).
    bool AdmitTrace(std::size_t bytes);

    // ---- Any thread: atomics, or under the lock named. ----
    ISessionOwner& m_Owner;
    CriticalSection m_SessionLock;  // the reset, Connect and the log-in reply
    std::atomic<std::int32_t> m_PackOrder{kFirstPackOrder};  // written by the receiving thread
    std::atomic<SessionState> m_State{SessionState::kFree};
    std::atomic<std::uint32_t> m_SessionID{0};
    std::atomic<std::uint32_t> m_KickTime{0};  // 0: not kicked
    std::atomic<std::int32_t> m_PlayerIndex{-1};
    CThreadQueue<MMORPG::MMORPGPacket> m_RouteQueue;
    std::atomic<std::int32_t> m_RecordFlag{0};
    std::atomic<std::uint8_t> m_ClientBound{0};
    std::atomic<std::uint8_t> m_NoticePending{0};
    std::atomic<std::uint32_t> m_ResetCount{0};
    std::atomic<bool> m_RouteListed{false};
    // The start of the route round trip under way (see NoteRouteWritten), kNoStamp when none:
    // the route link's two threads, relaxed loads and stores (no locked operation per packet).
    std::atomic<std::uint32_t> m_RouteTripStart{latency::kNoStamp};
    // Whether the connection's end is still to be counted: set when a connection begins,
    // cleared by the first Close.
    std::atomic<bool> m_EndPending{false};
    // Budget of the log lines this connection causes (guarded by the client log limiter).
    diag::LineBudget m_LogBudget;
    // The stream's headers: receiving thread only, except the relayed address and whether a
    // PROXY header is awaited (its own lock and atomic).
    StreamHead m_Head;

    // ---- Receiving thread only (checked in debug builds). ----
    struct ReceiveSide {
        ThreadOwner owner;
        bool chunkOpen = false;             // a chunk is being cut (see ChunkBatch)
        BatchedRecord chunkRecord;          // its packets counted for the recorder
        std::uint32_t incompleteSince = 0;  // 0: nothing incomplete
        std::uint64_t framesCut = 0;
        std::uint32_t chunkStamp = 0;  // the chunk's arrival (base/latency_histogram.h)
    } m_Recv;

    // ---- The send pass's thread only. ----
    SendSide m_Send;
};
