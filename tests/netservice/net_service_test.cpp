// The network service module over real loopback sockets: slot announcement, accept, data,
// closes, limits, refusals, time-out and Stop.
#include "modules/net_service.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include "tests/netservice/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace netsvc;
using nettest::ConnectClient;

class NetServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        svc_ = nettest::NewService();
        ASSERT_NE(svc_, nullptr) << "REVedArivuzi.so not loadable from VEVIDOR_BIN";
        msg_ = std::make_unique<NetMsg>();
    }
    void TearDown() override {
        for (int fd : clients_) ::close(fd);
        if (svc_ != nullptr) svc_->Release();
    }

    // Starts on a free port and takes the slot announcements; returns the port.
    std::uint16_t StartAndAnnounce(int capacity) {
        EXPECT_TRUE(svc_->Start(0, capacity));
        for (int i = 0; i < capacity; ++i) {
            EXPECT_TRUE(Next()) << "announcement " << i;
            EXPECT_EQ(msg_->type, NET_MSG_ON_NEW_SLOT);
            EXPECT_EQ(msg_->index, static_cast<std::uint32_t>(i));
        }
        return static_cast<std::uint16_t>(svc_->GetParam(kStatListenPort));
    }

    // Waits (bounded) for the next message.
    bool Next(std::chrono::milliseconds wait = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!svc_->GetMsg(msg_.get())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Waits for a message of the type; data of skipped 101 messages is appended to *data.
    bool NextOfType(std::int32_t type, std::string* data = nullptr,
                    std::chrono::milliseconds wait = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Next(10ms)) continue;
            if (msg_->type == type) return true;
            if (msg_->type == NET_MSG_ON_RECV && data != nullptr) {
                data->append(reinterpret_cast<const char*>(msg_->data), msg_->length);
            }
        }
        return false;
    }

    // Reads 101 messages until `length` bytes arrived.
    std::string ReceiveBytes(std::size_t length) {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (data.size() < length && std::chrono::steady_clock::now() < deadline) {
            if (!Next(10ms)) continue;
            EXPECT_EQ(msg_->type, NET_MSG_ON_RECV);
            EXPECT_LE(msg_->length, kNetMsgDataSize);
            data.append(reinterpret_cast<const char*>(msg_->data), msg_->length);
        }
        return data;
    }

    int Client(std::uint16_t port, const char* from = nullptr, int rcvbuf = 0) {
        const int fd = ConnectClient(port, from, rcvbuf);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        return fd;
    }

    std::uint32_t Accept(std::uint16_t port, int* fd = nullptr) {
        const int c = Client(port);
        if (fd != nullptr) *fd = c;
        EXPECT_TRUE(NextOfType(NET_MSG_ON_CLIENTCONNECT));
        return msg_->index;
    }

    INetService* svc_ = nullptr;
    std::unique_ptr<NetMsg> msg_;
    std::vector<int> clients_;
};

