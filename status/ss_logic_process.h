// CSSLogicProcess: the gate's one status logic process. It logs in to the status server, keeps
// the link alive (a keep-alive every 60 s), and runs the request thread
// "ThreadProcessSSRequest", the only receiver of the link: every received packet goes to the
// request processor, and what nobody claims is queued (at most 10,000 packets) for the script
// worker, which hands it to "ServerStatusOnCommand" of "ProcessServerStatus.py".
//
//   absent -> created -> Connect -> Start (thread made, waiting) -> Resume (runs)
//          -> Stop (thread ended, link closed) -> Connect/Start/Resume again ... -> Release
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "packet/mmorpg_packet.h"
#include "packet/thread_queue.h"
#include "status/process_status_request.h"
#include "status/ss_logic_interface.h"

class WakeSignal;

class CSSLogicProcess final : public ISSLogicProcess {
  public:
    static constexpr std::uint32_t kKeepAliveMs = 60000;
    static constexpr int kIdleDisconnectedMs = 500;
    // The longest pause of a connected, idle request thread; a received packet ends it at once.
    static constexpr int kIdleConnectedMs = 100;
    static constexpr int kMaxScriptCommands = 10000;
    static constexpr std::uint32_t kDropReportMs = 60000;
    static constexpr std::size_t kServerNameSize = 60;
    static constexpr const char* kScriptFile = "ProcessServerStatus.py";
    static constexpr const char* kScriptFunction = "ServerStatusOnCommand";

    CSSLogicProcess();
    ~CSSLogicProcess() override;
    CSSLogicProcess(const CSSLogicProcess&) = delete;
    CSSLogicProcess& operator=(const CSSLogicProcess&) = delete;

    int Start(bool useScripts) override;
    bool Connect(const std::string& address, int port) override;
    int Resume() override;
    int Stop() override;
    bool IsRunning() override { return !stopRequested_.load(); }
    void SendServerLogin() override;
    void SetServerInfo(const char* name, int serverType, int lineId) override;
    int GetServerType() override { return serverType_.load(); }
    int GetLineID() override { return lineId_.load(); }
    void SetLineID(int lineId) override { lineId_.store(lineId); }
    bool SendPack(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                  int bodyLength) override;
    bool ProcessScriptCommands() override;
    bool PopScriptCommand(MMORPG::MMORPGPacket* packet) override;
    int GetScriptCommandCount() override;
    void SetRequestHandler(RequestHandler handler) override;
    void SetRequestFunction(RequestFunction function) override;
    void Release() override;

    void SetStopFlag(bool stop) { stopRequested_.store(stop); }
    bool IsStopRequested() const { return stopRequested_.load(); }

    // --- what the gate adds ---
    // The script worker's wake: a queued request ends its pause.
    void SetScriptWake(std::shared_ptr<WakeSignal> wake);
    // Requests dropped because the script queue was full, since creation.
    std::uint64_t ScriptDropCount() const { return scriptDropped_.load(); }
    const std::string& ServerAddress() const { return serverAddress_; }
    int ServerPort() const { return serverPort_; }
    std::string ServerName() const;
    bool HasRequestThread() const { return thread_.joinable(); }
    // Ends the request thread's current pause (a packet arrived or the link came up).
    void WakeRequestThread();

    // Where the keep-alive reads the time (GetTickCount unless a test sets another); it holds
    // for the objects created after the call.
    using TickSource = std::uint32_t (*)();
    static void SetTickSource(TickSource source);

    // The request thread's body (public for tests that drive one pass).
    void ThreadProcessSSRequest();
    // One pass of the loop; the pause in ms it asks for (0: go on at once).
    int RequestPass(MMORPG::MMORPGPacket*& packet);

  private:
    void PushScriptCommand(MMORPG::MMORPGPacket* packet);
    void SendKeepAlive();
    void Pause(int ms);

    TickSource tick_;
    std::string serverAddress_;
    int serverPort_ = 0;
    std::atomic<std::uint32_t> lastKeepAlive_;
    CThreadQueue<MMORPG::MMORPGPacket> scriptQueue_;
    std::unique_ptr<CProcessStatusRequest> processor_;
    std::atomic<bool> scriptEnabled_{false};
    mutable std::mutex nameLock_;
    char serverName_[kServerNameSize] = {};
    std::atomic<int> serverType_{0};
    std::atomic<int> lineId_{0};
    std::atomic<bool> stopRequested_{true};
    std::thread thread_;

    // The request thread waits here until it is resumed, and between passes.
    std::mutex waitLock_;
    std::condition_variable waitCv_;
    bool resumed_ = false;
    bool woken_ = false;

    std::mutex scriptLock_;  // pushes and the drop report
    std::shared_ptr<WakeSignal> scriptWake_;
    std::atomic<std::uint64_t> scriptDropped_{0};
    std::uint64_t droppedSinceReport_ = 0;
    std::uint32_t lastDropReport_ = 0;
    bool dropReported_ = false;
};

// The one logic process: created on the first call while the core module is loaded; null
// without it.
CSSLogicProcess* GetSSLogicProcess();
