// GameServerProcess: the gate's one link to the route server. It owns a blocking socket, a
// receive thread "RcvFromGameServer" that cuts the route server's stream and hands every server
// packet to its client session (or takes it as a gate record), and a send thread
// "SendToGameServer" that writes the gate's own records and every online session's route-bound
// packets through one coalescing stream.
//
//   main window ──Connect/Close/Enable──> GameServerProcess ──socket──> route server
//   ClientUser route queues ──SendStep──┘      └──RecvStep──> log-in setters; data and kicks
//                                                    a chunk at a time to the client worker
//                                                    (IRouteSessions::HandToClients)
//
// Wire: frames FF CC | u32 length | 9-byte tagPackHead | body, nothing enciphered.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/latency_histogram.h"
#include "diag/recorder/batched_record.h"
#include "diag/recorder/recorder_ids.h"
#include "modules/net_service.h"
#include "packet/mmorpg_packet.h"
#include "packet/net_stream.h"
#include "packet/package_dispatcher.h"
#include "packet/thread_queue.h"
#include "route/run_state.h"
#include "thread/sec_counter.h"
#include "thread/zr_thread.h"

class ClientUser;
class IRouteSessions;
class PackRecorder;

class GameServerProcess {
  public:
    static constexpr std::int32_t kDefaultRecvBufferLen = 8192;
    static constexpr std::int32_t kRecvFailPauseMs = 1000;
    static constexpr int kRouteRecorderId = recorder_id::kRouteServer;
    static constexpr int kUserRecorderId = recorder_id::kUserDefine;

    using SocketDeleter = void (*)(IBlockSocket*);

    // The link of the process: GetClientProcess() (whose connections are then admitted only
    // while this link is up), a socket of the block-socket module and the process's run state.
    GameServerProcess();
    // clients and runState must outlive the object; socket is owned and destroyed with
    // freeSocket (tests pass their own).
    GameServerProcess(IRouteSessions& clients, IBlockSocket* socket, SocketDeleter freeSocket,
                      server::GateRunState& runState);
    ~GameServerProcess();
    GameServerProcess(const GameServerProcess&) = delete;
    GameServerProcess& operator=(const GameServerProcess&) = delete;

    // Registers "RcvFromGameServer" and "SendToGameServer" with the thread manager, suspended;
    // they run from the manager's startAll. Call once.
    void InitThreads();
    // Ends the send thread's pause early: packets wait for the route server. Any thread.
    void WakeSender();

    // --- the connect procedure, the reconnect timer and the stop sequence (window thread) ---
    void ResetCounters();
    // Dropped count 0 and the framing object's pending bytes dropped: before each connect.
    void PrepareConnect();
    // The gate's own records waiting to be sent; Clear() it before a new connection.
    CThreadQueue<MMORPG::MMORPGPacket>& GetOwnQueue() { return m_OwnQueue; }
    // The socket: Connect, Close, IsConnected, SetBindIP.
    IBlockSocket& Socket() { return *m_Socket; }
    // The send thread sends only while enabled.
    void Enable() { m_Enabled.store(1); }
    void Disable() { m_Enabled.store(0); }
    bool IsEnabled() const { return m_Enabled.load() != 0; }
    // The receive buffer becomes n bytes (at least 1) before the receive thread's next call.
    void SetRecvBufferLen(std::int32_t n);
    std::int32_t GetRecvBufferLen() const { return m_RecvBufferWanted.load(); }

    // --- gate records (any thread: they only push onto the own queue) ---
    // Queues one gate record: head 7 -> 5, SessionID 0, PoolIndex -1, the packet type given.
    void SendRecord(std::span<const std::uint8_t> record, std::uint8_t packType = 2);
    // Record 0, at the end of the start sequence.
    void SendStartRecord();
    // Record 37 with the client process's online count; maximum 0 reports the number of
    // session objects instead.
    void SendGateInfo(std::string_view addressText, std::uint16_t port, bool mobile,
                      std::uint32_t maximum);
    // Record 39 with the server id, the run-state code and at most 30 characters of the text.
    void SendAddressRefresh(std::string_view text);
    // Record 63 with the network service's statistics 28 to 37.
    void SendNetStatistics(const std::array<std::uint64_t, 10>& counters);

    // --- the two worker steps (public for the tests; the threads call them) ---
    // Receive step: blocks in Recv; 0 after data (call again at once), 1000 after a failure.
    int RecvStep();
    // Send step: writes the gate's records, then the route-bound packets of the sessions listed
    // since the last step (never walking the others). 0 when client packets were sent (call
    // again at once), else the pause in ms: kIdlePauseMs when all is written (a new packet
    // wakes the thread), kLinkDownPauseMs while disabled or disconnected.
    int SendStep();
    // Every packet for the route server wakes the thread, so the idle pause only bounds how
    // long a wake could ever be missed; it is long so that an idle link costs (almost) nothing.
    static constexpr int kIdlePauseMs = 1000;
    static constexpr int kLinkDownPauseMs = 20;
    // One server packet from the route server (the framing object's packet callback).
    void GetPackFromGameServer(const std::uint8_t* payload, std::size_t length);