TEST_F(NetServiceTest, AnnouncesSlotsThenCarriesDataBothWaysAndReportsThePeerClose) {
    const std::uint16_t port = StartAndAnnounce(3);
    EXPECT_TRUE(svc_->IsRunning());
    EXPECT_EQ(svc_->GetParam(kStatMaxClient), 3u);
    EXPECT_EQ(svc_->GetParam(kStatFreeClientPool), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(svc_->GetClient(i)->GetIndex(), i);
    EXPECT_EQ(svc_->GetClient(3), nullptr);
    EXPECT_EQ(svc_->GetClient(0)->GetSocket(), -1);

    int fd = -1;
    const std::uint32_t index = Accept(port, &fd);
    INetClient* client = svc_->GetClient(index);
    EXPECT_STREQ(client->GetIP(), "127.0.0.1");
    EXPECT_GE(client->GetSocket(), 0);
    EXPECT_EQ(svc_->GetParam(kStatFreeClientPool), 2u);

    // 10000 bytes in: arrive complete and in order, cut into messages of at most 4096.
    std::string sent(10000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(nettest::SendAll(fd, sent.data(), sent.size()));
    EXPECT_EQ(ReceiveBytes(sent.size()), sent);
    EXPECT_EQ(client->GetBytesReceived(), sent.size());

    // Three Sends out: arrive as one stream.
    ASSERT_TRUE(svc_->Send(index, "abc", 3));
    ASSERT_TRUE(svc_->Send(index, "defg", 4));
    ASSERT_TRUE(svc_->Send(index, "h", 1));
    char buf[8] = {};
    ASSERT_TRUE(nettest::RecvAll(fd, buf, 8));
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(svc_->GetParam(kStatCommitSendBytes), 8u);
    EXPECT_EQ(svc_->GetParam(kStatPushSendMsg), 3u);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (svc_->GetParam(kStatPopSendMsg) != 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(svc_->GetParam(kStatPopSendMsg), 3u);
    EXPECT_EQ(svc_->GetParam(kStatSendBytes), 8u);
    EXPECT_EQ(client->GetBytesSent(), 8u);
    EXPECT_EQ(client->GetCommitSendBuffer(), 0u);

    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLOSE));
    EXPECT_EQ(msg_->index, index);
    EXPECT_EQ(client->GetSocket(), -1);
    EXPECT_FALSE(svc_->Send(index, "x", 1));
    EXPECT_EQ(svc_->GetParam(kStatNormalClose), 1u);
    EXPECT_EQ(svc_->GetParam(kStatFreeClientPool), 2u);  // free once the gate asks again
    EXPECT_FALSE(Next(20ms));
    EXPECT_EQ(svc_->GetParam(kStatFreeClientPool), 3u);
    EXPECT_EQ(svc_->GetParam(kStatRecvQueue), 0u);
    EXPECT_EQ(svc_->GetParam(kStatPushRecvMsg), svc_->GetParam(kStatPopRecvMsg));
    EXPECT_EQ(svc_->GetParam(kStatRecvBytes), sent.size());
}

TEST_F(NetServiceTest, ResetByThePeerGivesOneErrorMessage) {
    const std::uint16_t port = StartAndAnnounce(1);
    int fd = -1;
    const std::uint32_t index = Accept(port, &fd);
    clients_.clear();
    nettest::ResetClose(fd);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CONNECT_ERROR));
    EXPECT_EQ(msg_->index, index);
    EXPECT_FALSE(Next(200ms)) << "a second closing message, type " << msg_->type;
    EXPECT_EQ(svc_->GetParam(kStatErrorClose), 1u);
}

// The statistics named as errors stay at 0 through an ordinary session: the slot announcements
// are not connection messages, the peer closes, the gate closes its end too (the session reset).
TEST_F(NetServiceTest, AnOrdinaryDisconnectCountsNoErrorAndAnnouncementsAreNoMessages) {
    const std::uint16_t port = StartAndAnnounce(3);
    EXPECT_EQ(svc_->GetParam(kStatPushRecvMsg), 0u);
    EXPECT_EQ(svc_->GetParam(kStatPopRecvMsg), 0u);
    EXPECT_EQ(svc_->GetParam(kStatRecvQueue), 0u);
    int fd = -1;
    const std::uint32_t index = Accept(port, &fd);
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLOSE));
    svc_->Close(index);
    EXPECT_FALSE(Next(50ms));
    EXPECT_EQ(svc_->GetParam(kStatPopRecvMsg), 2u) << "connect and close";
    EXPECT_EQ(svc_->GetParam(kStatNormalClose), 1u);
    for (StatId id : {kStatNoConnection, kStatStaleCompletion, kStatErrorClose, kStatRecvError,
                      kStatSendError}) {
        EXPECT_EQ(svc_->GetParam(id), 0u) << kStatNames[id];
    }
}

