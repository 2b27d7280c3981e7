// ClientProcess: the gate's client-side network process. It owns every client session (in the
// base's session registry), pumps the client listener's events, keeps the online index in
// pool-index order, runs the kick list and the worker thread "ThreadProcessPack", and carries
// the limits the sessions apply. Sessions see it as their ISessionOwner, the route link as
// IRouteSessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/zq_auto_lock.h"
#include "client/accept_filter.h"
#include "client/address_limit.h"
#include "client/attack_guard.h"
#include "client/client_user.h"
#include "client/connect_static.h"
#include "client/packet_filter.h"
#include "client/proxy_source_list.h"
#include "client/refuse_reason.h"
#include "client/route_sessions.h"
#include "client/session_owner.h"
#include "packet/packet_batch_queue.h"
#include "server/net_process.h"
#include "thread/zr_thread.h"

class ClientProcess final : public INetProcess, public ISessionOwner, public IRouteSessions {
  public:
    // The version number used for deciphering when the application version number is 0.
    static constexpr std::uint32_t kDefaultAppVersion = tagCClientPackVersion::kVersion;
    static constexpr std::uint32_t kKickDelayMs = 500;
    static constexpr std::uint32_t kMaintainIntervalMs = 9999;
    // How long a connection from a trusted load balancer may take to send its PROXY header.
    static constexpr std::uint32_t kProxyHeaderTimeoutMs = 3000;

    // Source of the 32-bit ms ticks used by the sessions and the worker round.
    using TickSource = std::uint32_t (*)();
    // Whether the route link is connected; connections are refused while it answers false.
    using RouteLinkQuery = bool (*)();

    // With a service object of the network service module.
    ClientProcess();
    // With the given service (owned; released at destruction): used by tests.
    explicit ClientProcess(INetService* service);
    ~ClientProcess() override;

    void OnCreateClientObj(INetService* service, INetClient* client) override;
    void OnAcceptClient(INetService* service, INetClient* client) override;
    void OnClientRecv(INetService* service, INetClient* client, const std::uint8_t* bytes,
                      std::size_t length) override;
    // The session's end: peer closed, or closed by the service (unless the gate's own close
    // ended it first).
    void OnClientDisconnect(INetService* service, INetClient* client, bool byService) override;
    void OnClientEvent(INetService* service, INetClient* client) override;

    // Registers the worker "ThreadProcessPack" with the thread manager (started by startAll)
    // and asks the service to wake it when messages wait.
    void InitProcess() override;
    // Ends the worker's pause between rounds early: messages or client-bound packets wait.
    // Safe from any thread.
    void WakeWorker() override;
    // Who is told that a session queued a packet for the route link (the route link's send
    // thread, so that it need not poll). Safe from any thread.
    void SetRouteBoundNotify(RouteBoundNotify notify, void* context) override;
    // Lists the session as holding route-bound packets and wakes the route link's sender.
    void NotifyRouteBound(ClientUser* session) override;
    void TakeRouteReady(std::vector<ClientUser*>& out) override;
    // Queues the route link's batch for the worker and wakes it.
    void HandToClients(std::vector<MMORPG::MMORPGPacket*>& batch) override;
    // Gives what the route link handed over to the sessions: data onto their send queues (the
    // send pass writes it), kicks to Kick. Worker thread (each round, before the send pass).
    void DeliverClientBound();
    // Queues the packet for the dispatch step and wakes the worker.
    int PostPacket(MMORPG::MMORPGPacket* packet) override;
    // One round of the worker: messages, the route link's packets, send passes, the kick list,
    // the PROXY header and handshake deadlines when an entry is due, the 10-second maintenance
    // when due. Returns the milliseconds until the next duty falls due (deferred sends, kicks,
    // PROXY and handshake deadlines, maintenance), at least 1: the worker sleeps that long unless
    // woken by work; 0 (no pause) while the dispatch queue still holds packets.
    int ProcessRound();

    // Online index maintenance; called with the session lock held (session lock first).
    void RegisterClient(ClientUser* session) override;
    void ClientDisconnect(ClientUser* session) override;

    // The session of pool index i, or null. Safe from any thread.
    ClientUser* GetClientByIndex(int index) override;
    // Entries of the online index. Safe from any thread.
    int GetOnlineCount() override;
    // The online session at that position in pool-index order, or null. Safe from any thread.
    ClientUser* GetOnlineClient(int position) override;
    // The online sessions in pool-index order, copied under the online-index lock.
    std::vector<ClientUser*> GetOnlineClients() override;

    // Number of sessions created.
    int GetPoolSize() override;
    int GetKickListCount();
    // Appends the session to the kick list; the session has stored its kick time.
    void AddToKickList(ClientUser* session) override;
    // Ends every session in pool-index order, Close(CloseReason::kRouteReconnect) (when the
    // route link connects).
    void ResetAllClients();

