// INetProcess: owner of one network service object. It pumps the service's messages into the
// session objects of all connection slots, keeps them in its session registry (by slot, with
// the connected table and the online index) and drives their sending. Derived processes create
// the session objects and react to connection events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/net_service.h"
#include "packet/mmorpg_packet.h"
#include "packet/thread_queue.h"
#include "server/ready_list.h"
#include "server/server_obj.h"
#include "server/session_registry.h"
#include "thread/sec_counter.h"

class INetProcess {
  public:
    // Obtains a service object from the network service module (GetREVedArivuziInstance(0)).
    INetProcess();
    // Takes ownership of the service (released with Release at destruction). Both constructors
    // set the service's largest packet to 512 MiB until the settings are applied.
    explicit INetProcess(INetService* service);
    INetProcess(const INetProcess&) = delete;
    INetProcess& operator=(const INetProcess&) = delete;

    // Message 109: a connection slot needs its session object.
    virtual void OnCreateClientObj(INetService* service, INetClient* client) = 0;
    // Message 103, after the session was put online.
    virtual void OnAcceptClient(INetService* service, INetClient* client) = 0;
    // Message 101; the bytes are valid only during the call.
    virtual void OnClientRecv(INetService* service, INetClient* client, const std::uint8_t* bytes,
                              std::size_t length) = 0;
    // Messages 104, 106, 107, after the session was taken offline. byService: message 107, the
    // service closed the connection (its time-out, its bound of queued bytes, its stop, or a
    // close the process asked for).
    virtual void OnClientDisconnect(INetService* service, INetClient* client, bool byService) = 0;
    // Message 108.
    virtual void OnClientEvent(INetService* service, INetClient* client) = 0;
    // Stops the service when running, releases it, gives the dispatch queue's packets back and
    // destroys every session object.
    virtual ~INetProcess();

    // Hook for the derived process to register its worker thread.
    virtual void InitProcess() {}
    // Sets the running flag, then starts the service; its result.
    virtual bool StartService(std::uint16_t port, int capacity);
    // Clears the running flag, then stops the service.
    virtual void StopService();
    virtual bool IsServiceRunning();
    virtual std::uint32_t GetRecvByteRate();
    virtual std::uint32_t GetSendByteRate();
    // Packets read from and written to the clients in the last one-second window.
    std::uint32_t GetRecvPacketRate() { return m_RecvCounter.packetRate(); }
    std::uint32_t GetSendPacketRate() { return m_SendCounter.packetRate(); }
    virtual std::string GetRecvSpeedText();
    // "%s(%0.2f kb)(Commit:%0.2f kb)": send counter, service bytes sent, bytes committed.
    virtual std::string GetSendInfoText();
    // Pumps every pending message of the service; a message for an unknown slot or session is
    // logged and skipped.
    virtual void ProcessNetMsg();
    // Hands the dispatch queue on, then runs send passes until one sends nothing.
    virtual void ProcessSend();
    // Milliseconds until a deferred send falls due (at least 1), or -1 when none waits
    // (the send pass's thread).
    int NextSendDueMs(std::uint32_t now) const;
    virtual int MaintainService();
    // Appends the packet (owned from now on) to the dispatch queue, addressed by its target
    // index; 1.
    virtual int PostPacket(MMORPG::MMORPGPacket* packet);
    // The session object of that connection slot, or null. Safe from any thread.
    virtual IServerObj* GetClientByIndex(int index);
    // Entries of the online index. Safe from any thread.
    virtual int GetOnlineCount();
    // The online session at that position (slot order), or null. Safe from any thread.
    virtual IServerObj* GetOnlineClient(int position);

    INetService* GetService() const { return m_Service; }
    const std::string& GetName() const { return m_Name; }
    bool IsRunningFlag() const { return m_Running.load(std::memory_order_relaxed) != 0; }
    // Session objects created (one per announced connection slot).
    int GetObjCount() const { return m_Sessions.Count(); }
    CThreadQueue<MMORPG::MMORPGPacket>& GetDispatchQueue() { return m_DispatchQueue; }
    // Whether the session's connection is accepted and not yet closed (pump's thread).
    bool IsObjConnected(const IServerObj* obj) const { return m_Sessions.IsConnected(obj); }
    // The one registry of this process's sessions.
    SessionRegistry& Sessions() { return m_Sessions; }
    const SessionRegistry& Sessions() const { return m_Sessions; }

  protected:
    // Puts a session object (owned from now on) in the registry under its slot; false (object
    // destroyed, warning logged) when the slot already has one.
    bool AddServerObj(std::unique_ptr<IServerObj> obj);
    void SetName(std::string name) { m_Name = std::move(name); }

    // One dispatch step: true when a packet was handed on.
    bool DispatchStep();
    // One send pass: visits the sessions listed with packets for their client and those whose
    // deferred send fell due, never the others; true when something was sent. A session whose
    // SendAll leaves packets queued (the grouping delay) is kept in a timer until SendWaitMs says.
    bool SendPass();
    // From this many sessions to write in one pass on, their writes are left to the network
    // service's I/O threads (SendQueued): the system calls then run on every core instead of
    // one after another on the pass's thread. Fewer are written at once, which is quicker.
    static constexpr std::size_t kQueueWritesFrom = 16;
    // The ticks the send timer runs on (timeGetTime unless a derived process has its own).
    virtual std::uint32_t SendClock() const;

    SessionRegistry m_Sessions;
    SecCounter m_RecvCounter{1000};
    SecCounter m_SendCounter{1000};
    INetService* m_Service;
    std::string m_Name = "INetProcessUnNamed";
    CThreadQueue<MMORPG::MMORPGPacket> m_DispatchQueue;
    std::atomic<std::uint8_t> m_Running{0};

  private:
    // A deferred send: the tick it falls due and the session.
    using SendTimerEntry = std::pair<std::uint32_t, IServerObj*>;
    void Init();
    void DeferSend(IServerObj* obj, std::uint32_t due);

    std::unique_ptr<NetMsg> m_Msg;
    ReadyList m_SendReady;
    // The send pass's own (its thread only): the batch being visited and the deferred sends,
    // a min-heap by due tick.
    std::vector<IServerObj*> m_SendWork;
    std::vector<SendTimerEntry> m_SendTimer;
};
