// ClientProcess: the client listener's events, the online index, the kick list and the worker
// round "ThreadProcessPack".
#include "client/client_process.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/tick.h"
#include "client/client_files.h"
#include "diag/client_log_limiter.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "packet/fetch_ahead.h"
#include "thread/thread_manager.h"

namespace {

std::uint32_t DefaultTick() {
    return timeGetTime();
}

ClientUser* UserOf(INetClient* client) {
    if (client == nullptr) return nullptr;
    return static_cast<ClientUser*>(static_cast<IServerObj*>(client->GetUserData()));
}

unsigned AddressBits(const void* address) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address));
}

// Whether a line caused by a client's connect or disconnect may be written (global budget).
bool ClientLine() {
    return diag::ClientLogLimiter::instance().admit(nullptr, 128);
}

int ThreadProcessPack(void* userData, int) {
    try {
        return static_cast<ClientProcess*>(userData)->ProcessRound();
    } catch (const std::exception& e) {
        diag::GetLog().logError("ThreadProcessPack exception : %s", e.what());
    }
    return 1;
}

// The longest a worker sleeps without being woken: a safety net, not a poll.
constexpr int kLongestPauseMs = 1000;

// The earlier of two due times in milliseconds, -1 standing for "none".
int EarlierDue(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

}  // namespace

ClientProcess::ClientProcess()
    : m_ConnectStatic(std::make_unique<CConnectStatic>()),
      m_RouteLinkQuery(nullptr),
      m_Tick(&DefaultTick) {
    SetName("ClientProcess");
}

ClientProcess::ClientProcess(INetService* service)
    : INetProcess(service),
      m_ConnectStatic(std::make_unique<CConnectStatic>()),
      m_RouteLinkQuery(nullptr),
      m_Tick(&DefaultTick) {
    SetName("ClientProcess");
}

ClientProcess::~ClientProcess() = default;

std::uint32_t ClientProcess::GetEffectiveAppVersion() const {
    const std::uint32_t version = m_AppVersion.load(std::memory_order_relaxed);
    return version == 0 ? kDefaultAppVersion : version;
}

bool ClientProcess::IsRouteLinkUp() const {
    RouteLinkQuery query = m_RouteLinkQuery.load();
    return query != nullptr && query();
}

void ClientProcess::OnCreateClientObj(INetService* service, INetClient* client) {
    const auto index = static_cast<std::int32_t>(client->GetIndex());
    auto session = std::make_unique<ClientUser>(service, index, *this);
    ClientUser* raw = session.get();
    // Indexed by the slot itself, whatever order the service announces its slots in.
    if (!AddServerObj(std::move(session))) return;
    client->SetUserData(static_cast<IServerObj*>(raw));
}

void ClientProcess::OnAcceptClient(INetService*, INetClient* client) {
    ClientUser* session = UserOf(client);
    if (session == nullptr) {
        diag::Log4Kest::instance().error(0, 0, "ClientAccept Error. lpUserData = NULL");
        return;
    }
    // A new connection on the slot: whatever the slot held before is gone.
    m_AddressLimit.Leave(session->GetPoolIndex());
    if (GetRefuseConnect() || !IsRouteLinkUp()) {
        session->BeginConnection(false);
        Refuse(session, RefuseReason::kNotServing);
        return;
    }
    // A trusted load balancer speaks for its client: the accept checks wait for the address
    // in its PROXY header.
    const bool relayed = IsProxySource(client::TrimText(session->GetPeerIP()));
    session->BeginConnection(relayed);
    if (relayed) {
        ZQAutoLock lock(m_ProxyWaitLock);
        m_ProxyWaitList.push_back({session, Now(), session->GetResetCount()});
        return;
    }
    AdmitClient(session);
}

