// The client process on the real network service module over loopback: client bytes in,
// route-bound packets out, answers enciphered back to the client, kicks closing the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "client/client_process.h"
#include "packet/packet_pool.h"
#include "tests/client/client_wire.h"
#include "tests/netservice/test_support.h"

namespace {

using testing_support::ClientFrame;
using testing_support::ReadGateFrames;
using testing_support::VersionRecord;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The service parameter id read back in SetUp as the listening port, since StartService is given
// port 0.
constexpr int kStatListenPort = 38;

// The route link query reports the link as up, so accepts are never refused for a down link.
bool LinkUp() {
    return true;
}

// A loopback client whose reads give up after 200 ms.
int Connect(std::uint16_t port) {
    const int fd = nettest::ConnectClient(port);
    if (fd >= 0) {
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    return fd;
}

class ClientLoopbackTest : public ::testing::Test {
  protected:
    // The pool is created before its in-use count is taken, so that count is the baseline TearDown
    // checks. Four slots are started, and the pool-size wait lets the workers set them up before a
    // test connects.
    void SetUp() override {
        (void)GetPacketPool();
        poolStart_ = MMORPG::PacketsInUse();
        proc_ = std::make_unique<ClientProcess>();
        proc_->SetRouteLinkQuery(&LinkUp);
        ASSERT_TRUE(proc_->StartService(0, 4));
        port_ = static_cast<std::uint16_t>(proc_->GetService()->GetParam(kStatListenPort));
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(RunUntil([&] { return proc_->GetPoolSize() == 4; }));
    }
    // Sockets close before the process is destroyed, so the sessions end and give their packets
    // back before the balance check.
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
        proc_.reset();
        EXPECT_EQ(MMORPG::PacketsInUse(), poolStart_) << "pool out of balance";
    }

    // Worker rounds plus the route stand-in until the condition holds (at most 3 s).
    bool RunUntil(const std::function<bool()>& done) {
        // Each pass runs one worker round and one route pass before testing the condition, so the
        // gate has had a chance to act first; the 1 ms sleep gives loopback bytes time to arrive.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline) {
            proc_->ProcessRound();
            Route();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // The condition only watches the clock, so this runs rounds for the whole span.
    void RunFor(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        RunUntil([&] { return std::chrono::steady_clock::now() >= until; });
    }
    // The route server stand-in: logs every connection in and echoes its data.
    void Route() {
        MMORPG::MMORPGPacket_Stack work;
        for (ClientUser* s : proc_->GetOnlineClients()) {
            while (s->GetRouteQueue().PacketPop(&work) != 0) {
                ++routed_;
                if (work.GetPackType() == kPackConnect) {
                    s->SetSessionID(0x1000u + static_cast<std::uint32_t>(s->GetPoolIndex()));
                    s->SetPlayerIndexInGameServer(s->GetPoolIndex());
                    s->SetState(SessionState::kLoggedIn);
                } else if (work.GetPackType() == kPackClientData) {
                    s->SendToClient(work.Body());
                } else if (work.IsLastPack()) {
                    s->ResetObj();
                }
            }
        }
    }
    // Only sockets that connected are kept for TearDown to close.
    int NewClient() {
        const int fd = Connect(port_);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // Reads what arrives within the condition's rounds.
    Bytes ReadFor(int fd, std::size_t want) {
        // Non-blocking reads collect bytes until want have come or RunUntil's 3 s pass, so a short
        // result shows up in the caller's comparison.
        Bytes got;
        RunUntil([&] {
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
            return got.size() >= want;
        });
        return got;
    }

    int poolStart_ = 0;
    std::unique_ptr<ClientProcess> proc_;
    std::uint16_t port_ = 0;
    std::vector<int> fds_;
    int routed_ = 0;
};

TEST_F(ClientLoopbackTest, PacketsTravelToTheRouteSideAndAnswersComeBackEnciphered) {
    const int fd = NewClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil([&] { return proc_->GetOnlineCount() == 1; }));
    ClientUser* s = proc_->GetOnlineClient(0);
    ASSERT_TRUE(RunUntil([&] { return s->State() == SessionState::kLoggedIn; }));
    // The version record and three packets in one write, the last split over two writes.
    Bytes stream = ClientFrame(VersionRecord(), 250);
    const std::vector<Bytes> packets = {{1, 2, 3}, Bytes(300, 0x7E), Bytes(1024, 0x01)};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes f = ClientFrame(packets[i], 251 + static_cast<int>(i));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The last 500 bytes go later; the 1024-byte packet's frame is longer than that, so the cut
    // falls inside it and the gate must hold the partial frame across rounds.
    const std::size_t half = stream.size() - 500;
    ASSERT_EQ(::send(fd, stream.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    RunFor(50ms);
    ASSERT_EQ(::send(fd, stream.data() + half, stream.size() - half, MSG_NOSIGNAL),
              static_cast<ssize_t>(stream.size() - half));
    std::size_t expected = 0;
    // Each answer is a gate frame with a 6-byte head: 9 + 306 + 1030 = 1345 bytes.
    for (const Bytes& p : packets) expected += 6 + p.size();
    const Bytes got = ReadFor(fd, expected);
    EXPECT_EQ(ReadGateFrames(got), packets);
    EXPECT_EQ(s->GetPackOrder(), 254);
}

TEST_F(ClientLoopbackTest, WrongVersionIsKickedAndClosed) {
    const int fd = NewClient();
    ASSERT_GE(fd, 0);
    // Version 1 does not match the gate's, so it answers with the reason frame 1 4 102, 6 + 3 = 9
    // bytes, and kicks the client.
    const Bytes frame = ClientFrame(VersionRecord(1), 250);
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    const auto start = std::chrono::steady_clock::now();
    const Bytes got = ReadFor(fd, 9);
    EXPECT_EQ(ReadGateFrames(got), (std::vector<Bytes>{{1, 4, 102}}));
    // The gate closes the connection after the kick delay.
    bool closed = false;
    RunUntil([&] {
        std::uint8_t b;
        const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        closed = n == 0;
        return closed;
    });
    EXPECT_TRUE(closed);
    // At least 450 ms from the send to the close: the kick delay with some slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(RunUntil([&] { return proc_->GetOnlineCount() == 0; }));
}

// A frame head announcing more than the largest packet is a kick: the client reads its reason,
// the gate reads and drops the body the client keeps sending, and closes the connection after
// the kick delay in order (end of stream, not a reset), so that the reason is not lost.
TEST_F(ClientLoopbackTest, OverLongFrameIsKickedAndClosedInOrder) {
    const int fd = NewClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil([&] {
        return proc_->GetOnlineCount() == 1 && proc_->GetOnlineClient(0)->State() == SessionState::kLoggedIn;
    }));
    Bytes stream = ClientFrame(VersionRecord(), 250);
    const Bytes head = {0xFF, 0xCC, 0xD0, 0x07};  // 2000 bytes, the limit is 1024
    stream.insert(stream.end(), head.begin(), head.end());
    ASSERT_EQ(::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(stream.size()));
    const auto start = std::chrono::steady_clock::now();
    // The body follows in pieces over 300 ms, while the kick waits for its delay.
    Bytes got;
    const Bytes piece(100, 0x5A);
    // Twenty pieces of 100 bytes are exactly the announced 2000-byte body; after each come 15 ms
    // of rounds and one read, where a 0 would mean the gate closed too early.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece.size()));
        RunFor(15ms);
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
        ASSERT_NE(n, 0) << "closed before the kick delay";
    }
    std::optional<std::chrono::steady_clock::duration> closedAfter;
    int error = 0;
    // Reads go on until end of stream or a real error; EAGAIN only means nothing has arrived yet.
    RunUntil([&] {
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.insert(got.end(), buffer, buffer + n);
        if (n == 0) closedAfter = std::chrono::steady_clock::now() - start;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        return closedAfter.has_value() || error != 0;
    });
    EXPECT_EQ(ReadGateFrames(got), (std::vector<Bytes>{{1, 4, 108}}));
    EXPECT_EQ(error, 0) << "the connection was reset";
    ASSERT_TRUE(closedAfter.has_value());
    // The close must land inside the window of 500 to 1000 ms after the send that the kick delay
    // allows.
    EXPECT_GE(*closedAfter, 500ms);
    EXPECT_LE(*closedAfter, 1000ms);
    EXPECT_TRUE(RunUntil([&] { return proc_->GetOnlineCount() == 0; }));
}

TEST_F(ClientLoopbackTest, DisconnectInTheMiddleOfAFrameFreesTheSlot) {
    const int fd = NewClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RunUntil([&] {
        return proc_->GetOnlineCount() == 1 && proc_->GetOnlineClient(0)->State() == SessionState::kLoggedIn;
    }));
    Bytes stream = ClientFrame(VersionRecord(), 250);
    const Bytes f = ClientFrame(Bytes(200, 0x33), 251);
    // The frame behind the version record is cut after 80 of its bytes, so the gate holds a
    // partial frame when the client leaves.
    stream.insert(stream.end(), f.begin(), f.begin() + 80);
    ASSERT_GT(::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL), 0);
    // Waiting for order 251 makes sure the version record was taken before the socket closes.
    RunUntil([&] { return proc_->GetOnlineClient(0)->GetPackOrder() == 251; });
    ::close(fd);
    // fds_ is cleared so TearDown does not close this descriptor a second time.
    fds_.clear();
    EXPECT_TRUE(RunUntil([&] { return proc_->GetOnlineCount() == 0; }));
    // A new client gets a clean slot.
    const int again = NewClient();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(RunUntil([&] {
        return proc_->GetOnlineCount() == 1 && proc_->GetOnlineClient(0)->State() == SessionState::kLoggedIn;
    }));
    // The new connection starts its orders at 250 again; its 2-byte packet comes back as an 8-byte
    // gate frame.
    Bytes next = ClientFrame(VersionRecord(), 250);
    const Bytes data = ClientFrame(Bytes{4, 4}, 251);
    next.insert(next.end(), data.begin(), data.end());
    ASSERT_GT(::send(again, next.data(), next.size(), MSG_NOSIGNAL), 0);
    EXPECT_EQ(ReadGateFrames(ReadFor(again, 8)), (std::vector<Bytes>{{4, 4}}));
}

}  // namespace
