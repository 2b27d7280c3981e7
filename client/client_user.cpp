// ClientUser's lifecycle and sending: connect, log-in, Close (the one way a session ends) and
// the kick, the disconnect notice, the session reset, the route-bound queue's hand-off, and the
// send side's grouping and enciphering. The receiving stages are in client_frames.cpp.
#include "client/client_user.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "client/session_owner.h"
#include "diag/client_log_limiter.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "packet/packet_pool.h"

namespace {

bool RawDataThunk(void* context, const std::uint8_t* bytes, std::size_t length) {
    return static_cast<ClientUser*>(context)->OnRawData(bytes, length);
}

void PackThunk(void* context, const std::uint8_t* payload, std::size_t length) {
    static_cast<ClientUser*>(context)->OnDispatchPack(payload, length);
}

void FaultThunk(void* context) {
    static_cast<ClientUser*>(context)->OnStreamFault();
}

// A log line's size beyond its client text: the format and the numbers.
constexpr std::size_t kLineOverhead = 96;

}  // namespace

bool tagCClientPackVersion::ReadData(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSize) return false;
    Command = bytes[0];
    SubCommand = bytes[1];
    Version = static_cast<std::uint32_t>(bytes[2]) | static_cast<std::uint32_t>(bytes[3]) << 8 |
              static_cast<std::uint32_t>(bytes[4]) << 16 |
              static_cast<std::uint32_t>(bytes[5]) << 24;
    return true;
}

ClientUser::ClientUser(INetService* service, std::int32_t poolIndex, ISessionOwner& owner)
    : IServerObj(service, poolIndex),
      m_Owner(owner),
      m_LogBudget(diag::ClientLogLimiter::NewConnectionBudget()) {
    m_Recorder = kRecorderId;
    m_Dispatcher.SetFilterCallback(&RawDataThunk, this);
    m_Dispatcher.SetPackCallback(&PackThunk, this);
    m_Dispatcher.SetFatalCallback(&FaultThunk, this);
    m_Dispatcher.SetUseCrc(false);
    ResetObj();
}

ClientUser::~ClientUser() = default;

bool ClientUser::AdmitLine(std::size_t bytes) {
    return diag::ClientLogLimiter::instance().admit(&m_LogBudget, bytes + kLineOverhead);
}

bool ClientUser::AdmitTrace(std::size_t bytes) {
    return diag::ClientLogLimiter::instance().admitConnection(m_LogBudget, bytes + kLineOverhead);
}

std::string ClientUser::GetIP() {
    std::string own = IServerObj::GetIP();
    if (own.empty()) return own;
    std::string relayed = m_Head.RelayedAddress();
    return relayed.empty() ? own : relayed;
}

void ClientUser::PushRoutePack(MMORPG::MMORPGPacket* packet) {
    m_RouteQueue.Push(packet);
    m_Owner.NotifyRouteBound(this);
}

int ClientUser::PushSendPack(MMORPG::MMORPGPacket* packet) {
    m_ClientBound.store(1, std::memory_order_relaxed);
    packet->SetSessionID(GetSessionID());
    packet->SetBodyOnly(true);
    return IServerObj::PushSendPack(packet);
}