bool ClientProcess::AdmitClient(ClientUser* session) {
    const std::string ip = client::TrimText(session->GetIP());
    m_ConnectStatic->countConnection(ip);
    if (!m_AcceptFilter.check(ip)) {
        Refuse(session, m_AcceptFilter.mode() == CAcceptFilter::kModeWhiteList
                            ? RefuseReason::kWhiteList
                            : RefuseReason::kBlackList);
        return false;
    }
    const std::uint32_t sessionId = session->GetSessionID();
    if (sessionId != 0) {
        if (ClientLine()) {
            diag::GetLog().warn("如果这个玩家还没有下线, 断开和此玩家的连接 sid = 0x%x", sessionId);
        }
        session->SendDisconnectNotice();
        // The new connection is not registered: it must not speak as the old player.
        session->Close(CloseReason::kRefused);
        return false;
    }
    if (!m_AddressLimit.Enter(session->GetPoolIndex(), ip)) {
        Refuse(session, RefuseReason::kPerAddress);
        return false;
    }
    diag::Log4Kest::instance().warn(
        sessionId, 0, "OnAcceptClient, IP = %s, socketID = %d poolIndex = %d",
        diag::ClientText(ip, 64).c_str(), session->GetSocket(), session->GetPoolIndex());
    session->Connect();
    RefuseCounters::instance().countAccepted();
    // Connect renewed the session's reset count: the entry names this connection.
    if (const std::uint32_t timeout = GetHandshakeTimeoutMs(); timeout != 0) {
        m_HandshakeWait.push_back({session, Now(), session->GetResetCount()});
    }
    return true;
}

void ClientProcess::Refuse(ClientUser* session, RefuseReason reason, const char* what) {
    RefuseCounters::instance().count(reason);
    const std::string ip = diag::ClientText(client::TrimText(session->GetIP()), 64);
    switch (reason) {
        case RefuseReason::kProxyHeader: {
            m_ProxyFailed.fetch_add(1, std::memory_order_relaxed);
            const std::uint32_t now = Now();
            if (m_ProxyLogTime == 0 || now - m_ProxyLogTime >= 1000) {
                diag::GetLog().warn(
                    "PROXY header %s from %s (pool index %d): connection closed; %llu more since "
                    "the last line, %llu in all",
                    what, session->GetPeerIP().c_str(), session->GetPoolIndex(),
                    static_cast<unsigned long long>(m_ProxyLogHeld),
                    static_cast<unsigned long long>(m_ProxyFailed.load()));
                m_ProxyLogTime = now == 0 ? 1 : now;
                m_ProxyLogHeld = 0;
            } else {
                ++m_ProxyLogHeld;
            }
            // A header that never came whole is a stale one; any other failure is a bad header.
            const std::string_view failure(what == nullptr ? "" : what);
            session->Close(failure == "missing" || failure == "incomplete"
                               ? CloseReason::kStaleFrame
                               : CloseReason::kBadProxyHeader);
            return;
        }
        case RefuseReason::kAttackCheck:
            if (ClientLine()) {
                diag::GetLog().warn(
                    "Refuse connection.Client IP %s opens connections too fast (via %s)",
                    ip.c_str(), session->GetPeerIP().c_str());
            }
            session->Close(CloseReason::kRefused);
            return;
        case RefuseReason::kNotServing:
            // Not a judgement of the client: the gate takes nobody now. Counted, no line.
            session->Close(CloseReason::kRefused);
            return;
        case RefuseReason::kPerAddress:
            if (ClientLine()) {
                diag::GetLog().warn(
                    "Refuse connection.Client IP %s holds %u connections already "
                    "(edtMaxConnPerIP)",
                    ip.c_str(), m_AddressLimit.Held(client::TrimText(session->GetIP())));
            }
            break;
        case RefuseReason::kBlackList:
        case RefuseReason::kWhiteList:
        case RefuseReason::kCapacity:
            if (ClientLine()) diag::GetLog().warn("Refuse connection.Client IP %s", ip.c_str());
            break;
    }
    session->SendDisconnectNotice();
    session->Close(CloseReason::kRefused);
}

std::uint64_t ClientProcess::GetRefusedCount(RefuseReason reason) {
    std::uint64_t count = RefuseCounters::instance().get(reason);
    INetService* service = GetService();
    if (service == nullptr) return count;
    if (reason == RefuseReason::kCapacity)
        count += service->GetParam(netsvc::kStatMaxConnectRefuse);
    if (reason == RefuseReason::kAttackCheck) count += service->GetParam(netsvc::kStatHackRefuse);
    return count;
}

