// ClientUser's receiving: the stream's headers (StreamHead), the framing object's callbacks,
// deciphering, the chunk batches of route-bound packets and the time-out of incomplete frames.
// The client process's pump thread only.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "client/client_user.h"
#include "client/packet_checks.h"
#include "client/session_owner.h"
#include "diag/client_log_limiter.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/byte_cipher.h"
#include "packet/pack_key_dict.h"

namespace {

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

}  // namespace

void ClientUser::BeginConnection(bool expectProxyHeader) {
    m_Recv.owner.Check();
    m_EndPending.store(true);
    m_Head.Begin(expectProxyHeader);
}

void ClientUser::FailProxyHeader() {
    m_Recv.owner.Check();
    if (const char* what = m_Head.FailProxyHeader()) m_Owner.OnProxyHeaderFailure(this, what);
}

void ClientUser::OnRecvData(const std::uint8_t* bytes, std::size_t length) {
    m_Recv.owner.Check();
    // The PROXY header, first of all.
    std::size_t used = 0;
    switch (m_Head.TakeProxyHeader(bytes, length, &used)) {
        case StreamHead::ProxyStep::kOff:
            break;
        case StreamHead::ProxyStep::kAddressKnown:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
            if (!m_Owner.OnProxyHeader(this)) {
                m_Head.ProxyRefused();
                return;
            }
            bytes += used;
            length -= used;
            if (length == 0) return;
            break;
        case StreamHead::ProxyStep::kHeld:
        case StreamHead::ProxyStep::kDropped:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
            return;
        case StreamHead::ProxyStep::kLocal:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
            m_Owner.OnProxyLocal(this);
            return;
        case StreamHead::ProxyStep::kMalformed:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
            m_Owner.OnProxyHeaderFailure(this, "malformed");
            return;
        case StreamHead::ProxyStep::kOversized:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
            m_Owner.OnProxyHeaderFailure(this, "oversized");
            return;
    }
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

    // The forwarding header comes before anything else of the stream, and only once.
    const bool frameStarted =
        !m_DropPending.load(std::memory_order_acquire) && m_Dispatcher.PendingLength() != 0;
    const bool streamStart =
        m_PackOrder.load(std::memory_order_relaxed) == kFirstPackOrder && !frameStarted;
    std::string header;
    used = 0;
    switch (m_Head.TakeForwardHeader(bytes, length, streamStart, &used, &header)) {
        case StreamHead::ForwardStep::kNone:
            break;
        case StreamHead::ForwardStep::kWaiting:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
            WatchIncomplete(now, false);
            return;
        case StreamHead::ForwardStep::kBroken:
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
            BreakStream();
            Close(CloseReason::kBadProxyHeader,
                  "proxy header without its empty line within 1024 bytes");
            return;
        case StreamHead::ForwardStep::kDone:
            if (AdmitLine(diag::kClientTextBound * 4)) {
                diag::GetLog().logInfo("Recv tgw: %s", diag::ClientText(header).c_str());
            }
            m_RecvCounter.addBytes(static_cast<std::uint32_t>(used));
            m_Recv.incompleteSince = 0;
            bytes += used;
            length -= used;
            if (length == 0) return;
            break;
    }
    const std::uint64_t cutBefore = m_Recv.framesCut;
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
    WatchIncomplete(now, m_Recv.framesCut != cutBefore);
}

bool ClientUser::OnRawData(const std::uint8_t* bytes, std::size_t length) {
    if (m_PackOrder.load(std::memory_order_relaxed) != kFirstPackOrder) return true;
    if (!StreamHead::HasForwardMark(bytes, length)) return true;
    // The one header was taken by OnRecvData; a mark now is a second header or one that
    // does not start the stream.
    BreakStream();
    Close(CloseReason::kBadProxyHeader,
          m_Head.ForwardTaken() ? "second proxy header" : "proxy header inside a frame");
    return false;
}

void ClientUser::WatchIncomplete(std::uint32_t now, bool newFrame) {
    const bool incomplete = m_Head.ForwardCollecting() || m_Dispatcher.PendingLength() != 0;
    if (!incomplete) {
        m_Recv.incompleteSince = 0;
        return;
    }
    if (m_Recv.incompleteSince == 0 || newFrame) {
        m_Recv.incompleteSince = now == 0 ? 1 : now;
        return;
    }
    const std::uint32_t timeout = m_Owner.GetClientTimeoutMs();
    if (timeout == 0 || now - m_Recv.incompleteSince < timeout) return;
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
    m_Recv.incompleteSince = 0;
}

void ClientUser::OnDispatchPack(const std::uint8_t* payload, std::size_t length) {
    m_Recv.owner.Check();
    ++m_Recv.framesCut;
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
    OnGetPack(nullptr, plain.data(), length);
}

void ClientUser::OnGetPack(const tagPackHead*, const std::uint8_t* bytes, std::size_t length) {
    const std::int32_t order = m_PackOrder.load(std::memory_order_relaxed);
    // Every packet after the version record takes its order number, whatever the checks say.
    if (order != kFirstPackOrder) m_PackOrder.store(order + 1, std::memory_order_relaxed);
    const PacketVerdict verdict = RunPacketChecks(*this, {{bytes, length}, order});
    switch (verdict.kind) {
        case PacketVerdict::Kind::kPass:
            QueueForRoute(kPackClientData, {bytes, length}, m_Recv.chunkOpen);
            break;
        case PacketVerdict::Kind::kDrop:
            break;
        case PacketVerdict::Kind::kKick:
            Close(verdict.reason);
            break;
    }
}

int ClientUser::RouteBoundCount() {
    return m_RouteQueue.GetCount() +
           (m_Recv.chunkOpen ? static_cast<int>(ChunkPackets().size()) : 0);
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

ClientUser::ChunkBatch::ChunkBatch(ClientUser& user) : user_(user) {
    user_.m_Recv.chunkOpen = true;
    // One clock read per chunk: its packets' time in the gate starts here.
    user_.m_Recv.chunkStamp = latency::Now();
}

ClientUser::ChunkBatch::~ChunkBatch() {
    user_.m_Recv.chunkOpen = false;
    // While recording is off the chunk's packets are counted with one locked add, not one each.
    user_.m_Recv.chunkRecord.Flush();
    std::vector<MMORPG::MMORPGPacket*>& batch = ChunkPackets();
    if (batch.empty()) return;
    for (MMORPG::MMORPGPacket* packet : batch) packet->SetRelayStamp(user_.m_Recv.chunkStamp);
    // Each hand-off moves the queue's line and the ready list's between the threads once,
    // however many packets the chunk held.
    user_.m_RouteQueue.PushAll(batch.data(), batch.size());
    batch.clear();
    // The list keeps the room of ordinary chunks only.
    if (batch.capacity() > kKeptChunkPackets) std::vector<MMORPG::MMORPGPacket*>().swap(batch);
    user_.m_Owner.NotifyRouteBound(&user_);
}
