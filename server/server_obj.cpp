// IServerObj: receive into the framing object, queue and write out through the send stream.
#include "server/server_obj.h"

#include <cstring>
#include <exception>

#include "diag/client_text.h"
#include "diag/log.h"
#include "diag/recorder/batched_record.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/fetch_ahead.h"
#include "packet/packet_pool.h"
#include "server/net_error_text.h"
#include "server/ready_list.h"

namespace {

constexpr std::size_t kKeptFramedCapacity = 16 * 1024;
// The taken packets' list keeps the room of ordinary backlogs only.
constexpr std::size_t kKeptTakenPackets = 4096;

// The sending thread's work areas. SendAll frames each packet straight into `gather` (a frame
// larger than that in `framed`) and flushes before it returns, so one set per thread serves
// every session in turn: it stays in the thread's cache, where a set per session, spread over
// memory, was a cache miss at nearly every packet.
struct SendWorkArea {
    std::vector<MMORPG::MMORPGPacket*> taken;
    std::vector<std::uint8_t> framed;
    PackBufer gather{CICOPNetStream::kBufferSize};
};
thread_local SendWorkArea t_sendWork;

void DispatchPackThunk(void* context, const std::uint8_t* payload, std::size_t length) {
    static_cast<IServerObj*>(context)->OnGetDispatchPack(payload, length);
}

}  // namespace

IServerObj::IServerObj(INetService* service, std::int32_t index)
    : m_SendStream(service, static_cast<std::uint32_t>(index)), m_Service(service), m_Index(index) {
    m_Dispatcher.SetPackCallback(&DispatchPackThunk, this);
}

IServerObj::~IServerObj() = default;

PackRecorder* IServerObj::Recorder() {
    PackRecorder* cached = m_RecorderCache.load(std::memory_order_acquire);
    if (cached != nullptr && m_RecorderCacheId == m_Recorder) return cached;
    // Recorders are never removed, so a found one can be kept for good.
    PackRecorder* found = GetPackRecorderManager().recorderFor(m_Recorder);
    if (found != nullptr) {
        m_RecorderCacheId = m_Recorder;
        m_RecorderCache.store(found, std::memory_order_release);
    }
    return found;
}

INetClient* IServerObj::Client() {
    return m_Service == nullptr ? nullptr
                                : m_Service->GetClient(static_cast<std::uint32_t>(m_Index));
}

void IServerObj::OnRecvData(const std::uint8_t* bytes, std::size_t length) {
    m_RecvCounter.addBytes(static_cast<std::uint32_t>(length));
    if (m_DropPending.exchange(false, std::memory_order_acq_rel)) m_Dispatcher.ResetDispatch();
    try {
        m_Dispatcher.DispatchData(bytes, length);
    } catch (const std::exception& e) {
        // A checksum failure: the rest of the chunk is lost, the stream starts afresh.
        diag::GetLog().logWarn("IServerObj::OnRecvData index = %d, %s", m_Index, e.what());
        m_Dispatcher.ResetDispatch();
    }
}

int IServerObj::PushSendPack(MMORPG::MMORPGPacket* packet) {
    m_SendQueue.Push(packet);
    if (m_SendReady != nullptr) m_SendReady->Add(this, m_SendListed);
    return 1;
}

std::uint32_t IServerObj::SendWaitMs(std::uint32_t) {
    return 0;
}

int IServerObj::GetSendCount() {
    return m_SendQueue.GetCount();
}