int ClientProcess::CheckHandshakeDeadlines(std::uint32_t now) {
    while (!m_HandshakeWait.empty()) {
        const KickEntry entry = m_HandshakeWait.front();
        const std::uint32_t timeout = GetHandshakeTimeoutMs();
        ClientUser* session = entry.session;
        // Gone (reset), kicked or closed already, or the version record came: nothing to do.
        const bool watched = session->GetResetCount() == entry.resetCount &&
                             session->GetKickTime() == 0 &&
                             session->GetPackOrder() == ClientUser::kFirstPackOrder;
        const auto waited = static_cast<std::int32_t>(now - entry.kickTime);
        if (watched && timeout != 0 && waited < static_cast<std::int32_t>(timeout)) {
            return static_cast<int>(timeout) - waited;
        }
        m_HandshakeWait.pop_front();
        if (watched && timeout != 0) {
            session->Close(CloseReason::kHandshakeTimeout,
                           "no version record within the handshake time-out");
        }
    }
    return -1;
}

void ClientProcess::SetProxySources(ProxySourceList sources) {
    auto shared = std::make_shared<const ProxySourceList>(std::move(sources));
    std::lock_guard<std::mutex> guard(m_ProxySourcesLock);
    m_ProxySources = std::move(shared);
}

std::shared_ptr<const ProxySourceList> ClientProcess::GetProxySources() const {
    std::lock_guard<std::mutex> guard(m_ProxySourcesLock);
    return m_ProxySources;
}

bool ClientProcess::IsProxySource(const std::string& address) const {
    const std::shared_ptr<const ProxySourceList> sources = GetProxySources();
    return sources != nullptr && sources->Contains(address);
}

bool ClientProcess::OnProxyHeader(ClientUser* session) {
    m_ProxyRelayed.fetch_add(1, std::memory_order_relaxed);
    const std::string ip = client::TrimText(session->GetIP());
    if (m_AttackGuard.Refuse(ip, Now())) {
        Refuse(session, RefuseReason::kAttackCheck);
        return false;
    }
    return AdmitClient(session);
}

void ClientProcess::OnProxyLocal(ClientUser* session) {
    m_ProxyLocal.fetch_add(1, std::memory_order_relaxed);
    session->Close(CloseReason::kProxyLocal);
}

void ClientProcess::OnProxyHeaderFailure(ClientUser* session, const char* what) {
    Refuse(session, RefuseReason::kProxyHeader, what);
}

int ClientProcess::CheckProxyDeadlines() {
    // Read now, not at the start of the round: the round's accepts came after that.
    const std::uint32_t now = Now();
    std::vector<ClientUser*> late;
    int next = -1;
    {
        ZQAutoLock lock(m_ProxyWaitLock);
        if (m_ProxyWaitList.empty()) return -1;
        auto done = std::remove_if(
            m_ProxyWaitList.begin(), m_ProxyWaitList.end(), [&](const KickEntry& entry) {
                if (entry.session->GetResetCount() != entry.resetCount ||
                    !entry.session->AwaitsProxyHeader()) {
                    return true;
                }
                const auto waited = static_cast<std::int32_t>(now - entry.kickTime);
                if (waited < static_cast<std::int32_t>(kProxyHeaderTimeoutMs)) {
                    next = EarlierDue(next, static_cast<int>(kProxyHeaderTimeoutMs) - waited);
                    return false;
                }
                late.push_back(entry.session);
                return true;
            });
        m_ProxyWaitList.erase(done, m_ProxyWaitList.end());
    }
    for (ClientUser* session : late) session->FailProxyHeader();
    return next;
}

void ClientProcess::OnClientRecv(INetService*, INetClient* client, const std::uint8_t* bytes,
                                 std::size_t length) {
    ClientUser* session = UserOf(client);
    if (session == nullptr) {
        diag::Log4Kest::instance().error(0, 0, "ClientAccept Error. lpUserData = NULL");
        return;
    }
    if (GetRecordRawPack()) {
        diag::Log4Kest::instance().trace(session->GetSessionID(), 0, "%s",
                                         diag::ClientHex({bytes, length}).c_str());
    }
    session->OnRecvData(bytes, length);
}

void ClientProcess::OnClientDisconnect(INetService*, INetClient* client, bool byService) {
    ClientUser* session = UserOf(client);
    if (session == nullptr) {
        diag::Log4Kest::instance().error(0, 0, "ClientAccept Error. lpUserData = NULL");
        return;
    }
    if (ClientLine()) {
        diag::GetLog().warn("ClientProcess::OnClientDisconnect Index = %d SessionID = 0x%x",
                            session->GetPoolIndex(), session->GetSessionID());
    }
    session->Close(byService ? CloseReason::kClosedByService : CloseReason::kPeerClosed);
    // The slot's connection is gone: its address holds one fewer.
    m_AddressLimit.Leave(session->GetPoolIndex());
}