    // Limits and switches: plain values written by the window thread, read by the worker.
    void SetRefuseConnect(bool on) { m_RefuseConnect.store(on); }
    bool GetRefuseConnect() const { return m_RefuseConnect.load(); }
    // "记录所有封包": every received chunk is traced.
    void SetRecordRawPack(bool on) { m_RecordRawPack.store(on); }
    bool GetRecordRawPack() const { return m_RecordRawPack.load(); }
    // "记录所有封包(解密后)": every deciphered client packet is traced.
    void SetLogDecodedPack(bool on) { m_LogDecodedPack.store(on); }
    bool GetLogDecodedPack() const override { return m_LogDecodedPack.load(); }
    // 0 means kDefaultAppVersion.
    void SetAppVersion(std::uint32_t version) { m_AppVersion.store(version); }
    std::uint32_t GetAppVersion() const { return m_AppVersion.load(); }
    // The number used for the deciphering key: the application version or its default.
    std::uint32_t GetEffectiveAppVersion() const override;
    void SetMinSendInterval(std::uint32_t ms) { m_MinSendInterval.store(ms); }
    std::uint32_t GetMinSendInterval() const override { return m_MinSendInterval.load(); }
    // The pile of client-bound packets that forces a send before the interval ("labMaxPack").
    void SetMaxPackToSend(std::int32_t pile) { m_MaxPackToSend.store(pile); }
    std::int32_t GetMaxPackToSend() const override { return m_MaxPackToSend.load(); }
    void SetMaxClientPackLen(std::int32_t bytes) { m_MaxClientPackLen.store(bytes); }
    std::int32_t GetMaxClientPackLen() const override { return m_MaxClientPackLen.load(); }
    void SetMaxClientPackPile(std::int32_t pile) { m_MaxClientPackPile.store(pile); }
    std::int32_t GetMaxClientPackPile() const override { return m_MaxClientPackPile.load(); }

    // Load balancers trusted to send a PROXY header ("ProxyProtocolFrom"): their connections
    // must start with one, and the address in it is the client's from then on. An empty list
    // switches the header off. Safe from any thread.
    void SetProxySources(ProxySourceList sources);
    std::shared_ptr<const ProxySourceList> GetProxySources() const;
    bool IsProxySource(const std::string& address) const;
    // The per-address attack detection of relayed clients; its limit is the network service's
    // ("edtHackAttackValue"), whose own detection leaves the trusted balancers alone.
    AttackGuard& GetAttackGuard() { return m_AttackGuard; }

    // A session's PROXY stage reports here (worker thread). A header with the client's
    // address: the client is judged as a new connection (attack detection, connection
    // statistics, accept filter, per-address bound); true when it was admitted.
    bool OnProxyHeader(ClientUser* session) override;
    // A LOCAL header (the balancer's health check): closed quietly, no client is counted.
    void OnProxyLocal(ClientUser* session) override;
    // A header missing (time limit), incomplete, malformed or oversized: closed, counted, and
    // logged at most once a second (with the number of the others).
    void OnProxyHeaderFailure(ClientUser* session, const char* what) override;
    // Relayed connections admitted to the accept checks, health checks, and header failures.
    std::uint64_t GetProxyRelayedCount() const { return m_ProxyRelayed.load(); }
    std::uint64_t GetProxyLocalCount() const { return m_ProxyLocal.load(); }
    std::uint64_t GetProxyFailureCount() const { return m_ProxyFailed.load(); }
    // Connections one client address may hold ("edtMaxConnPerIP", 0 = no bound): a relayed
    // client's address is its PROXY header's, judged when the header is taken; any other at
    // accept. Safe from any thread.
    void SetMaxConnPerAddress(std::uint32_t connections) { m_AddressLimit.SetLimit(connections); }
    std::uint32_t GetMaxConnPerAddress() const { return m_AddressLimit.GetLimit(); }
    // How long an admitted client may take to deliver its version record, its first packet
    // ("edtHandshakeTimeout" in ms, 0 = no limit); a client that has not is closed
    // (CloseReason::kHandshakeTimeout). Safe from any thread.
    void SetHandshakeTimeoutMs(std::uint32_t ms) { m_HandshakeTimeoutMs.store(ms); }
    std::uint32_t GetHandshakeTimeoutMs() const { return m_HandshakeTimeoutMs.load(); }
    // Connections the address holds now (worker thread, or while the worker does not run).
    std::uint32_t GetConnectionsOf(const std::string& address) const {
        return m_AddressLimit.Held(address);
    }
    // Connections refused for the reason: the gate's own (RefuseCounters), and for kCapacity
    // and kAttackCheck also the network service's at its accept (no free slot; its attack
    // check). Safe from any thread.
    std::uint64_t GetRefusedCount(RefuseReason reason);

    // The client inactivity time-out ("cbb_TimeOut" in ms, 0 = none): a frame left incomplete
    // longer than this closes its client even while bytes trickle in.
    void SetClientTimeoutMs(std::uint32_t ms) { m_ClientTimeoutMs.store(ms); }
    std::uint32_t GetClientTimeoutMs() const override { return m_ClientTimeoutMs.load(); }

