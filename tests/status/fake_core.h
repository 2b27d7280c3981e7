// Test helper: a status network core that records what is sent and hands out queued packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "modules/ss_net_core.h"
#include "packet/pack_head.h"

namespace testing_support {

// A single process-wide core that tests install through Get. Its queues and switches persist
// between tests, so each user calls Reset first.
class FakeCore final : public ISSNetCore {
  public:
    // One Send call. Head and body are copied separately so tests can compare each part on its
    // own.
    struct Sent {
        std::vector<std::uint8_t> head;
        std::vector<std::uint8_t> body;
    };

    // A function-local static: built on first use and shared by every test in the process.
    static FakeCore& instance() {
        static FakeCore core;
        return core;
    }
    static ISSNetCore* Get() { return &instance(); }

    // Start and Resume return fixed values so tests can see them passed through. The logic tests
    // expect 7 from Start and 8 from Resume.
    int Start() override { return 7; }
    bool Connect(const char*, int) override { return connectAnswer; }
    int Resume() override { return 8; }
    // Counts Close calls; Reset does not clear this counter.
    void Close() override { closed = closed + 1; }
    bool IsConnected() override { return connected; }
    bool NeedLogin() override { return needLogin; }
    void ClearNeedLogin() override { needLogin = false; }
    bool Send(const std::uint8_t* head, int headLength, const std::uint8_t* body,
              int bodyLength) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({std::vector<std::uint8_t>(head, head + headLength),
                        std::vector<std::uint8_t>(body, body + bodyLength)});
        return sendAnswer;
    }
    // The packet is moved out under the lock, and the sink's Take runs only after the lock is
    // released.
    bool Recv(ISSPacketSink* packet) override {
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (incoming.empty()) return false;
            bytes = std::move(incoming.front());
            incoming.pop_front();
        }
        packet->Take(bytes.data(), bytes.size());
        return true;
    }
    // Reports the packets still waiting in incoming, not the number already handed out.
    unsigned GetRecvCount() override {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<unsigned>(incoming.size());
    }
    void Release() override {}
    void SetLog(LogObject*) override {}
    void SetNotify(SSNetCoreNotify, void*) override {}

    // Queues a request {body} from the status server with the pool index given.
    void Queue(std::vector<std::uint8_t> body, std::uint16_t pool = 0) {
        tagPackHead head;
        head.PoolIndex = pool;
        head.DestServerType = stVevIdor;
        head.SrcServerType = stStatusLink;
        // The head's bytes come first and the body follows in the same buffer, so Recv delivers
        // head and body to the sink as one packet.
        auto bytes = head.Bytes();
        std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
        packet.insert(packet.end(), body.begin(), body.end());
        std::lock_guard<std::mutex> lock(mutex);
        incoming.push_back(std::move(packet));
    }
    std::vector<Sent> TakeSent() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }
    // Restores the queues and the answer switches to their starting values. The closed counter is
    // left as it is.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        sent.clear();
        incoming.clear();
        connected = true;
        needLogin = false;
        connectAnswer = true;
        sendAnswer = true;
    }

    // Guards sent and incoming. The flags are atomics and are read without this lock.
    std::mutex mutex;
    std::vector<Sent> sent;
    std::deque<std::vector<std::uint8_t>> incoming;
    std::atomic<bool> connected{true};
    std::atomic<bool> needLogin{false};
    std::atomic<bool> connectAnswer{true};
    std::atomic<bool> sendAnswer{true};
    std::atomic<int> closed{0};
};

}  // namespace testing_support