void ClientProcess::OnClientEvent(INetService*, INetClient*) {}

void ClientProcess::InitProcess() {
    SingleThread& worker =
        ThreadManager::instance().addThread("ThreadProcessPack", &ThreadProcessPack, this);
    m_Worker = worker.wakeSignal();
    GetService()->SetMsgNotify([](void* self) { static_cast<ClientProcess*>(self)->WakeWorker(); },
                               this);
    GetService()->SetAttackExempt(
        [](void* self, const char* address) {
            return static_cast<ClientProcess*>(self)->IsProxySource(address);
        },
        this);
}

void ClientProcess::WakeWorker() {
    if (m_Worker) m_Worker->wake();
}

void ClientProcess::SetRouteBoundNotify(RouteBoundNotify notify, void* context) {
    m_RouteBoundContext.store(context);
    m_RouteBoundNotify.store(notify);
}

void ClientProcess::NotifyRouteBound(ClientUser* session) {
    // A session already listed was listed by a producer that woke the link's sender after
    // it, and the sender looks at its queue only after unlisting it: no second wake needed.
    if (!m_RouteReady.Add(session, session->RouteListedFlag())) return;
    if (RouteBoundNotify notify = m_RouteBoundNotify.load()) notify(m_RouteBoundContext.load());
}

void ClientProcess::TakeRouteReady(std::vector<ClientUser*>& out) {
    m_RouteReady.TakeAll(m_RouteWork);
    out.clear();
    for (IServerObj* obj : m_RouteWork) out.push_back(static_cast<ClientUser*>(obj));
}

void ClientProcess::HandToClients(std::vector<MMORPG::MMORPGPacket*>& batch) {
    if (batch.empty()) return;
    m_ClientBound.Put(batch);
    WakeWorker();
}

void ClientProcess::DeliverClientBound() {
    m_ClientBound.Take(m_ClientBoundWork);
    // Written on the route link's thread: fetched ahead of the loop, so that the send pass that
    // follows also finds the bodies in this core's cache.
    fetch_ahead::Walk(m_ClientBoundWork, [this](std::size_t, MMORPG::MMORPGPacket* packet) {
        ClientUser* session = GetClientByIndex(packet->GetPoolIndex());
        if (session != nullptr) {
            if (packet->GetPackType() == kClientBoundKick) {
                session->Kick(packet->Body());
            } else if (session->GetSessionID() == packet->GetSessionID()) {
                session->PushSendPack(packet);  // the session's send queue owns it now
                return true;
            }
        }
        // A data packet whose session was reset since the route link checked its id: the
        // slot's next client must not get it.
        FreePacket(packet);
        return true;
    });
    m_ClientBoundWork.clear();
}

int ClientProcess::PostPacket(MMORPG::MMORPGPacket* packet) {
    const int result = INetProcess::PostPacket(packet);
    WakeWorker();
    return result;
}

int ClientProcess::ProcessRound() {
    ProcessNetMsg();
    DeliverClientBound();
    ProcessSend();
    const std::uint32_t now = Now();
    int wait = CheckKickList(now);
    const int proxyDue = EarlierDue(CheckProxyDeadlines(), CheckHandshakeDeadlines(now));
    diag::ClientLogLimiter::instance().tick();
    if (now - m_LastMaintainTime > kMaintainIntervalMs) {
        m_LastMaintainTime = now;
        MaintainService();
    }
    const auto maintainDue = static_cast<int>(kMaintainIntervalMs + 1 - (now - m_LastMaintainTime));
    wait = EarlierDue(EarlierDue(wait, maintainDue), EarlierDue(NextSendDueMs(now), proxyDue));
    // A dispatch step stops at a packet without a session: the rest goes in the next round.
    if (m_DispatchQueue.GetCount() > 0) return 0;
    return std::clamp(wait, 1, kLongestPauseMs);
}

