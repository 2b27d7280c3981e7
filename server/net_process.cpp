// INetProcess: the message pump, the online table and the send step of a network service.
#include "server/net_process.h"

#include <algorithm>
#include <cstdio>

#include "base/tick.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "packet/packet_pool.h"
#include "server/net_error_text.h"
#include "server/net_module_loader.h"

// The default service comes from NetModules; Init and the destructor accept a null service, the
// other members use it as given.
INetProcess::INetProcess() : INetProcess(server::NetModules::NewNetService()) {}

INetProcess::INetProcess(INetService* service)
    : m_Service(service), m_Msg(std::make_unique<NetMsg>()) {
    Init();
}

void INetProcess::Init() {
    // The largest packet until the settings are applied: 512 MiB.
    if (m_Service != nullptr) m_Service->SetParam(netsvc::kParamMaxSendLength, 536870912);
}

INetProcess::~INetProcess() {
    // A running service is stopped before it is released; the queues and tables are emptied after.
    if (m_Service != nullptr) {
        if (m_Service->IsRunning()) StopService();
        m_Service->Release();
        m_Service = nullptr;
    }
    m_DispatchQueue.Clear();
    m_SendReady.Clear();
    m_SendTimer.clear();
    m_Sessions.Clear();
}

bool INetProcess::StartService(std::uint16_t port, int capacity) {
    // The running flag is set before Start so SendPass works once traffic flows; StopService
    // clears it first, so passes stop before the service does.
    m_Running.store(1);
    return m_Service->Start(port, capacity);
}

void INetProcess::StopService() {
    m_Running.store(0);
    m_Service->Stop();
}

bool INetProcess::IsServiceRunning() {
    return m_Service->IsRunning();
}

std::uint32_t INetProcess::GetRecvByteRate() {
    return m_RecvCounter.byteRate();
}

std::uint32_t INetProcess::GetSendByteRate() {
    return m_SendCounter.byteRate();
}

std::string INetProcess::GetRecvSpeedText() {
    return m_RecvCounter.describe();
}

std::string INetProcess::GetSendInfoText() {
    char text[512];
    // Example: 2048 bytes sent and 1024 committed print "(2.00 kb)(Commit:1.00 kb)" after the
    // counter's own text.
    std::snprintf(text, sizeof text, "%s(%0.2f kb)(Commit:%0.2f kb)",
                  m_SendCounter.describe().c_str(),
                  static_cast<double>(m_Service->GetParam(netsvc::kStatSendBytes)) / 1024.0,
                  static_cast<double>(m_Service->GetParam(netsvc::kStatCommitSendBytes)) / 1024.0);
    return text;
}

bool INetProcess::AddServerObj(std::unique_ptr<IServerObj> obj) {
    // The slot is read before the move empties obj; the session gets the ready list that SendPass
    // drains.
    const std::int32_t slot = obj->GetIndex();
    obj->SetSendReadyList(&m_SendReady);
    if (m_Sessions.Add(std::move(obj))) return true;
    diag::GetLog().logWarn("%s::AddServerObj slot %d announced twice", m_Name.c_str(), slot);
    return false;
}