    CConnectStatic& GetConnectStatic() { return *m_ConnectStatic; }
    CAcceptFilter& GetAcceptFilter() { return m_AcceptFilter; }
    CPacketFilter& GetPacketFilter() override { return m_PacketFilter; }

    // Where the route-link-connected flag is read: the gate's shared run state unless replaced
    // (e.g. by tests). A null query counts as a link that is down.
    void SetRouteLinkQuery(RouteLinkQuery query) { m_RouteLinkQuery.store(query); }
    bool IsRouteLinkUp() const;
    // The tick source (timeGetTime unless replaced, e.g. by tests).
    void SetTickSource(TickSource source) { m_Tick.store(source); }
    std::uint32_t Now() const override { return m_Tick.load()(); }

  private:
    struct KickEntry {
        ClientUser* session;
        std::uint32_t kickTime;
        std::uint32_t resetCount;
    };

    // Closes the kicked sessions whose delay has passed; the milliseconds until the next entry
    // falls due, or -1 when the list is empty.
    int CheckKickList(std::uint32_t now);
    std::uint32_t SendClock() const override { return Now(); }
    // Closes the relayed connections whose PROXY header has not come within the time limit;
    // the milliseconds until the next one's limit, or -1 when none waits.
    int CheckProxyDeadlines();
    // Closes the admitted clients that have not delivered their version record within the
    // handshake time-out. The list is in admission order, so only its due front is looked at;
    // the milliseconds until the next entry falls due, or -1 when the list is empty.
    int CheckHandshakeDeadlines(std::uint32_t now);
    // The one way a connection is refused before it is admitted: counts the reason
    // (RefuseCounters), writes one line within the clients' log budget (a PROXY header failure:
    // at most one a second) and closes the connection. `what` names a PROXY header failure.
    void Refuse(ClientUser* session, RefuseReason reason, const char* what = nullptr);
    // The accept checks of a connection whose client address is known: connection statistics,
    // accept filter, per-address bound, then the connect notice, the accepted count and the
    // handshake deadline. True when the client was admitted.
    bool AdmitClient(ClientUser* session);

    std::unique_ptr<CConnectStatic> m_ConnectStatic;
    CAcceptFilter m_AcceptFilter;
    std::atomic<bool> m_RefuseConnect{false};
    CriticalSection m_KickLock;
    std::vector<KickEntry> m_KickList;
    CPacketFilter m_PacketFilter;
    std::atomic<bool> m_RecordRawPack{false};
    std::atomic<bool> m_LogDecodedPack{false};
    std::atomic<std::uint32_t> m_AppVersion{0};
    std::atomic<std::uint32_t> m_MinSendInterval{20};
    std::atomic<std::int32_t> m_MaxPackToSend{270};
    std::atomic<std::int32_t> m_MaxClientPackLen{1024};
    std::atomic<std::int32_t> m_MaxClientPackPile{100};
    std::atomic<std::uint32_t> m_ClientTimeoutMs{60000};
    std::uint32_t m_LastMaintainTime = 0;
    std::atomic<int> m_KickCount{0};
    ReadyList m_RouteReady;
    std::vector<IServerObj*> m_RouteWork;  // TakeRouteReady's batch (the route sender's thread)
    PacketBatchQueue m_ClientBound;        // handed over by the route link's receive thread
    std::vector<MMORPG::MMORPGPacket*> m_ClientBoundWork;  // DeliverClientBound's batch
    std::atomic<RouteLinkQuery> m_RouteLinkQuery;
    // Set once on the main thread before any producer runs; kept after the thread is gone.
    std::shared_ptr<WakeSignal> m_Worker;
    std::atomic<RouteBoundNotify> m_RouteBoundNotify{nullptr};
    std::atomic<void*> m_RouteBoundContext{nullptr};
    std::atomic<TickSource> m_Tick;

    mutable std::mutex m_ProxySourcesLock;
    std::shared_ptr<const ProxySourceList> m_ProxySources;
    AttackGuard m_AttackGuard;
    CriticalSection m_ProxyWaitLock;
    std::vector<KickEntry> m_ProxyWaitList;  // kickTime holds the accept time
    std::atomic<std::uint64_t> m_ProxyRelayed{0};
    std::atomic<std::uint64_t> m_ProxyLocal{0};
    std::atomic<std::uint64_t> m_ProxyFailed{0};
    std::uint32_t m_ProxyLogTime = 0;  // worker thread only
    std::uint64_t m_ProxyLogHeld = 0;
    AddressLimit m_AddressLimit;  // worker thread only, except its limit
    std::atomic<std::uint32_t> m_HandshakeTimeoutMs{10000};
    std::deque<KickEntry> m_HandshakeWait;  // worker thread only; kickTime: the admission
};

// The process-wide client process, made on first use (with the network service module's
// service object) and kept until the process ends.
ClientProcess& GetClientProcess();