    // --- views ---
    std::string GetSendSpeedText() { return m_SendCounter.describe(); }
    std::string GetRecvSpeedText() { return m_RecvCounter.describe(); }
    SecCounter& SendCounter() { return m_SendCounter; }
    SecCounter& RecvCounter() { return m_RecvCounter; }
    // "ToGameServerSendByte : %d byte": body bytes written by the last send step.
    std::int32_t GetLastSendBytes() const { return m_LastSendBytes.load(); }
    // "Discard": route-server packets dropped for a stale session id.
    std::int32_t GetDroppedCount() const { return m_Dropped.load(); }
    // Server packets read from and written to the route link since the process started (the
    // gate's own records included). Any thread.
    std::uint64_t GetPacketsReceived() const { return m_PacketsIn.load(std::memory_order_relaxed); }
    std::uint64_t GetPacketsSent() const { return m_PacketsOut.load(std::memory_order_relaxed); }
    // Packets of the gate's own records waiting for the send step.
    int GetOwnQueueCount() { return m_OwnQueue.GetCount(); }

  private:
    static int RecvThread(void* self, int index);
    static int SendThread(void* self, int index);
    static void OnDispatch(void* self, const std::uint8_t* payload, std::size_t length);

    void HandleGateRecord(const tagPackHead& head, std::span<const std::uint8_t> body);
    void HandleLogin(const tagPackHead& head, std::span<const std::uint8_t> body);
    // The link failed while writing: connected flag false.
    void LinkLost();
    // Frames the packet straight into the stream's gathering buffer (a frame larger than that
    // through m_Framed), counts and records it. kEmpty: the framing refused it (logged there).
    enum class Framed { kWritten, kEmpty, kFailed };
    Framed WritePacket(CNetStream& stream, PackRecorder* recorder, MMORPG::MMORPGPacket& packet,
                       std::int32_t& sent);
    PackRecorder* RecorderFor(int id, std::atomic<PackRecorder*>& cache);
    // A pooled copy of a client-bound body (data or kick, see IRouteSessions), gathered for the
    // hand-over at the end of the received chunk.
    void QueueForClient(const tagPackHead& head, std::span<const std::uint8_t> body,
                        std::uint8_t kind);

    SecCounter m_SendCounter{1000};
    SecCounter m_RecvCounter{1000};
    IRouteSessions& m_Clients;
    server::GateRunState& m_RunState;
    IBlockSocket* m_Socket;
    SocketDeleter m_FreeSocket;
    std::atomic<std::int32_t> m_LastSendBytes{0};
    std::atomic<std::int32_t> m_Dropped{0};
    std::atomic<std::uint8_t> m_Enabled{0};
    std::vector<std::uint8_t> m_RecvBuffer;
    std::atomic<std::int32_t> m_RecvBufferWanted{kDefaultRecvBufferLen};
    KsPackageDispatcher m_Dispatcher;
    CThreadQueue<MMORPG::MMORPGPacket> m_OwnQueue;
    std::atomic<PackRecorder*> m_RouteRecorder{nullptr};
    // Set once on the main thread before any producer runs; kept after the thread is gone.
    std::shared_ptr<WakeSignal> m_Sender;
    // Set by PrepareConnect: the receive thread drops the old link's pending bytes.
    std::atomic<bool> m_DropPending{false};
    // Receive thread only: "not connected" was said for the present outage.
    bool m_RecvDownSaid = false;
    // Receive thread only: the received chunk's stamp (base/latency_histogram.h) and the
    // receive thread's shard of the round-trip histogram.
    std::uint32_t m_RecvStamp = latency::kNoStamp;
    latency::Histogram::Shard* m_TripShard = nullptr;
    // Packets each way; each is written by its own thread only (a plain load and store).
    std::atomic<std::uint64_t> m_PacketsIn{0};
    std::atomic<std::uint64_t> m_PacketsOut{0};
    // Receive thread only: the client-bound packets of the chunk being cut, in order, and its
    // packets counted for the route recorder.
    std::vector<MMORPG::MMORPGPacket*> m_ToClients;
    BatchedRecord m_RouteRecvRecord;
    // Send thread only: the step's packets counted for the route recorder.
    BatchedRecord m_RouteSendRecord;
    std::atomic<PackRecorder*> m_UserRecorder{nullptr};
    // Work areas of the send thread.
    std::vector<ClientUser*> m_Ready;
    // The step's client packets, taken from the listed sessions' queues in step order, and where
    // each session's run of them ends.
    struct TakenRun {
        ClientUser* session;
        std::size_t end;
    };
    std::vector<MMORPG::MMORPGPacket*> m_Taken;
    std::vector<TakenRun> m_TakenRuns;
    std::vector<std::uint8_t> m_Framed;
    // The send thread's gathering for the route socket, kept from step to step. Up to 64 KB a
    // write (a loopback segment's worth): under load the route link writes far less often than
    // with 8 KB, and the route server reads in bigger pieces.
    static constexpr std::int32_t kRouteGatherBytes = 65536;
    CNetStream m_Stream{-1, kRouteGatherBytes};
};