bool ClientUser::SendToClient(std::span<const std::uint8_t> body) {
    if (body.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    MMORPG::MMORPGPacket* packet = AllocPacket();
    if (packet == nullptr) return false;
    packet->ReadData(body);
    PushSendPack(packet);
    // Called from the route link's thread: the client process's worker sends it.
    m_Owner.WakeWorker();
    return true;
}

bool ClientUser::Kick(std::span<const std::uint8_t> reason) {
    return End(CloseReason::kKickedByRoute, reason, nullptr);
}

void ClientUser::KickWithReason(std::uint8_t reason) {
    Close(reason == 102   ? CloseReason::kWrongVersion
          : reason == 108 ? CloseReason::kTooLong
                          : CloseReason::kPile);
}

bool ClientUser::Close(CloseReason reason, const char* detail) {
    return End(reason, {}, detail);
}

bool ClientUser::MarkKicked() {
    std::uint32_t now = m_Owner.Now();
    if (now == 0) now = 1;  // 0 means "not kicked"
    std::uint32_t notKicked = 0;
    return m_KickTime.compare_exchange_strong(notKicked, now);
}

void ClientUser::NoteEnd(CloseReason reason, const char* detail) {
    if (!m_EndPending.exchange(false)) return;
    CloseCounters::instance().count(reason);
    if (KickCodeOf(reason) != 0 || reason == CloseReason::kKickedByRoute) {
        if (AdmitTrace(0)) {
            diag::Log4Kest::instance().warn(
                GetSessionID(), 0,
                "ClientUser::Kick, sessionID = 0x%x, poolIndex = %d, indexInGameServer = %d",
                GetSessionID(), m_Index, GetPlayerIndexInGameServer());
        }
        return;
    }
    if (detail == nullptr || !AdmitLine(64)) return;
    // Only the gate's own closes for a broken stream carry a detail.
    diag::GetLog().warn("ClientUser protocol error: %s, sessionID = 0x%x, poolIndex = %d, IP = %s",
                        detail, GetSessionID(), m_Index, diag::ClientText(GetIP(), 64).c_str());
}

bool ClientUser::End(CloseReason reason, std::span<const std::uint8_t> kickPacket,
                     const char* detail) {
    const std::uint8_t code = KickCodeOf(reason);
    if (code != 0 || reason == CloseReason::kKickedByRoute) {
        // One kick per connection: the first reason is the one the client gets, and the
        // session is closed 500 ms after it whatever the client sends meanwhile. The route
        // link's thread and the client process's thread may kick at the same moment: the
        // exchange decides.
        if (!MarkKicked()) return false;
        NoteEnd(reason, detail);
        const std::array<std::uint8_t, 3> own = {1, 4, code};
        SendToClient(code != 0 ? std::span<const std::uint8_t>(own) : kickPacket);
        m_Owner.AddToKickList(this);
        return true;
    }
    switch (reason) {
        case CloseReason::kKickedByConsole:
        case CloseReason::kConsoleKickAll:
        case CloseReason::kProxyLocal:
        case CloseReason::kRefused:
            NoteEnd(reason, detail);
            CloseClient();
            return true;
        case CloseReason::kSendFailure:
        case CloseReason::kRouteReconnect:
            NoteEnd(reason, detail);
            ResetObj();
            return true;
        case CloseReason::kRouteLinkLost:
            NoteEnd(reason, detail);
            SendDisconnectNotice();
            ResetObj();
            return true;
        case CloseReason::kPeerClosed:
        case CloseReason::kClosedByService:
            NoteEnd(reason, detail);
            SendDisconnectNotice();
            return true;
        default:
            // A broken stream (bad frame, bad proxy header, stale frame, and any other reason
            // of the gate's own): one close at once, whatever else it breaks meanwhile.
            if (!MarkKicked()) return false;
            NoteEnd(reason, detail);
            CloseClient();
            return true;
    }
}

void ClientUser::Connect() {
    m_Recv.owner.Check();
    ZQAutoLock lock(m_SessionLock);
    ResetLocked();
    m_RouteQueue.Clear();
    // A new client: its own receiving state and a full log budget.
    m_Head.ResetForward();
    m_Recv.incompleteSince = 0;
    diag::ClientLogLimiter::instance().resetBudget(m_LogBudget);
    m_Owner.RegisterClient(this);
    SetState(SessionState::kConnected);

    std::array<std::uint8_t, kConnectNoticeSize> notice{};
    const auto index = static_cast<std::uint32_t>(m_Index);
    notice[1] = static_cast<std::uint8_t>(index);
    notice[2] = static_cast<std::uint8_t>(index >> 8);
    notice[3] = static_cast<std::uint8_t>(index >> 16);
    notice[4] = static_cast<std::uint8_t>(index >> 24);
    // The client's address (a relayed client's own): dotted IPv4, or IPv6 in its shortest text
    // form, cut after the field's 16 characters when longer.
    const std::string ip = GetIP();
    std::memcpy(notice.data() + 5, ip.data(), std::min<std::size_t>(ip.size(), 16));
    QueueForRoute(kPackConnect, notice);
}

bool ClientUser::ApplyLogin(std::uint32_t sessionId, std::int32_t playerIndex) {
    ZQAutoLock lock(m_SessionLock);
    const SessionState state = State();
    if (state != SessionState::kConnected && state != SessionState::kLoggedIn) return false;
    SetSessionID(sessionId);
    SetPlayerIndexInGameServer(playerIndex);
    SetState(SessionState::kLoggedIn);
    return true;
}

void ClientUser::SendDisconnectNotice() {
    const std::uint32_t sessionId = GetSessionID();
    if (sessionId == 0) {
        ResetObj();
        return;
    }
    // One notice per session: the route link resets the session once it is written.
    if (m_NoticePending.exchange(1) != 0) return;
    diag::Log4Kest::instance().warn(
        sessionId, 0, "m_SessionID = 0x%x GameServerIndex = %d index = %d SocketID = %d Disconnect",
        sessionId, GetPlayerIndexInGameServer(), m_Index, GetSocket());
    QueueForRoute(kPackDisconnect, {});
}

int ClientUser::SendAll() {
    m_LastSendBytes = 0;
    if (!m_Send.Due(m_Owner.Now(), m_Owner.GetMinSendInterval(), GetSendCount(),
                    m_Owner.GetMaxPackToSend())) {
        return 1;
    }
    m_Send.BeginWrites();
    return IServerObj::SendAll();
}

std::uint32_t ClientUser::SendWaitMs(std::uint32_t now) {
    return m_Send.WaitMs(now, m_Owner.GetMinSendInterval(), GetSendCount(),
                         m_Owner.GetMaxPackToSend());
}

void ClientUser::OnSendData(MMORPG::MMORPGPacket* packet, std::uint8_t* framed,
                            std::size_t length) {
    m_Send.NoteWritten(*packet);
    SendSide::Encipher(*packet, framed, length);
}

void ClientUser::OnSendFailure() {
    Close(CloseReason::kSendFailure);
}

void ClientUser::ResetObj() {
    ZQAutoLock lock(m_SessionLock);
    ResetLocked();
}

void ClientUser::ResetLocked() {
    if (State() != SessionState::kFree) {
        m_Owner.ClientDisconnect(this);
        CloseClient();
        SetState(SessionState::kFree);
    }
    IServerObj::ResetObj();
    m_KickTime.store(0, std::memory_order_relaxed);
    m_RouteTripStart.store(latency::kNoStamp, std::memory_order_relaxed);
    SetSessionID(0);
    m_PackOrder.store(kFirstPackOrder, std::memory_order_relaxed);
    m_ClientBound.store(0, std::memory_order_relaxed);
    SetPlayerIndexInGameServer(-1);
    SetRecordFlag(false);
    m_NoticePending.store(0);
    m_ResetCount.fetch_add(1);
}