void INetProcess::ProcessNetMsg() {
    NetMsg& msg = *m_Msg;
    // Drains every pending message per call, reusing one NetMsg record; continue inside the switch
    // just moves on to the next message.
    while (m_Service->GetMsg(&msg)) {
        switch (msg.type) {
            case NET_MSG_ON_RECV: {
                // Never trust a length beyond the record's own data area.
                std::uint32_t length = msg.length;
                if (length > kNetMsgDataSize) {
                    diag::GetLog().logWarn(
                        "INetProcess::ProcessNetMsg index = %u, length = %u > %u", msg.index,
                        length, kNetMsgDataSize);
                    length = kNetMsgDataSize;
                }
                // The receive counter counts the clamped length.
                m_RecvCounter.addBytes(length);
                INetClient* client = m_Service->GetClient(msg.index);
                if (client == nullptr) continue;
                OnClientRecv(m_Service, client, msg.data, length);
                break;
            }
            case NET_MSG_ON_CLIENTCONNECT: {
                INetClient* client = m_Service->GetClient(msg.index);
                if (client == nullptr) {
                    diag::GetLog().logWarn("NET_MSG_ON_CLIENTCONNECT curZRNetClient == NULL");
                    continue;
                }
                auto* obj = static_cast<IServerObj*>(client->GetUserData());
                if (obj == nullptr) {
                    diag::GetLog().logWarn("NET_MSG_ON_CLIENTCONNECT curServerObj == NULL");
                    continue;
                }
                // A slot still marked connected has its new connection closed instead of reused.
                if (m_Sessions.IsConnected(obj)) {
                    obj->CloseClient();
                    diag::GetLog().logDebug(
                        "如果客户端连接上来, 这个时候此信道的内容还未清空, 那么断开这个连接, "
                        "当前socketID = %d, poolIndex = %d",
                        obj->GetSocket(), static_cast<int>(msg.index));
                    continue;
                }
                // The qualified call runs IServerObj's own ResetObj, not an override, before the
                // session joins the online table.
                obj->IServerObj::ResetObj();
                if (!m_Sessions.Connect(obj)) {
                    diag::GetLog().logWarn("NET_MSG_ON_CLIENTCONNECT m_OnlineClients.AddEx Fail");
                    continue;
                }
                // The accept hook runs only once the session is online.
                OnAcceptClient(m_Service, client);
                break;
            }
            case NET_MSG_ON_CLOSE:
            case NET_MSG_ON_CONNECT_ERROR:
            case NET_MSG_ON_KICKED: {
                INetClient* client = m_Service->GetClient(msg.index);
                if (client == nullptr) {
                    diag::GetLog().logWarn("NET_MSG_ON_CONNECT_ERROR curZRNetClient == NULL");
                    continue;
                }
                auto* obj = static_cast<IServerObj*>(client->GetUserData());
                // Only a session still online is handled, so a second close, error or kick for the
                // slot does nothing; the flag tells the hook whether it was a kick.
                if (m_Sessions.IsConnected(obj)) {
                    obj->IServerObj::ResetObj();
                    m_Sessions.Disconnect(obj);
                    OnClientDisconnect(m_Service, client, msg.type == NET_MSG_ON_KICKED);
                    // A free slot costs little: its buffers are taken again by its next
                    // connection's traffic.
                    obj->ReleaseBuffers();
                }
                break;
            }
            case NET_MSG_ON_EVENT: {
                INetClient* client = m_Service->GetClient(msg.index);
                if (client == nullptr) continue;
                OnClientEvent(m_Service, client);
                break;
            }
            case NET_MSG_ON_NEW_SLOT: {
                INetClient* client = m_Service->GetClient(msg.index);
                if (client == nullptr) continue;
                OnCreateClientObj(m_Service, client);
                break;
            }
            default:
                break;
        }
    }
}

bool INetProcess::DispatchStep() {
    if (m_DispatchQueue.GetCount() == 0) return false;
    MMORPG::MMORPGPacket* packet = m_DispatchQueue.Pop();
    if (packet == nullptr) return false;
    // The target index is a client slot of the service; its user data is the session.
    INetClient* client = m_Service->GetClient(static_cast<std::uint32_t>(packet->GetTargetIndex()));
    auto* obj = client == nullptr ? nullptr : static_cast<IServerObj*>(client->GetUserData());
    if (obj != nullptr) {
        // The packet is the session's now and goes out in a later SendPass.
        obj->PushSendPack(packet);
        return true;
    }
    diag::GetLog().logWarn("ThreadDispToAllClient error packet:%s",
                           diag::ClientHex(packet->GetSendData()).c_str());
    // An undeliverable packet is freed here, and returning false ends ProcessSend's dispatch loop,
    // so packets still queued wait for the next ProcessSend.
    FreePacket(packet);
    return false;
}

namespace {

// Signed difference of two 32-bit ticks: a - b.
std::int32_t TickDiff(std::uint32_t a, std::uint32_t b) {
    // Unsigned subtraction wraps, so ticks across the 32-bit rollover still compare: a=5,
    // b=0xFFFFFFFB gives +10. Holds while the ticks are less than 2^31 apart.
    return static_cast<std::int32_t>(a - b);
}

// Heap order of the send timer: the earliest due tick on top.
bool DueLater(const std::pair<std::uint32_t, IServerObj*>& a,
              const std::pair<std::uint32_t, IServerObj*>& b) {
    // With this comparison the std heap functions keep the earliest due tick at front().
    return TickDiff(a.first, b.first) > 0;
}

}  // namespace

std::uint32_t INetProcess::SendClock() const {
    return timeGetTime();
}

