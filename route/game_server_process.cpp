// The route server link: receive step, send step, the handling of the route server's packets
// and the gate records.
#include "route/game_server_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/date_time.h"
#include "client/client_process.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "diag/recorder/batched_record.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/fetch_ahead.h"
#include "packet/net_stream.h"
#include "packet/packet_pool.h"
#include "route/route_records.h"
#include "server/net_error_text.h"
#include "server/net_module_loader.h"
#include "server/ready_list.h"
#include "thread/thread_manager.h"

namespace {

constexpr const char* kPosPath = "GameServerProcess";
constexpr int kLineRecvError = 513;
constexpr int kLineOwnRecordError = 183;
constexpr int kLineClientPackError = 452;
constexpr int kLineFlushError = 473;

// Gives a packet taken from a queue back to the pool when it goes out of scope.
struct PoolReturn {
    void operator()(MMORPG::MMORPGPacket* packet) const { FreePacket(packet); }
};

std::string Pos(int line) {
    return diag::SourcePos(kPosPath, line);
}

// The reason of the last failed write of a send stream on this thread (the stream keeps it;
// errno may since have been changed by other calls).
std::string LastSendError() {
    return server::NetErrorText(GetLastNetError());
}

}  // namespace

GameServerProcess::GameServerProcess()
    : GameServerProcess(GetClientProcess(), server::NetModules::NewBlockSocket(),
                        &server::NetModules::FreeBlockSocket, server::GetGateRunState()) {
    // The client process admits connections only while this link is up.
    GetClientProcess().SetRouteLinkQuery(
        [] { return server::GetGateRunState().IsRouteConnected(); });
}

GameServerProcess::GameServerProcess(IRouteSessions& clients, IBlockSocket* socket,
                                     SocketDeleter freeSocket, server::GateRunState& runState)
    : m_Clients(clients),
      m_RunState(runState),
      m_Socket(socket),
      m_FreeSocket(freeSocket),
      m_RecvBuffer(kDefaultRecvBufferLen) {
    m_Socket->SetOption(0);
    m_Dispatcher.SetPackCallback(&GameServerProcess::OnDispatch, this);
}

GameServerProcess::~GameServerProcess() {
    for (MMORPG::MMORPGPacket* packet : m_ToClients) FreePacket(packet);
    if (m_FreeSocket != nullptr) m_FreeSocket(m_Socket);
}

void GameServerProcess::InitThreads() {
    ThreadManager::instance().addThread("RcvFromGameServer", &GameServerProcess::RecvThread, this);
    m_Sender = ThreadManager::instance()
                   .addThread("SendToGameServer", &GameServerProcess::SendThread, this)
                   .wakeSignal();
    // Packets queued for the route server end the send thread's pause at once.
    m_Clients.SetRouteBoundNotify(
        [](void* self) { static_cast<GameServerProcess*>(self)->WakeSender(); }, this);
}

void GameServerProcess::WakeSender() {
    if (m_Sender) m_Sender->wake();
}

int GameServerProcess::RecvThread(void* self, int) {
    return static_cast<GameServerProcess*>(self)->RecvStep();
}

int GameServerProcess::SendThread(void* self, int) {
    return static_cast<GameServerProcess*>(self)->SendStep();
}

void GameServerProcess::OnDispatch(void* self, const std::uint8_t* payload, std::size_t length) {
    static_cast<GameServerProcess*>(self)->GetPackFromGameServer(payload, length);
}

void GameServerProcess::ResetCounters() {
    m_SendCounter.reset();
    m_RecvCounter.reset();
}

void GameServerProcess::PrepareConnect() {
    m_Dropped.store(0);
    // The receive thread may still be cutting the old link's last chunk: it drops the pending
    // bytes itself before its next receive, which is on the new link.
    m_DropPending.store(true);
}

void GameServerProcess::SetRecvBufferLen(std::int32_t n) {
    // Applied by the receive thread itself: it may be blocked in Recv on the current buffer.
    m_RecvBufferWanted.store(n < 1 ? 1 : n);
}

PackRecorder* GameServerProcess::RecorderFor(int id, std::atomic<PackRecorder*>& cache) {
    PackRecorder* recorder = cache.load(std::memory_order_acquire);
    if (recorder == nullptr) {
        // Recorders are created at the first Start and never removed.
        recorder = GetPackRecorderManager().recorderFor(id);
        if (recorder != nullptr) cache.store(recorder, std::memory_order_release);
    }
    return recorder;
}