TEST_F(NetServiceTest, CloseFromAnotherThreadFlushesQueuedBytesThenKicks) {
    const std::uint16_t port = StartAndAnnounce(2);
    int fd = -1;
    const std::uint32_t index = Accept(port, &fd);
    ASSERT_TRUE(svc_->Send(index, "bye", 3));
    std::thread([&] { svc_->Close(index); }).join();
    ASSERT_TRUE(NextOfType(NET_MSG_ON_KICKED));
    EXPECT_EQ(msg_->index, index);
    char buf[3];
    ASSERT_TRUE(nettest::RecvAll(fd, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "bye");
    EXPECT_TRUE(nettest::PeerClosed(fd));
    EXPECT_FALSE(Next(200ms)) << "a second closing message, type " << msg_->type;
    EXPECT_EQ(svc_->GetParam(kStatServiceClose), 1u);
    svc_->Close(index);  // no connection any more: nothing happens
    EXPECT_FALSE(Next(100ms));
}

TEST_F(NetServiceTest, SilentConnectionsTimeOutWhileTalkingOnesStay) {
    svc_->SetParam(kParamTimeoutMs, 300);
    const std::uint16_t port = StartAndAnnounce(2);
    int silentFd = -1, talkFd = -1;
    const std::uint32_t silent = Accept(port, &silentFd);
    const std::uint32_t talker = Accept(port, &talkFd);
    std::atomic<bool> done{false};
    std::thread chatter([&] {
        while (!done) {
            nettest::SendAll(talkFd, "x", 1);
            std::this_thread::sleep_for(50ms);
        }
    });
    const bool kicked = NextOfType(NET_MSG_ON_KICKED, nullptr, 3000ms);
    const std::uint32_t kickedIndex = msg_->index;
    // The talker must survive a further full time-out period.
    bool talkerKicked = false;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
        if (Next(10ms) && msg_->type != NET_MSG_ON_RECV) talkerKicked = true;
    }
    done = true;
    chatter.join();
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kickedIndex, silent);
    EXPECT_FALSE(talkerKicked) << "index " << talker;
    EXPECT_EQ(svc_->GetParam(kStatTimeKick), 1u);
    EXPECT_TRUE(nettest::PeerClosed(silentFd));
}

TEST_F(NetServiceTest, SendLimitsKickAPeerThatStopsReading) {
    svc_->SetParam(kParamMaxQueuedSends, 8);
    svc_->SetParam(kParamMaxSendLength, 100);
    const std::uint16_t port = StartAndAnnounce(1);
    const int fd = Client(port, nullptr, 4096);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLIENTCONNECT));
    const std::uint32_t index = msg_->index;
    (void)fd;

    std::vector<char> big(101, 'b');
    EXPECT_FALSE(svc_->Send(index, big.data(), 101));  // longer than SetParam 1
    EXPECT_EQ(svc_->GetParam(kStatDropPack), 1u);

    // The peer never reads: the kernel buffers fill, then the queue, then the kick.
    bool refused = false;
    for (int i = 0; i < 200000 && !refused; ++i) {
        refused = !svc_->Send(index, big.data(), 100);
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(refused);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_KICKED));
    EXPECT_EQ(svc_->GetParam(kStatMaxQueueKick), 1u);
    EXPECT_EQ(svc_->GetParam(kStatSendQueue), 0u);
    EXPECT_EQ(svc_->GetParam(kStatSendStreamSize), 0u);
}

TEST_F(NetServiceTest, ByteLimitKicksBeforeTheQueueGrowsUnbounded) {
    svc_->SetParam(kParamMaxQueuedSends, 0);
    svc_->SetParam(kParamMaxQueuedBytes, 256 * 1024);
    const std::uint16_t port = StartAndAnnounce(1);
    Client(port, nullptr, 4096);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLIENTCONNECT));
    const std::uint32_t index = msg_->index;
    std::vector<char> chunk(8192, 'c');
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i) {
        refused = !svc_->Send(index, chunk.data(), chunk.size());
        EXPECT_LE(svc_->GetClient(index)->GetCommitSendBuffer(), 256u * 1024);
    }
    ASSERT_TRUE(refused);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_KICKED));
    EXPECT_EQ(svc_->GetParam(kStatMaxQueueKick), 1u);
}

