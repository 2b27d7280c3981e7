// SSNetCore: the status link's TCP client. One thread of its own keeps the link: it receives
// and cuts frames into a bounded queue, writes what Send queued, and while the link is down
// tries again every 2 s.
//
//   frame:  FF CC | u32 length (LE) | length bytes = 9-byte head + body
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/ss_net_core.h"

namespace sscore {

class SSNetCore final : public ISSNetCore {
  public:
    // The largest frame the status server may send (payload bytes); a longer one drops the link.
    static constexpr std::size_t kMaxFrame = 16u * 1024 * 1024;
    // The largest packet the gate sends (a compressed log file can be large).
    static constexpr std::size_t kMaxSendFrame = 64u * 1024 * 1024;
    // Bytes queued for sending and not yet written; beyond it Send refuses.
    static constexpr std::size_t kMaxSendQueue = 96u * 1024 * 1024;
    // Received packets and bytes waiting for Recv; beyond either the core stops reading the
    // socket until Recv has taken some (nothing is dropped).
    static constexpr std::size_t kMaxRecvQueue = 100000;
    static constexpr std::size_t kMaxRecvBytes = 64u * 1024 * 1024;
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kReconnectPauseMs = 2000;

    SSNetCore();
    ~SSNetCore();
    SSNetCore(const SSNetCore&) = delete;
    SSNetCore& operator=(const SSNetCore&) = delete;

    int Start() override { return 1; }
    bool Connect(const char* address, int port) override;
    int Resume() override { return 1; }
    void Close() override;
    bool IsConnected() override { return connected_.load(); }
    bool NeedLogin() override { return needLogin_.load(); }
    void ClearNeedLogin() override { needLogin_.store(false); }
    bool Send(const std::uint8_t* head, int headLength, const std::uint8_t* body,
              int bodyLength) override;
    bool Recv(ISSPacketSink* packet) override;
    unsigned GetRecvCount() override { return recvCount_.load(); }
    void Release() override { Close(); }
    void SetLog(LogObject* log) override { log_.store(log); }
    void SetNotify(SSNetCoreNotify notify, void* context) override;

  private:
    // A connected socket within kConnectTimeoutMs (or until Close), else -1 with `why` set.
    int ConnectOnce(std::string& why);
    void Run();
    // Reads what is there; false when the link must be dropped (`why` says why).
    bool ReadSome(std::string& why);
    // Writes what the socket takes; false on a failed write.
    bool WriteSome(std::string& why);
    void DropLink(const std::string& why);
    void Notify();
    void Wake();
    // Waits up to ms for a wake (Close, Send); true when woken.
    bool WaitWake(int ms);

    std::string address_;
    int port_ = 0;
    int wakeFd_ = -1;
    std::thread thread_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> needLogin_{false};
    std::atomic<LogObject*> log_{nullptr};

    // The socket belongs to the core's thread once it runs; Connect sets it before.
    int fd_ = -1;
    std::vector<std::uint8_t> in_;

    std::mutex sendLock_;
    std::vector<std::uint8_t> out_;
    std::size_t outPos_ = 0;
    bool sendFullReported_ = false;

    std::mutex recvLock_;
    std::deque<std::vector<std::uint8_t>> recv_;
    std::atomic<unsigned> recvCount_{0};
    std::size_t recvBytes_ = 0;
    // Set while the receive queue is over its bounds: the socket is not read.
    std::atomic<bool> recvFull_{false};

    std::mutex notifyLock_;
    SSNetCoreNotify notify_ = nullptr;
    void* notifyContext_ = nullptr;

    std::mutex controlLock_;  // Connect and Close one at a time
};

}  // namespace sscore