int ClientProcess::CheckKickList(std::uint32_t now) {
    if (m_KickCount.load(std::memory_order_acquire) == 0) return -1;
    std::vector<KickEntry> due;
    int next = -1;
    {
        ZQAutoLock lock(m_KickLock);
        for (std::size_t i = m_KickList.size(); i-- > 0;) {
            const KickEntry& entry = m_KickList[i];
            const std::uint32_t age = now - entry.kickTime;
            if (age > kKickDelayMs || entry.session->GetResetCount() != entry.resetCount) {
                due.push_back(entry);
                m_KickList.erase(m_KickList.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                next = EarlierDue(next, static_cast<int>(kKickDelayMs + 1 - age));
            }
        }
        m_KickCount.store(static_cast<int>(m_KickList.size()), std::memory_order_release);
    }
    for (const KickEntry& entry : due) {
        // A session reset since its kick may already carry a new connection: leave it alone.
        if (entry.session->GetResetCount() != entry.resetCount) continue;
        ClientUser* session = entry.session;
        if (session->GetSessionID() != 0) {
            // A logged-in player: the route server is told that the player left (the route
            // link resets the session once the notice is written), and the client goes now.
            session->SendDisconnectNotice();
            session->CloseClient();
        } else {
            session->ResetObj();
        }
    }
    return next;
}

void ClientProcess::RegisterClient(ClientUser* session) {
    session->SetState(SessionState::kRegistering);
    const std::uint32_t sessionId = session->GetSessionID();
    const std::int32_t index = session->GetPoolIndex();
    diag::Log4Kest::instance().warn(
        sessionId, 0, "PoolIndex = %d, Add : 0x%x, this = 0x%x, m_ClientsByIndex = 0x%x", index,
        sessionId, AddressBits(this), AddressBits(m_Sessions.OnlineIndexAddress()));
    m_Sessions.EnterOnline(session);
    if (ClientLine()) {
        diag::GetLog().logInfo("ClientProcess::RegisterClient SessionID:%d PoolIndex:%d",
                               static_cast<int>(sessionId), index);
    }
}

void ClientProcess::ClientDisconnect(ClientUser* session) {
    const std::uint32_t former = session->GetSessionID();
    if (former != 0) session->SetSessionID(0);
    const std::int32_t index = session->GetPoolIndex();
    diag::Log4Kest::instance().warn(
        former, 0, "PoolIndex = %d, Delete : 0x%x, this = 0x%x, m_ClientsByIndex = 0x%x", index,
        former, AddressBits(this), AddressBits(m_Sessions.OnlineIndexAddress()));
    if (!m_Sessions.LeaveOnline(session)) {
        diag::Log4Kest::instance().warn(former, 0,
                                        "ClientProcess::ClientDisconnect delete failed!");
    }
}

ClientUser* ClientProcess::GetClientByIndex(int index) {
    return static_cast<ClientUser*>(m_Sessions.At(index));
}

int ClientProcess::GetOnlineCount() {
    return m_Sessions.OnlineCount();
}

ClientUser* ClientProcess::GetOnlineClient(int position) {
    return static_cast<ClientUser*>(m_Sessions.OnlineAt(position));
}

std::vector<ClientUser*> ClientProcess::GetOnlineClients() {
    std::vector<ClientUser*> sessions;
    for (IServerObj* obj : m_Sessions.OnlineSnapshot()) {
        sessions.push_back(static_cast<ClientUser*>(obj));
    }
    return sessions;
}

int ClientProcess::GetPoolSize() {
    return m_Sessions.Count();
}

int ClientProcess::GetKickListCount() {
    ZQAutoLock lock(m_KickLock);
    return static_cast<int>(m_KickList.size());
}

void ClientProcess::AddToKickList(ClientUser* session) {
    {
        ZQAutoLock lock(m_KickLock);
        m_KickList.push_back({session, session->GetKickTime(), session->GetResetCount()});
        m_KickCount.store(static_cast<int>(m_KickList.size()), std::memory_order_release);
    }
    // The worker's pause may be longer than the kick delay: it sets its next wake anew.
    WakeWorker();
}

void ClientProcess::ResetAllClients() {
    const int count = m_Sessions.SlotLimit();
    for (int i = 0; i < count; ++i) {
        if (ClientUser* session = GetClientByIndex(i)) session->Close(CloseReason::kRouteReconnect);
    }
}

ClientProcess& GetClientProcess() {
    // Made once and never destroyed: worker threads may still use it while the process ends.
    static ClientProcess* const instance = new ClientProcess();
    return *instance;
}