void INetProcess::DeferSend(IServerObj* obj, std::uint32_t due) {
    if (obj->IsSendWaiting()) return;  // its entry is earlier or equal: the interval is fixed
    // The waiting flag keeps at most one timer entry per session; SendPass clears it when the
    // entry is popped.
    obj->SetSendWaiting(true);
    m_SendTimer.emplace_back(due, obj);
    std::push_heap(m_SendTimer.begin(), m_SendTimer.end(), DueLater);
}

int INetProcess::NextSendDueMs(std::uint32_t now) const {
    if (m_SendTimer.empty()) return -1;
    // Example: due at now+7 gives 7; overdue by 5 gives 1, never 0 or less. -1 means no session is
    // waiting.
    return std::max(1, static_cast<int>(TickDiff(m_SendTimer.front().first, now)));
}

bool INetProcess::SendPass() {
    // Once stopped, nothing is sent, and false ends ProcessSend's loop.
    if (m_Running.load(std::memory_order_relaxed) == 0) return false;
    const std::uint32_t now = SendClock();
    m_SendReady.TakeAll(m_SendWork);
    // Unlisting before sending lets packets queued during this pass list the session again for the
    // next pass.
    for (IServerObj* obj : m_SendWork) ReadyList::Unlist(obj->SendListedFlag());
    // Every entry due by now joins the work list; popping clears the waiting flag so DeferSend can
    // schedule the session anew.
    while (!m_SendTimer.empty() && TickDiff(m_SendTimer.front().first, now) <= 0) {
        std::pop_heap(m_SendTimer.begin(), m_SendTimer.end(), DueLater);
        IServerObj* obj = m_SendTimer.back().second;
        m_SendTimer.pop_back();
        obj->SetSendWaiting(false);
        m_SendWork.push_back(obj);
    }
    bool sentSomething = false;
    // Chosen once per pass: every session of a pass with at least kQueueWritesFrom sessions gets
    // SetWritesQueued(true), the rest false.
    const bool queueWrites = m_SendWork.size() >= kQueueWritesFrom;
    for (IServerObj* obj : m_SendWork) {
        // A session listed twice (given packets and due at once) finds its queue empty the
        // second time; one whose connection has gone keeps its packets for the reset to free.
        if (obj->GetSendCount() <= 0 || !m_Sessions.IsConnected(obj)) continue;
        obj->SetWritesQueued(queueWrites);
        // SendAll returns 0 on error; the failure handler runs and the session is not deferred.
        if (obj->SendAll() != 0) {
            const std::int32_t bytes = obj->GetLastSendBytes();
            if (bytes != 0) {
                sentSomething = true;
                m_SendCounter.addBytes(static_cast<std::uint32_t>(bytes));
                // The byte count is taken and zeroed so no pass counts it twice; a pass that moved
                // bytes makes ProcessSend run another.
                obj->SetLastSendBytes(0);
            }
        } else {
            diag::GetLog().logWarn("%s, send error : %s", VEVIDOR_POS(),
                                   server::NetErrorText(GetLastNetError()).c_str());
            obj->OnSendFailure();
            continue;
        }
        // Packets held back by the grouping delay are sent when it has passed. (Packets queued
        // during the SendAll have listed the session again already.)
        if (obj->GetSendCount() > 0) {
            // Packets left and a wait over 0 give a timer entry at now + wait; a wait of 0
            // schedules nothing here.
            const std::uint32_t wait = obj->SendWaitMs(now);
            if (wait > 0) DeferSend(obj, now + wait);
        }
    }
    m_SendWork.clear();
    return sentSomething;
}

void INetProcess::ProcessSend() {
    // All queued packets reach their sessions first; then passes repeat while any bytes go out.
    while (DispatchStep()) {
    }
    while (SendPass()) {
    }
}

int INetProcess::MaintainService() {
    return m_Service->Maintain();
}

int INetProcess::PostPacket(MMORPG::MMORPGPacket* packet) {
    // Always 1; the queue takes the packet, and DispatchStep later hands it on or frees it.
    m_DispatchQueue.Push(packet);
    return 1;
}

IServerObj* INetProcess::GetClientByIndex(int index) {
    return m_Sessions.At(index);
}

int INetProcess::GetOnlineCount() {
    return m_Sessions.OnlineCount();
}

IServerObj* INetProcess::GetOnlineClient(int position) {
    return m_Sessions.OnlineAt(position);
}