// --- receiving ---

int GameServerProcess::RecvStep() {
    if (m_DropPending.exchange(false)) m_Dispatcher.ResetDispatch();
    std::int32_t wanted = m_RecvBufferWanted.load();
    if (static_cast<std::size_t>(wanted) != m_RecvBuffer.size()) m_RecvBuffer.resize(wanted);

    // The reason of this failure, not of an earlier one: errno is read right after the call,
    // and only when the call was made on a connected socket.
    const bool wasConnected = m_Socket->IsConnected();
    errno = 0;
    int n = m_Socket->Recv(m_RecvBuffer.data(), static_cast<int>(m_RecvBuffer.size()));
    const int error = errno;
    if (n > 0) {
        m_RecvDownSaid = false;
        m_RecvCounter.addBytes(static_cast<std::uint32_t>(n));
        // One clock read per chunk: its client-bound packets carry it to the client's send
        // pass, and it ends the round trips of the sessions they are for.
        m_RecvStamp = latency::Now();
        m_TripShard = &latency::RelayHistogram(latency::RelayLatency::kRouteTrip).local();
        m_Dispatcher.DispatchData(m_RecvBuffer.data(), static_cast<std::size_t>(n));
        // The chunk's client-bound packets go over to the client worker together, and its
        // packets are counted together.
        m_Clients.HandToClients(m_ToClients);
        m_RouteRecvRecord.Flush();
        return 0;
    }
    std::string reason;
    if (n == 0) {
        reason = "closed by the route server";  // an orderly close: errno says nothing then
    } else if (!wasConnected) {
        reason = "not connected";
    } else {
        reason = error != 0 ? std::strerror(error) : "receive failed";
    }
    // While the link stays down the receive thread comes back here every pause: one line.
    if (wasConnected || !m_RecvDownSaid) {
        std::string pos = Pos(kLineRecvError);
        diag::Log4Kest::instance().warn(0, 0, "%s, Socket Error : %s", pos.c_str(), reason.c_str());
    }
    m_RecvDownSaid = !wasConnected;
    m_RunState.SetRouteConnected(false);
    m_Dispatcher.ResetDispatch();
    return kRecvFailPauseMs;
}