// Slow readers together may not hold more than the total bound: the ones with the most queued
// go first, a reader that keeps up stays.
TEST_F(NetServiceTest, TotalBoundKicksTheConnectionsHoldingTheMost) {
    svc_->SetParam(kParamMaxQueuedSends, 0);
    svc_->SetParam(kParamMaxQueuedBytes, 8u << 20);
    svc_->SetParam(kParamMaxTotalQueuedBytes, 1u << 20);
    const std::uint16_t port = StartAndAnnounce(4);
    std::uint32_t slow[3];
    for (std::uint32_t& index : slow) {
        Client(port, nullptr, 4096);
        ASSERT_TRUE(NextOfType(NET_MSG_ON_CLIENTCONNECT));
        index = msg_->index;
    }
    int keeper = -1;
    const std::uint32_t keeperIndex = Accept(port, &keeper);
    // The kernel takes the first megabytes; then queues grow, the third reader's fastest.
    std::vector<char> chunk(64 * 1024, 's');
    std::set<std::uint32_t> kicked;
    int keeperBytes = 0;
    for (int round = 0; round < 2000 && kicked.empty(); ++round) {
        for (int i = 0; i < 3; ++i) {
            for (int n = 0; n <= i; ++n) svc_->Send(slow[i], chunk.data(), chunk.size());
        }
        if (round % 50 == 0 && svc_->Send(keeperIndex, "k", 1)) ++keeperBytes;
        while (Next(0ms)) {
            if (msg_->type == NET_MSG_ON_KICKED) kicked.insert(msg_->index);
        }
    }
    ASSERT_FALSE(kicked.empty());
    EXPECT_TRUE(kicked.contains(slow[2])) << "the one holding the most goes first";
    EXPECT_FALSE(kicked.contains(keeperIndex));
    EXPECT_GE(svc_->GetParam(kStatMaxQueueKick), 1u);
    std::vector<char> got(static_cast<std::size_t>(keeperBytes));
    EXPECT_TRUE(nettest::RecvAll(keeper, got.data(), got.size()));
}

TEST_F(NetServiceTest, ReadingPausesWhileTheGateDoesNotPumpAndResumesWithoutLoss) {
    svc_->SetParam(kParamRecvPauseBytes, 8192);
    const std::uint16_t port = StartAndAnnounce(1);
    int fd = -1;
    Accept(port, &fd);
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    std::thread sender([&] { nettest::SendAll(fd, sent.data(), sent.size()); });
    std::this_thread::sleep_for(300ms);
    // Without pumping, the service holds at most one read beyond the bound.
    EXPECT_LE(svc_->GetParam(kStatRecvBytes), 8192u + 65536u);
    const std::string got = ReceiveBytes(sent.size());
    sender.join();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes";
}

TEST_F(NetServiceTest, RefusesBeyondCapacityAndReusesASlotOnlyAfterItsCloseWasTaken) {
    const std::uint16_t port = StartAndAnnounce(1);
    int first = -1;
    EXPECT_EQ(Accept(port, &first), 0u);

    const int second = Client(port);
    EXPECT_TRUE(nettest::PeerClosed(second));
    EXPECT_EQ(svc_->GetParam(kStatMaxConnectRefuse), 1u);

    // The first peer leaves, but the gate has not taken the message yet: still no slot.
    ::shutdown(first, SHUT_WR);
    std::this_thread::sleep_for(100ms);
    const int third = Client(port);
    EXPECT_TRUE(nettest::PeerClosed(third));
    EXPECT_EQ(svc_->GetParam(kStatMaxConnectRefuse), 2u);

    // Taken, but the gate may still be handling it: the slot is free once it asks again.
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLOSE));
    const int fourth = Client(port);
    EXPECT_TRUE(nettest::PeerClosed(fourth));
    EXPECT_FALSE(Next(50ms));
    EXPECT_EQ(Accept(port), 0u);
    EXPECT_FALSE(Next(100ms)) << "unexpected message " << msg_->type;
}

