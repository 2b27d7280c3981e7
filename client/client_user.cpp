// ClientUser: the two receiving stages with their checks, the route-bound queue, connect and
// disconnect notices, kicks, send grouping, enciphering and the session reset.
#include "client/client_user.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "client/packet_filter.h"
#include "client/proxy_header.h"
#include "client/session_owner.h"
#include "diag/client_log_limiter.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/byte_cipher.h"
#include "packet/pack_key_dict.h"
#include "packet/packet_pool.h"

namespace {

constexpr std::string_view kProxyHeaderMark = "tgw_l7_forward";
// The recorder of the one client the operator follows.
constexpr int kChosenClientRecorder = 0;

bool RawDataThunk(void* context, const std::uint8_t* bytes, std::size_t length) {
    return static_cast<ClientUser*>(context)->OnRawData(bytes, length);
}

void PackThunk(void* context, const std::uint8_t* payload, std::size_t length) {
    static_cast<ClientUser*>(context)->OnDispatchPack(payload, length);
}

void FaultThunk(void* context) {
    static_cast<ClientUser*>(context)->OnStreamFault();
}

bool HasProxyMark(const std::uint8_t* bytes, std::size_t length) {
    const std::string_view chunk(reinterpret_cast<const char*>(bytes), length);
    return chunk.find(kProxyHeaderMark) != std::string_view::npos;
}

// The end of the header's empty line ("\r\n\r\n" or "\n\n") in text, npos when none yet.
std::size_t HeaderEnd(std::string_view text) {
    const std::size_t crlf = text.find("\r\n\r\n");
    const std::size_t lf = text.find("\n\n");
    const std::size_t a = crlf == std::string_view::npos ? crlf : crlf + 4;
    const std::size_t b = lf == std::string_view::npos ? lf : lf + 2;
    return std::min(a, b);
}

constexpr std::size_t kKeptPlainCapacity = 16 * 1024;
constexpr std::size_t kKeptChunkPackets = 1024;

// The receiving thread's deciphering area, one for all of its sessions: a packet is deciphered
// into bytes that are still in the core's cache, where an area per session would be cold for
// each packet of a busy gate.
std::vector<std::uint8_t>& PlainArea() {
    thread_local std::vector<std::uint8_t> area;
    return area;
}

// The receiving thread's route-bound packets of the chunk being cut (see ChunkBatch): one list
// for all of its sessions, since a thread cuts one chunk at a time.
std::vector<MMORPG::MMORPGPacket*>& ChunkPackets() {
    thread_local std::vector<MMORPG::MMORPGPacket*> packets;
    return packets;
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

bool ClientUser::OnRawData(const std::uint8_t* bytes, std::size_t length) {
    if (m_PackOrder.load(std::memory_order_relaxed) != kFirstPackOrder) return true;
    if (!HasProxyMark(bytes, length)) return true;
    // The one header was taken by OnRecvData; a mark now is a second header or one that
    // does not start the stream.
    BreakStream();
    Close(CloseReason::kBadProxyHeader, m_ForwardState == ForwardHeader::kTaken
                                            ? "second proxy header"
                                            : "proxy header inside a frame");
    return false;
}

ClientUser::HeaderStep ClientUser::TakeForwardHeader(const std::uint8_t* bytes, std::size_t length,
                                                     std::size_t* used) {
    const std::size_t before = m_ForwardHeader.size();
    const std::size_t room = kMaxForwardHeader - before;
    m_ForwardHeader.append(reinterpret_cast<const char*>(bytes), std::min(length, room));
    // The empty line may straddle two chunks: the whole header (at most 1 KB) is searched.
    const std::size_t end = HeaderEnd(m_ForwardHeader);
    if (end == std::string::npos) {
        if (m_ForwardHeader.size() >= kMaxForwardHeader) return HeaderStep::kBroken;
        m_ForwardState = ForwardHeader::kCollecting;
        return HeaderStep::kWaiting;
    }
    *used = end - before;
    m_ForwardHeader.resize(end);
    if (AdmitLine(diag::kClientTextBound * 4)) {
        diag::GetLog().logInfo("Recv tgw: %s", diag::ClientText(m_ForwardHeader).c_str());
    }
    m_ForwardState = ForwardHeader::kTaken;
    std::string().swap(m_ForwardHeader);
    return HeaderStep::kDone;
}

void ClientUser::BeginConnection(bool expectProxyHeader) {
    m_EndPending.store(true);
    {
        std::lock_guard<std::mutex> guard(m_AddressLock);
        m_RelayedIP.clear();
    }
    m_ProxyBytes.clear();
    m_ProxyStage.store(expectProxyHeader ? kProxyAwaited : kProxyOff);
}

std::string ClientUser::GetIP() {
    std::string own = IServerObj::GetIP();
    if (own.empty()) return own;
    std::lock_guard<std::mutex> guard(m_AddressLock);
    return m_RelayedIP.empty() ? own : m_RelayedIP;
}

void ClientUser::FailProxyHeader() {
    std::uint8_t awaited = kProxyAwaited;
    if (!m_ProxyStage.compare_exchange_strong(awaited, kProxyFailed)) return;
    m_Owner.OnProxyHeaderFailure(this, m_ProxyBytes.empty() ? "missing" : "incomplete");
    m_ProxyBytes.clear();
}

bool ClientUser::ReceiveProxyHeader(const std::uint8_t*& bytes, std::size_t& length) {
    const std::uint8_t stage = m_ProxyStage.load();
    if (stage == kProxyOff) return true;
    if (stage == kProxyFailed) {
        m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
        return false;
    }
    // Only what a header can hold is kept: a longer stream is judged on its first bytes.
    const std::size_t kept = m_ProxyBytes.size();
    const std::size_t take = std::min(length, ProxyHeader::kMaxLength - kept);
    m_ProxyBytes.insert(m_ProxyBytes.end(), bytes, bytes + take);

    ProxyHeader header;
    const ProxyHeader::Status status = header.Parse(m_ProxyBytes);
    if (status != ProxyHeader::Status::kComplete) {
        m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
    }
    if (status == ProxyHeader::Status::kNeedMore) return false;
    if (status != ProxyHeader::Status::kComplete) {
        m_ProxyStage.store(kProxyFailed);
        m_Owner.OnProxyHeaderFailure(
            this, status == ProxyHeader::Status::kOversized ? "oversized" : "malformed");
        m_ProxyBytes.clear();
        return false;
    }
    // The client's own bytes start after the header, within this chunk.
    const std::size_t used = header.Length() - kept;
    m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
    m_ProxyBytes.clear();
    if (header.GetCommand() == ProxyHeader::Command::kLocal) {
        m_ProxyStage.store(kProxyFailed);  // nothing of it is a client's
        m_Owner.OnProxyLocal(this);
        return false;
    }
    if (header.HasAddress()) {
        std::lock_guard<std::mutex> guard(m_AddressLock);
        m_RelayedIP = header.SourceText();
    }
    m_ProxyStage.store(kProxyOff);
    if (!m_Owner.OnProxyHeader(this)) {
        m_ProxyStage.store(kProxyFailed);
        return false;
    }
    bytes += used;
    length -= used;
    return length > 0;
}

void ClientUser::OnRecvData(const std::uint8_t* bytes, std::size_t length) {
    if (!ReceiveProxyHeader(bytes, length)) return;
    // A kicked client's further bytes are counted and dropped until its connection is closed.
    if (GetKickTime() != 0) {
        m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
        return;
    }
    const std::uint32_t now = m_Owner.Now();
    // A frame announcing more than the largest acceptable packet breaks the stream at its head.
    m_Dispatcher.SetMaxFrameLength(
        static_cast<std::uint64_t>(std::max(m_Owner.GetMaxClientPackLen(), 1)) +
        static_cast<std::uint64_t>(m_Dispatcher.GetPackHeadLen()));

    // The proxy header comes before anything else of the stream, and only once.
    const bool frameStarted =
        !m_DropPending.load(std::memory_order_acquire) && m_Dispatcher.PendingLength() != 0;
    if (m_PackOrder.load(std::memory_order_relaxed) == kFirstPackOrder && !frameStarted &&
        (m_ForwardState == ForwardHeader::kCollecting ||
         (m_ForwardState == ForwardHeader::kNone && HasProxyMark(bytes, length)))) {
        std::size_t used = 0;
        switch (TakeForwardHeader(bytes, length, &used)) {
            case HeaderStep::kWaiting:
                m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
                WatchIncomplete(now, false);
                return;
            case HeaderStep::kBroken:
                m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
                std::string().swap(m_ForwardHeader);
                BreakStream();
                Close(CloseReason::kBadProxyHeader,
                      "proxy header without its empty line within 1024 bytes");
                return;
            case HeaderStep::kDone:
                m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
                m_IncompleteSince = 0;
                bytes += used;
                length -= used;
                if (length == 0) return;
                break;
        }
    }
    const std::uint64_t cutBefore = m_FramesCut;
    {
        // The packets of one chunk go to the route link as one hand-off.
        ChunkBatch batch(*this);
        IServerObj::OnRecvData(bytes, length);
    }
    // The deciphering area keeps the room of ordinary packets only.
    std::vector<std::uint8_t>& plainArea = PlainArea();
    if (plainArea.capacity() > kKeptPlainCapacity) {
        std::vector<std::uint8_t>().swap(plainArea);
        plainArea.reserve(4096);
    }
    if (GetKickTime() != 0) return;
    WatchIncomplete(now, m_FramesCut != cutBefore);
}

void ClientUser::WatchIncomplete(std::uint32_t now, bool newFrame) {
    const bool incomplete =
        m_ForwardState == ForwardHeader::kCollecting || m_Dispatcher.PendingLength() != 0;
    if (!incomplete) {
        m_IncompleteSince = 0;
        return;
    }
    if (m_IncompleteSince == 0 || newFrame) {
        m_IncompleteSince = now == 0 ? 1 : now;
        return;
    }
    const std::uint32_t timeout = m_Owner.GetClientTimeoutMs();
    if (timeout == 0 || now - m_IncompleteSince < timeout) return;
    BreakStream();
    Close(CloseReason::kStaleFrame, "frame incomplete beyond the time-out");
}

void ClientUser::OnStreamFault() {
    if (m_Dispatcher.LastFault() == KsPackageDispatcher::Fault::kTooLong) {
        const std::uint64_t payload = m_Dispatcher.LastFaultLength() -
                                      static_cast<std::uint64_t>(m_Dispatcher.GetPackHeadLen());
        if (GetKickTime() == 0 && AdmitLine(0)) {
            diag::GetLog().debug("disExceedMaxClientPackLen len = %llu > %d",
                                 static_cast<unsigned long long>(payload),
                                 m_Owner.GetMaxClientPackLen());
        }
        // Nothing more of this stream is cut; the kick list closes the connection after the
        // kick delay, and until then the client's bytes are read and dropped, so that the
        // close is an orderly one that lets the client read its reason.
        BreakStream();
        Close(CloseReason::kTooLong);
    } else {
        BreakStream();
        Close(CloseReason::kBadFrame, "bad frame tag");
    }
}

void ClientUser::BreakStream() {
    // What is left of the stream is never cut: it belongs to the broken one.
    m_Dispatcher.ResetDispatch();
    m_IncompleteSince = 0;
}

void ClientUser::OnDispatchPack(const std::uint8_t* payload, std::size_t length) {
    ++m_FramesCut;
    // The rest of a chunk that got its client kicked is dropped: one kick, not one per packet.
    if (GetKickTime() != 0) return;
    const std::int32_t order = m_PackOrder.load(std::memory_order_relaxed);
    const std::uint32_t key32 =
        GetPackKeyDictFetcher().FetchKey(order, m_Owner.GetEffectiveAppVersion());
    const std::array<std::uint8_t, 4> key = {
        static_cast<std::uint8_t>(key32), static_cast<std::uint8_t>(key32 >> 8),
        static_cast<std::uint8_t>(key32 >> 16), static_cast<std::uint8_t>(key32 >> 24)};
    // Deciphered on the way out of the frame: the area only grows, its first `length` bytes
    // are this packet.
    std::vector<std::uint8_t>& plainArea = PlainArea();
    if (plainArea.size() < length) plainArea.resize(length);
    DecodeBufferTo(plainArea.data(), payload, length, key.data(), key.size());
    const std::span<const std::uint8_t> plain(plainArea.data(), length);

    if (m_Owner.GetLogDecodedPack() && AdmitTrace(length * 3)) {
        diag::Log4Kest::instance().trace(GetSessionID(), 0, "%s", diag::ClientHex(plain).c_str());
    }

    if (order == kFirstPackOrder) {
        // The version record; a packet too short to hold one is a wrong version record.
        tagCClientPackVersion version;
        if (!version.ReadData(plain)) {
            if (AdmitLine(0)) {
                diag::GetLog().warn("Invalid version no. cmd = 0x%x, subcmd = 0x%x",
                                    length > 0 ? plain[0] : 0u, length > 1 ? plain[1] : 0u);
            }
            Close(CloseReason::kWrongVersion);
        } else if (version.Command != tagCClientPackVersion::kCommand ||
                   version.SubCommand != tagCClientPackVersion::kSubCommand) {
            if (AdmitLine(0)) {
                diag::GetLog().warn("Invalid version no. cmd = 0x%x, subcmd = 0x%x",
                                    static_cast<unsigned>(version.Command),
                                    static_cast<unsigned>(version.SubCommand));
            }
            Close(CloseReason::kWrongVersion);
        } else if (version.Version != tagCClientPackVersion::kVersion) {
            if (AdmitLine(0)) {
                diag::GetLog().warn("Pack Version conflict!xClientPackVersion.Version = %u",
                                    version.Version);
            }
            Close(CloseReason::kWrongVersion);
        } else {
            m_PackOrder.store(order + 1, std::memory_order_relaxed);
        }
        return;
    }

    m_PackOrder.store(order + 1, std::memory_order_relaxed);
    if (!m_Owner.GetPacketFilter().allows(plain)) return;
    if (PackRecorder* recorder = Recorder()) {
        if (m_ChunkOpen) {
            m_ChunkRecord.Record(recorder->recv(), plain, GetSessionID(), order);
        } else {
            recorder->recv().record(plain, GetSessionID(), order);
        }
    }
    m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
    OnGetPack(nullptr, plain.data(), length);
}

void ClientUser::OnGetPack(const tagPackHead*, const std::uint8_t* bytes, std::size_t length) {
    const std::uint32_t sessionId = GetSessionID();
    const std::span<const std::uint8_t> packet(bytes, length);
    if (sessionId == 0) {
        if (AdmitTrace(std::min(length, diag::kClientTextBound) * 3)) {
            diag::Log4Kest::instance().warn(
                0, 0, "ClientUser::OnGetPack PoolIndex:%d refuse indirect PackData:%s", m_Index,
                diag::ClientHex(packet).c_str());
        }
        return;
    }
    if (GetRecordFlag()) {
        if (PackRecorder* chosen = GetPackRecorderManager().recorderFor(kChosenClientRecorder)) {
            chosen->recv().record(packet, sessionId, GetPackOrder());
        }
    }
    const std::int32_t maxLength = m_Owner.GetMaxClientPackLen();
    if (length > static_cast<std::size_t>(std::max(maxLength, 0))) {
        Close(CloseReason::kTooLong);
        if (AdmitLine(0)) {
            diag::GetLog().debug("disExceedMaxClientPackLen len = %d > %d",
                                 static_cast<int>(length), maxLength);
        }
        return;
    }
    const int pile =
        m_RouteQueue.GetCount() + (m_ChunkOpen ? static_cast<int>(ChunkPackets().size()) : 0);
    const std::int32_t maxPile = m_Owner.GetMaxClientPackPile();
    if (pile >= maxPile) {
        Close(CloseReason::kPile);
        if (AdmitLine(0)) {
            diag::GetLog().debug("disExceedMaxClientPackPile Count = %d >= %d", pile, maxPile);
        }
        return;
    }
    QueueForRoute(kPackClientData, packet, m_ChunkOpen);
}

void ClientUser::QueueForRoute(std::uint8_t packType, std::span<const std::uint8_t> body,
                               bool batched) {
    MMORPG::MMORPGPacket* packet = AllocPacket();
    if (packet == nullptr) return;
    packet->SetSrcServerType(stVevIdor);
    packet->SetDestServerType(stGameServer);
    packet->SetPackType(packType);
    packet->SetPoolIndex(static_cast<std::uint16_t>(GetPlayerIndexInGameServer()));
    packet->SetSessionID(GetSessionID());
    packet->ReadData(body);
    if (packType == kPackDisconnect) packet->SetLastPack(true);
    if (batched) {
        ChunkPackets().push_back(packet);
        return;
    }
    PushRoutePack(packet);
}

void ClientUser::PushRoutePack(MMORPG::MMORPGPacket* packet) {
    m_RouteQueue.Push(packet);
    m_Owner.NotifyRouteBound(this);
}

ClientUser::ChunkBatch::ChunkBatch(ClientUser& user) : user_(user) {
    user_.m_ChunkOpen = true;
}

ClientUser::ChunkBatch::~ChunkBatch() {
    user_.m_ChunkOpen = false;
    // While recording is off the chunk's packets are counted with one locked add, not one each.
    user_.m_ChunkRecord.Flush();
    std::vector<MMORPG::MMORPGPacket*>& batch = ChunkPackets();
    if (batch.empty()) return;
    // Each hand-off moves the queue's line and the ready list's between the threads once,
    // however many packets the chunk held.
    user_.m_RouteQueue.PushAll(batch.data(), batch.size());
    batch.clear();
    // The list keeps the room of ordinary chunks only.
    if (batch.capacity() > kKeptChunkPackets) std::vector<MMORPG::MMORPGPacket*>().swap(batch);
    user_.m_Owner.NotifyRouteBound(&user_);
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
    const std::string_view name = CloseReasonName(reason);
    diag::GetLog().warn("ClientUser closed (%.*s: %s), sessionID = 0x%x, poolIndex = %d, IP = %s",
                        static_cast<int>(name.size()), name.data(), detail, GetSessionID(), m_Index,
                        diag::ClientText(GetIP(), 64).c_str());
}

bool ClientUser::End(CloseReason reason, std::span<const std::uint8_t> kickPacket,
                     const char* detail) {
    const std::uint8_t code = KickCodeOf(reason);
    switch (reason) {
        case CloseReason::kWrongVersion:
        case CloseReason::kTooLong:
        case CloseReason::kPile:
        case CloseReason::kKickedByRoute: {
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
        case CloseReason::kBadFrame:
        case CloseReason::kBadProxyHeader:
        case CloseReason::kStaleFrame:
            // A broken stream: one close, whatever else it breaks before the close is done.
            if (!MarkKicked()) return false;
            NoteEnd(reason, detail);
            CloseClient();
            return true;
        case CloseReason::kKickedByConsole:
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
            NoteEnd(reason, detail);
            SendDisconnectNotice();
            return true;
    }
    return false;
}

void ClientUser::Connect() {
    ZQAutoLock lock(m_SessionLock);
    ResetLocked();
    m_RouteQueue.Clear();
    // A new client: its own receiving state and a full log budget.
    m_ForwardState = ForwardHeader::kNone;
    std::string().swap(m_ForwardHeader);
    m_IncompleteSince = 0;
    diag::ClientLogLimiter::instance().resetBudget(m_LogBudget);
    m_Owner.RegisterClient(this);
    SetState(2);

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
    const std::int32_t state = GetState();
    if (state != 2 && state != 3) return false;
    SetSessionID(sessionId);
    SetPlayerIndexInGameServer(playerIndex);
    SetState(3);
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
    const std::uint32_t now = m_Owner.Now();
    if (now - m_LastFlushTime < m_Owner.GetMinSendInterval() &&
        GetSendCount() < m_Owner.GetMaxPackToSend()) {
        return 1;
    }
    m_LastFlushTime = now;
    return IServerObj::SendAll();
}

std::uint32_t ClientUser::SendWaitMs(std::uint32_t now) {
    const std::uint32_t interval = m_Owner.GetMinSendInterval();
    const std::uint32_t elapsed = now - m_LastFlushTime;
    if (elapsed >= interval || GetSendCount() >= m_Owner.GetMaxPackToSend()) return 0;
    return interval - elapsed;
}

void ClientUser::OnSendData(MMORPG::MMORPGPacket* packet, std::uint8_t* framed,
                            std::size_t length) {
    const auto head = static_cast<std::size_t>(packet->FrameHeadLength());
    if (length < head) return;
    EncodeOutbound(framed + head, length - head);
}

void ClientUser::OnSendFailure() {
    Close(CloseReason::kSendFailure);
}

void ClientUser::ResetObj() {
    ZQAutoLock lock(m_SessionLock);
    ResetLocked();
}

void ClientUser::ResetLocked() {
    if (GetState() != 0) {
        m_Owner.ClientDisconnect(this);
        CloseClient();
        SetState(0);
    }
    IServerObj::ResetObj();
    m_KickTime.store(0, std::memory_order_relaxed);
    SetSessionID(0);
    m_PackOrder.store(kFirstPackOrder, std::memory_order_relaxed);
    m_ClientBound.store(0, std::memory_order_relaxed);
    SetPlayerIndexInGameServer(-1);
    SetRecordFlag(false);
    m_NoticePending.store(0);
    m_ResetCount.fetch_add(1);
}