void GameServerProcess::GetPackFromGameServer(const std::uint8_t* payload, std::size_t length) {
    std::span<const std::uint8_t> bytes(payload, length);
    if (length < tagPackHead::kSize) {
        std::string dump = diag::ClientHex(bytes);
        diag::Log4Kest::instance().warn(
            0, 0, "GameServerProcess::GetPackFromGameServer从GameServer出接受的封包不对 : %s",
            dump.c_str());
        return;
    }
    tagPackHead head;
    head.ReadData(bytes, 0);
    std::span<const std::uint8_t> body = bytes.subspan(tagPackHead::kSize);
    m_PacketsIn.store(m_PacketsIn.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (PackRecorder* recorder = RecorderFor(kRouteRecorderId, m_RouteRecorder)) {
        m_RouteRecvRecord.Record(recorder->recv(), bytes, head.SessionID, 0);
    }

    if (head.PackType == route::kPackIgnored) return;

    if (head.PackType == route::kPackDisconnect || head.PackType == route::kPackKickOut) {
        diag::GetLog().logInfo(
            "GameServerProcess::GetPackFromGameServer atKickOutPlayer PoolIndex:%d",
            static_cast<int>(head.PoolIndex));
        ClientUser* session = m_Clients.GetClientByIndex(head.PoolIndex);
        if (session == nullptr) {
            diag::GetLog().logWarn(
                "GameServerProcess::GetPackFromGameServer KickOutPlayer ClientUser is "
                "NULL,PoolIndex = %d",
                static_cast<int>(head.PoolIndex));
            return;
        }
        QueueForClient(head, body, IRouteSessions::kClientBoundKick);
        return;
    }

    if (head.SessionID == 0) {
        HandleGateRecord(head, body);
        return;
    }

    ClientUser* session = m_Clients.GetClientByIndex(head.PoolIndex);
    if (session == nullptr) {
        std::string dump = diag::ClientHex(bytes);
        diag::Log4Kest::instance().warn(head.SessionID, 0, "Error PoolIndex = %d, pack = %s",
                                        static_cast<int>(head.PoolIndex), dump.c_str());
        return;
    }

    if (head.PackType == route::kPackConnect) {
        HandleLogin(head, body);
        return;
    }

    // A recorded player's client-bound packets go under the send direction: they leave the gate
    // for the client (its own packets are under the receive direction).
    bool recording = session->GetRecordFlag();
    if (recording) {
        if (PackRecorder* recorder = RecorderFor(kUserRecorderId, m_UserRecorder)) {
            recorder->send().record(bytes, head.SessionID, 0);
        }
    }
    std::uint32_t current = session->GetSessionID();
    if (current != head.SessionID) {
        m_Dropped.fetch_add(1);
        if (recording) {
            std::string dump = diag::ClientHex(bytes);
            diag::Log4Kest::instance().warn(
                head.SessionID, 0,
                "GameServerProcess::GetPackFromGameServer, poolIndex = %d, 丢包: sessionID : 0x%x "
                "!= 0x%x, size = %d, pack = %s",
                static_cast<int>(head.PoolIndex), current, head.SessionID, static_cast<int>(length),
                dump.c_str());
        }
        return;
    }
    const std::uint32_t tripStart = session->TakeRouteTripStart();
    if (tripStart != latency::kNoStamp && m_TripShard != nullptr) {
        m_TripShard->observe(latency::Span(tripStart, m_RecvStamp));
    }
    QueueForClient(head, body, IRouteSessions::kClientBoundData);
}

void GameServerProcess::QueueForClient(const tagPackHead& head, std::span<const std::uint8_t> body,
                                       std::uint8_t kind) {
    MMORPG::MMORPGPacket* packet = AllocPacket();
    if (packet == nullptr) return;
    packet->SetPoolIndex(head.PoolIndex);
    packet->SetSessionID(head.SessionID);
    packet->SetPackType(kind);
    packet->ReadData(body);
    packet->SetRelayStamp(m_RecvStamp);
    m_ToClients.push_back(packet);
}

void GameServerProcess::HandleLogin(const tagPackHead& head, std::span<const std::uint8_t> body) {
    ClientUser* session = m_Clients.GetClientByIndex(head.PoolIndex);
    route::tagGameServerPlayerLogin login;
    login.ReadData(body, body.size());
    // Checked and applied under the session's lock, so that a reset on the client thread
    // cannot come between the check and the setters.
    if (!session->ApplyLogin(head.SessionID, login.indexInGameServer)) {
        // The client left before its log-in was confirmed: taking the reply would leave a
        // session id in a free slot (and refuse the slot's next client). Tell the route server
        // that this player is gone instead.
        diag::Log4Kest::instance().warn(
            head.SessionID, static_cast<int>(head.PoolIndex),
            "GameServerProcess::GetPackFromGameServer login for a free slot, indexInGameServer = "
            "%d, disconnect sent",
            login.indexInGameServer);
        MMORPG::MMORPGPacket* packet = AllocPacket();
        if (packet == nullptr) return;
        packet->SetSrcServerType(stVevIdor);
        packet->SetDestServerType(stGameServer);
        packet->SetPackType(route::kPackDisconnect);
        packet->SetSessionID(head.SessionID);
        packet->SetPoolIndex(static_cast<std::uint16_t>(login.indexInGameServer));
        packet->ReadData(nullptr, 0);
        m_OwnQueue.Push(packet);
        WakeSender();
        return;
    }
    diag::Log4Kest::instance().warn(session->GetSessionID(), session->GetPoolIndex(),
                                    "人物注册成功, indexInGameServer = %d",
                                    session->GetPlayerIndexInGameServer());
}

void GameServerProcess::HandleGateRecord(const tagPackHead& head,
                                         std::span<const std::uint8_t> body) {
    route::RouteGateRecord record;
    if (!route::ReadRouteGateRecord(body, record)) return;
    if (record.Id == route::kRecordLineId && head.PackType == route::kPackGateRecord &&
        record.HasValue) {
        server::SetLineID(record.Value);
    }
    // Record 0 carries a value the gate makes no use of; other ids are ignored.
}

// --- sending ---

void GameServerProcess::LinkLost() {
    m_RunState.SetRouteConnected(false);
}

GameServerProcess::Framed GameServerProcess::WritePacket(CNetStream& stream, PackRecorder* recorder,
                                                         MMORPG::MMORPGPacket& packet,
                                                         std::int32_t& sent) {
    const PlacedFrame placed = stream.PlaceFrame(packet, m_Framed);
    if (placed.failed) return Framed::kFailed;
    const std::uint8_t* frame = placed.bytes;
    const std::size_t n = placed.length;
    if (n == 0) return Framed::kEmpty;
    const auto body = static_cast<std::uint32_t>(packet.BodyLength());
    sent += static_cast<std::int32_t>(body);
    m_PacketsOut.store(m_PacketsOut.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_SendCounter.addBytes(body);
    if (recorder != nullptr) {
        m_RouteSendRecord.Record(recorder->send(), std::span<const std::uint8_t>(frame, n),
                                 packet.GetSessionID(), 0);
    }
    if (placed.inBuffer) {
        stream.Commit(static_cast<std::int32_t>(n));
        return Framed::kWritten;
    }
    const std::int32_t result = stream.SendBuf_o(frame, static_cast<std::int32_t>(n));
    return result >= 1 || GetLastNetError() == kNothingBuffered ? Framed::kWritten
                                                                : Framed::kFailed;
}

int GameServerProcess::SendStep() {
    m_LastSendBytes.store(0);
    if (m_Enabled.load() == 0) return kLinkDownPauseMs;
    // While the link is down every write would fail and log: the packets wait in their queues
    // until the link is back (the connect procedure resets the sessions) or the session goes.
    if (!m_RunState.IsRouteConnected()) return kLinkDownPauseMs;

    CNetStream& stream = m_Stream;
    stream.SetSocket(m_Socket->GetSocket());
    // Whatever way the step ends, nothing of it stays buffered for the next one (after a failed
    // write those bytes belong to the lost link), and its packets are counted together.
    struct DropLeftover {
        CNetStream& stream;
        BatchedRecord& record;
        ~DropLeftover() {
            stream.Discard();
            record.Flush();
        }
    } dropLeftover{stream, m_RouteSendRecord};
    std::int32_t sent = 0;
    PackRecorder* recorder = RecorderFor(kRouteRecorderId, m_RouteRecorder);

    while (m_OwnQueue.GetCount() > 0) {
        std::unique_ptr<MMORPG::MMORPGPacket, PoolReturn> packet(m_OwnQueue.Pop());
        if (packet == nullptr) continue;
        const Framed framed = WritePacket(stream, recorder, *packet, sent);
        if (framed == Framed::kEmpty) continue;
        if (framed == Framed::kFailed) {
            std::string pos = Pos(kLineOwnRecordError);
            diag::Log4Kest::instance().warn(0, 0, "%s net Error : %s", pos.c_str(),
                                            LastSendError().c_str());
            LinkLost();
            break;
        }
    }
    m_LastSendBytes.store(sent);

    bool sentClientPackets = false;
    // Sessions in descending pool-index order within one step, as a walk of the online index
    // from its end would meet them.
    m_Clients.TakeRouteReady(m_Ready);
    std::sort(m_Ready.begin(), m_Ready.end(), [](const ClientUser* a, const ClientUser* b) {
        return a->GetPoolIndex() > b->GetPoolIndex();
    });
    // Every listed session's packets are taken first, one lock per session, so that their heads
    // and bodies (written on the client thread) are fetched ahead of the framing below.
    m_Taken.clear();
    m_TakenRuns.clear();
    for (ClientUser* session : m_Ready) {
        ReadyList::Unlist(session->RouteListedFlag());
        // A session that has left the online index keeps what is left in its queue for the
        // next connect to clear: it is no longer the player's.
        if (session->State() == SessionState::kFree) continue;
        if (session->GetRouteQueue().PopAll(m_Taken) != 0) {
            m_TakenRuns.push_back({session, m_Taken.size()});
        }
    }
    // One clock read per step: how long each client packet waited in the gate since its chunk
    // was cut, and the start of its session's round trip.
    const std::uint32_t now = latency::Now();
    latency::Histogram::Shard& toRoute =
        latency::RelayHistogram(latency::RelayLatency::kToRoute).local();
    // Every taken packet goes back to the pool once framed, or here when the step ends early.
    std::size_t done = 0;
    struct FreeUnsent {
        std::vector<MMORPG::MMORPGPacket*>& taken;
        std::size_t& done;
        ~FreeUnsent() {
            for (std::size_t i = done; i < taken.size(); ++i) FreePacket(taken[i]);
            taken.clear();
        }
    } freeUnsent{m_Taken, done};
    std::size_t run = 0;
    std::size_t skipUntil = 0;  // the rest of a session's packets after its last one
    const std::size_t walked =
        fetch_ahead::Walk(m_Taken, [&](std::size_t i, MMORPG::MMORPGPacket* packet) {
            while (i >= m_TakenRuns[run].end) ++run;
            ClientUser* session = m_TakenRuns[run].session;
            std::unique_ptr<MMORPG::MMORPGPacket, PoolReturn> owned(packet);
            done = i + 1;
            if (i < skipUntil) return true;  // the session is freed: not the player's any more
            const Framed framed = WritePacket(stream, recorder, *packet, sent);
            if (framed == Framed::kEmpty) {
                diag::GetLog().fatal(
                    "GameServerProcess::ThreadSendToGameServer PoolIndex = %d, sendData == ",
                    session->GetPoolIndex());
                return true;
            }
            sentClientPackets = true;
            if (framed == Framed::kFailed) {
                std::string pos = Pos(kLineClientPackError);
                diag::Log4Kest::instance().warn(session->GetSessionID(), 0, "%s net Error : %s",
                                                pos.c_str(), LastSendError().c_str());
                LinkLost();
                // The packets not yet written are lost with the link: the connect procedure
                // resets every session before the link carries more.
                return false;
            }
            if (const std::uint32_t stamp = packet->GetRelayStamp(); stamp != latency::kNoStamp) {
                toRoute.observe(latency::Span(stamp, now));
            }
            if (packet->IsLastPack()) {
                session->ResetObj();
                skipUntil = m_TakenRuns[run].end;
            } else if (i + 1 == m_TakenRuns[run].end) {
                session->NoteRouteWritten(now);
            }
            return true;
        });
    m_LastSendBytes.store(sent);
    if (walked < m_Taken.size()) return kLinkDownPauseMs;

    std::int32_t flushed = stream.SendBuf_o(nullptr, 0);
    if (flushed > 0 || GetLastNetError() == kNothingBuffered) {
        return sentClientPackets ? 0 : kIdlePauseMs;
    }

    std::string pos = Pos(kLineFlushError);
    diag::Log4Kest::instance().warn(0, 0, "%s Socket Error : %s", pos.c_str(),
                                    LastSendError().c_str());
    LinkLost();
    const std::vector<ClientUser*> online = m_Clients.GetOnlineClients();
    for (auto it = online.rbegin(); it != online.rend(); ++it) {
        (*it)->Close(CloseReason::kRouteLinkLost);
    }
    return kLinkDownPauseMs;
}

// --- gate records ---

void GameServerProcess::SendRecord(std::span<const std::uint8_t> record, std::uint8_t packType) {
    MMORPG::MMORPGPacket* packet = AllocPacket();
    if (packet == nullptr) return;
    packet->SetSrcServerType(stVevIdor);
    packet->SetDestServerType(stGameServer);
    packet->SetSessionID(0);
    packet->SetPoolIndex(kNoPoolIndex);
    packet->SetPackType(packType);
    packet->ReadData(record);
    m_OwnQueue.Push(packet);
    WakeSender();
}

void GameServerProcess::SendStartRecord() {
    SendRecord(route::BuildStartRecord(), route::kPackGateRecord);
}

void GameServerProcess::SendGateInfo(std::string_view addressText, std::uint16_t port, bool mobile,
                                     std::uint32_t maximum) {
    route::tagRefreshZadoVeziviIP record;
    record.DateTime = diag::NowDateTime();
    record.Address = std::string(addressText);
    record.Port = port;
    record.Online = static_cast<std::uint32_t>(m_Clients.GetOnlineCount());
    record.Maximum = maximum != 0 ? maximum : static_cast<std::uint32_t>(m_Clients.GetPoolSize());
    record.Mobile = mobile ? 1 : 0;
    SendRecord(record.Write(), route::kPackGateRecord);
}

void GameServerProcess::SendAddressRefresh(std::string_view text) {
    route::tagRefreshServerState record;
    record.ServerId = static_cast<std::uint32_t>(m_RunState.GetServerId());
    record.RunState = static_cast<std::uint8_t>(m_RunState.GetRunState());
    record.DateTime = diag::NowDateTime();
    record.SetText(text);
    SendRecord(record.Write(), route::kPackGateRecord);
}

void GameServerProcess::SendNetStatistics(const std::array<std::uint64_t, 10>& counters) {
    route::tagIOCPRec record;
    record.ServerId = static_cast<std::uint32_t>(m_RunState.GetServerId());
    record.RunState = static_cast<std::uint8_t>(m_RunState.GetRunState());
    record.DateTime = diag::NowDateTime();
    record.Counters = counters;
    SendRecord(record.Write(), route::kPackGateRecord);
}