TEST_F(NetServiceTest, RefusesNewConnectionsWhileTheReceiveQueueIsOverItsThreshold) {
    svc_->SetParam(kParamRefuseByRecvQueue, 2);
    ASSERT_TRUE(svc_->Start(0, 4));  // four announcements stay queued
    const auto port = static_cast<std::uint16_t>(svc_->GetParam(kStatListenPort));
    EXPECT_TRUE(nettest::PeerClosed(Client(port)));
    EXPECT_EQ(svc_->GetParam(kStatRefuseByRecv), 1u);
    while (svc_->GetMsg(msg_.get())) {
    }
    Accept(port);
}

TEST_F(NetServiceTest, AttackDetectionRefusesAnAddressThatConnectsTooFast) {
    svc_->SetParam(kParamAttackValue, 3);
    const std::uint16_t port = StartAndAnnounce(8);
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) fds.push_back(Client(port, "127.0.0.3"));
    int accepted = 0;
    while (Next(300ms)) accepted += msg_->type == NET_MSG_ON_CLIENTCONNECT;
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(svc_->GetParam(kStatHackerFound), 1u);
    EXPECT_EQ(svc_->GetParam(kStatHackRefuse), 2u);
    // Another address is not affected.
    Client(port, "127.0.0.4");
    EXPECT_TRUE(NextOfType(NET_MSG_ON_CLIENTCONNECT));
}