int IServerObj::SendAll() {
    m_LastSendBytes = 0;
    PackRecorder* recorder = Recorder();
    BatchedRecord sendRecord;
    SendWorkArea& work = t_sendWork;
    std::vector<std::uint8_t>& framed = work.framed;
    // However SendAll ends, the taken packets a failed write left unsent go back to the pool
    // (the connection is reset after a failure), nothing of this connection stays in the
    // thread's gathering buffer for the next session (a flush empties it; this covers a write
    // that threw), and the work areas keep the room of ordinary packets only: a burst of large
    // ones is not held by the thread that once saw it.
    std::size_t done = 0;
    struct EndOfSend {
        SendWorkArea& work;
        std::size_t& done;
        ~EndOfSend() {
            for (std::size_t i = done; i < work.taken.size(); ++i) FreePacket(work.taken[i]);
            work.taken.clear();
            if (work.taken.capacity() > kKeptTakenPackets) {
                std::vector<MMORPG::MMORPGPacket*>().swap(work.taken);
            }
            work.gather.Clear();
            if (work.framed.capacity() > kKeptFramedCapacity) {
                std::vector<std::uint8_t>().swap(work.framed);
            }
        }
    } endOfSend{work, done};
    // The queued packets are taken under one lock, not two locked operations each.
    m_SendQueue.PopAll(work.taken);
    const std::size_t walked = fetch_ahead::Walk(work.taken, [&](std::size_t i,
                                                                 MMORPG::MMORPGPacket* packet) {
        done = i + 1;
        // The queued packet itself is framed (no copy into a work packet), straight into the
        // gathering buffer; only a frame larger than that buffer goes through the frame area.
        const PlacedFrame placed = m_SendStream.PlaceFrame(work.gather, *packet, framed);
        if (placed.failed) {
            FreePacket(packet);
            return false;
        }
        std::uint8_t* frame = placed.bytes;
        const std::size_t length = placed.length;
        if (length != 0) {
            m_SendCounter.addBytes(static_cast<std::uint32_t>(length));
            if (recorder != nullptr) {
                sendRecord.Record(recorder->send(), std::span<const std::uint8_t>(frame, length),
                                  packet->GetSessionID(), 0);
            }
            OnSendData(packet, frame, length);
        }
        FreePacket(packet);
        if (length == 0) return true;
        if (placed.inBuffer) {
            work.gather.Commit(static_cast<std::int32_t>(length));
        } else {
            const std::int32_t sent =
                m_SendStream.SendBuf_o(work.gather, frame, static_cast<std::int32_t>(length));
            if (sent < 1 && GetLastNetError() != kNothingBuffered) return false;
        }
        m_LastSendBytes += static_cast<std::int32_t>(length);
        return true;
    });
    if (walked < work.taken.size()) return SendFailed();
    const std::int32_t flushed = m_SendStream.SendBuf_o(work.gather, nullptr, 0);
    if (flushed <= 0 && GetLastNetError() != kNothingBuffered) {
        diag::GetLog().logWarn("%s, m_Recorder = %d, GameServer Send Failed, ret = %d, error : %s",
                               VEVIDOR_POS(), m_Recorder, flushed,
                               server::NetErrorText(GetLastNetError()).c_str());
        return 0;
    }
    return 1;
}

int IServerObj::SendFailed() {
    diag::GetLog().logWarn("%s, GameServer Send Failed : %s", VEVIDOR_POS(),
                           server::NetErrorText(GetLastNetError()).c_str());
    // What the gathering buffer still holds belongs to the failed connection: the end-of-send
    // guard drops it.
    return 0;
}

void IServerObj::ReleaseBuffers() {
    m_SendStream.ReleaseBuffer();
    m_Dispatcher.ReleaseMemory();
}

void IServerObj::OnSendData(MMORPG::MMORPGPacket*, std::uint8_t*, std::size_t) {}

std::string IServerObj::GetRecvSpeedText() {
    return m_RecvCounter.describe();
}

std::string IServerObj::GetSendSpeedText() {
    return m_SendCounter.describe();
}

std::uint32_t IServerObj::GetRecvPacketRate() {
    return m_RecvCounter.packetRate();
}

std::uint32_t IServerObj::GetSendPacketRate() {
    return m_SendCounter.packetRate();
}

void IServerObj::ResetObj() {
    m_SendQueue.Clear();
    m_DropPending.store(true, std::memory_order_release);
    m_RecvCounter.reset();
    m_SendCounter.reset();
}

void IServerObj::OnGetDispatchPack(const std::uint8_t* payload, std::size_t length) {
    if (PackRecorder* recorder = Recorder()) {
        recorder->recv().record(std::span<const std::uint8_t>(payload, length));
    }
    if (length < tagPackHead::kSize) {
        diag::GetLog().logWarn("IServerObj::OnGetDispatchPack, PackError : %s",
                               diag::ClientHex({payload, length}).c_str());
        return;
    }
    tagPackHead head;
    head.ReadData({payload, length}, 0);
    OnGetPack(&head, payload + tagPackHead::kSize, length - tagPackHead::kSize);
}

std::string IServerObj::GetIP() {
    INetClient* client = Client();
    if (client == nullptr) return "";
    const char* ip = client->GetIP();
    return ip == nullptr ? "" : ip;
}

int IServerObj::GetSocket() {
    INetClient* client = Client();
    if (client == nullptr) return 0;
    const int socket = client->GetSocket();
    return socket < 0 ? 0 : socket;
}

void IServerObj::CloseClient() {
    if (m_Service != nullptr) m_Service->Close(static_cast<std::uint32_t>(m_Index));
}

std::uint64_t IServerObj::GetRemainSendBuffer() {
    INetClient* client = Client();
    return client == nullptr ? 0 : client->GetRemainSendBuffer();
}

std::uint64_t IServerObj::GetCommitSendBuffer() {
    INetClient* client = Client();
    return client == nullptr ? 0 : client->GetCommitSendBuffer();
}

std::uint64_t IServerObj::GetBytesReceived() {
    INetClient* client = Client();
    return client == nullptr ? 0 : client->GetBytesReceived();
}

std::uint64_t IServerObj::GetBytesSent() {
    INetClient* client = Client();
    return client == nullptr ? 0 : client->GetBytesSent();
}

std::uint64_t IServerObj::GetConnectedSeconds() {
    INetClient* client = Client();
    return client == nullptr ? 0 : client->GetConnectedSeconds();
}