TEST_F(NetServiceTest, StopClosesEveryConnectionAndAStartAfterwardsWorks) {
    const std::uint16_t port = StartAndAnnounce(4);
    std::vector<int> fds(3);
    for (int& fd : fds) Accept(port, &fd);
    for (int& fd : fds) ASSERT_TRUE(nettest::SendAll(fd, "data", 4));
    std::this_thread::sleep_for(50ms);

    auto stopped = std::async(std::launch::async, [&] { svc_->Stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop hangs";
    EXPECT_FALSE(svc_->IsRunning());
    for (int fd : fds) EXPECT_TRUE(nettest::PeerClosed(fd));
    int kicked = 0;
    while (Next(100ms)) kicked += msg_->type == NET_MSG_ON_KICKED;
    EXPECT_EQ(kicked, 3);
    EXPECT_EQ(ConnectClient(port), -1);

    // A second run announces no slot twice and accepts again.
    ASSERT_TRUE(svc_->Start(0, 4));
    EXPECT_TRUE(svc_->IsRunning());
    const auto port2 = static_cast<std::uint16_t>(svc_->GetParam(kStatListenPort));
    Accept(port2);
    EXPECT_FALSE(svc_->Start(0, 4));  // already running
    svc_->Stop();
    svc_->Stop();  // twice is harmless
}

TEST_F(NetServiceTest, StartFailsCleanlyOnAPortInUseOrABadCapacity) {
    EXPECT_FALSE(svc_->Start(0, 0));
    const std::uint16_t port = StartAndAnnounce(1);
    INetService* other = nettest::NewService();
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->Start(port, 1));
    EXPECT_FALSE(other->IsRunning());
    other->Release();
    Accept(port);
}

TEST_F(NetServiceTest, GarbageAndManyShortLivedPeersLeaveTheServiceConsistent) {
    const std::uint16_t port = StartAndAnnounce(16);
    std::vector<char> noise(3000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
    for (int round = 0; round < 50; ++round) {
        const int fd = ConnectClient(port);
        ASSERT_GE(fd, 0);
        nettest::SendAll(fd, noise.data(), static_cast<std::size_t>(round * 60));
        if (round % 2 == 0) {
            nettest::ResetClose(fd);
        } else {
            ::close(fd);
        }
        while (svc_->GetMsg(msg_.get())) {
        }
    }
    // Every peer is accounted for exactly once and every slot comes back.
    auto closes = [&] {
        // Peers that were gone before their accept finished are refused or counted as
        // failed accepts instead.
        return svc_->GetParam(kStatNormalClose) + svc_->GetParam(kStatErrorClose) +
               svc_->GetParam(kStatMaxConnectRefuse) + svc_->GetParam(kStatAcceptError);
    };
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while ((closes() != 50 || svc_->GetParam(kStatRecvQueue) != 0) &&
           std::chrono::steady_clock::now() < deadline) {
        while (svc_->GetMsg(msg_.get())) {
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(svc_->GetParam(kStatFreeClientPool), 16u);
    EXPECT_EQ(closes(), 50u);
    EXPECT_EQ(svc_->Maintain(), 0);
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using namespace netsvc;

// A freed slot goes to the back of the line, and the pump is told when messages wait.
TEST_F(NetServiceTest, FreedSlotsAreTakenLastAndThePumpIsNotified) {
    static std::atomic<int> notices{0};
    notices = 0;
    int context = 0;
    svc_->SetMsgNotify(
        [](void* c) {
            if (c != nullptr) ++notices;
        },
        &context);
    const std::uint16_t port = StartAndAnnounce(3);
    EXPECT_GE(notices.load(), 1);

    int first = -1;
    EXPECT_EQ(Accept(port, &first), 0u);
    ::shutdown(first, SHUT_WR);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLOSE));
    EXPECT_FALSE(Next(50ms));  // the gate is done with the close: slot 0 is free
    int before = notices.load();
    // Slot 0 is free again, but 1 and 2 have waited longer.
    EXPECT_EQ(Accept(port), 1u);
    EXPECT_GT(notices.load(), before);
    EXPECT_EQ(Accept(port), 2u);
    EXPECT_EQ(Accept(port), 0u);
    svc_->SetMsgNotify(nullptr, nullptr);
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using namespace netsvc;

// The I/O threads of the service that runs in this process, by their names.
int IoThreadCount() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("netsvc-io", 0) == 0) ++count;
    }
    ::closedir(tasks);
    return count;
}

// Send writes directly while the socket takes the bytes and queues for the I/O thread once it
// does not; SendQueued always leaves the writing to the I/O thread. Mixed, with a reader that
// falls behind and catches up, every byte arrives once, in order.
TEST_F(NetServiceTest, DirectWritesAndQueuedBytesKeepTheirOrder) {
    const std::uint16_t port = StartAndAnnounce(1);
    const int fd = Client(port, nullptr, 4096);
    ASSERT_TRUE(NextOfType(NET_MSG_ON_CLIENTCONNECT));
    const std::uint32_t index = msg_->index;
    svc_->SetParam(kParamMaxQueuedSends, 0);
    svc_->SetParam(kParamMaxQueuedBytes, 64u << 20);
    constexpr int kChunks = 8000;
    constexpr std::size_t kChunk = 1000;
    std::string all;
    for (int i = 0; i < kChunks; ++i) {
        std::string chunk(kChunk, '\0');
        for (std::size_t k = 0; k < kChunk; ++k) chunk[k] = static_cast<char>((i * 13 + k) & 0xFF);
        const auto length = static_cast<std::uint32_t>(chunk.size());
        ASSERT_TRUE(i % 3 == 0 ? svc_->SendQueued(index, chunk.data(), length)
                               : svc_->Send(index, chunk.data(), length));
        all += chunk;
    }
    EXPECT_GT(svc_->GetClient(index)->GetCommitSendBuffer(), 0u)
        << "the socket must have filled for this test to mean anything";
    std::string back(all.size(), '\0');
    ASSERT_TRUE(nettest::RecvAll(fd, back.data(), back.size()));
    EXPECT_EQ(back, all);
    EXPECT_EQ(svc_->GetParam(kStatSendBytes), all.size());
    EXPECT_EQ(svc_->GetParam(kStatPopSendMsg), static_cast<std::uint64_t>(kChunks));
    EXPECT_EQ(svc_->GetParam(kStatSendQueue), 0u);
    EXPECT_EQ(svc_->GetParam(kStatSendStreamSize), 0u);
}

// Connections spread over several I/O threads: each one's bytes arrive whole and in order both
// ways while all of them talk at once, and the counters kept per thread add up.
TEST_F(NetServiceTest, SeveralIoThreadsCarryTheConnectionsInOrder) {
    constexpr int kConnections = 6;
    constexpr std::size_t kBytes = 20000;
    svc_->SetParam(kParamIoThreads, 3);
    const std::uint16_t port = StartAndAnnounce(kConnections);
    // The threads name themselves as they begin.
    for (int i = 0; i < 300 && IoThreadCount() != 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(IoThreadCount(), 3);

    std::vector<int> fds(kConnections, -1);
    std::vector<std::uint32_t> slotOf(kConnections);
    for (int c = 0; c < kConnections; ++c) slotOf[c] = Accept(port, &fds[c]);

    // Every client sends its own pattern; the pump echoes each 101 message to its slot.
    auto pattern = [](int c, std::size_t i) { return static_cast<char>((i * 31 + c * 7) & 0xFF); };
    std::vector<std::string> sent(kConnections, std::string(kBytes, '\0'));
    for (int c = 0; c < kConnections; ++c) {
        for (std::size_t i = 0; i < kBytes; ++i) sent[c][i] = pattern(c, i);
    }
    std::vector<std::future<bool>> writers;
    for (int c = 0; c < kConnections; ++c) {
        writers.push_back(std::async(std::launch::async, [&, c] {
            return nettest::SendAll(fds[c], sent[c].data(), sent[c].size());
        }));
    }
    std::size_t echoed = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (echoed < kBytes * kConnections && std::chrono::steady_clock::now() < deadline) {
        if (!Next(10ms)) continue;
        ASSERT_EQ(msg_->type, NET_MSG_ON_RECV);
        ASSERT_TRUE(svc_->Send(msg_->index, msg_->data, msg_->length));
        echoed += msg_->length;
    }
    for (auto& w : writers) EXPECT_TRUE(w.get());
    ASSERT_EQ(echoed, kBytes * kConnections);
    for (int c = 0; c < kConnections; ++c) {
        std::string back(kBytes, '\0');
        ASSERT_TRUE(nettest::RecvAll(fds[c], back.data(), back.size())) << "connection " << c;
        EXPECT_EQ(back, sent[c]) << "connection " << c << " on slot " << slotOf[c];
    }
    EXPECT_EQ(svc_->GetParam(kStatRecvBytes), kBytes * kConnections);
    const auto sentDeadline = std::chrono::steady_clock::now() + 3s;
    while (svc_->GetParam(kStatSendBytes) < kBytes * kConnections &&
           std::chrono::steady_clock::now() < sentDeadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(svc_->GetParam(kStatSendBytes), kBytes * kConnections);
    EXPECT_EQ(svc_->GetParam(kStatSendStreamSize), 0u);
    EXPECT_EQ(svc_->GetParam(kStatSendQueue), 0u);

    // Stop closes every connection, whichever thread holds it: one 107 each.
    svc_->Stop();
    int kicked = 0;
    while (svc_->GetMsg(msg_.get())) kicked += msg_->type == NET_MSG_ON_KICKED ? 1 : 0;
    EXPECT_EQ(kicked, kConnections);
    EXPECT_EQ(IoThreadCount(), 0);
}

}  // namespace
