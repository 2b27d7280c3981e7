// The PROXY stage of a client session against a scripted network service: a relayed
// connection is judged only once its header names the client, within the time limit; LOCAL
// headers and broken ones close the connection without announcing a client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/client_process.h"
#include "client/client_user.h"
#include "client/proxy_header.h"
#include "packet/packet_pool.h"
#include "tests/client/client_wire.h"
#include "tests/client/fake_net_service.h"
#include "tests/packet/log_capture.h"

namespace {

using testing_support::ClientFrame;
using testing_support::FakeNetService;
using testing_support::LogCapture;
using testing_support::VersionRecord;
using Bytes = std::vector<std::uint8_t>;

// Every reading of the clock moves it on by 1 ms, as a busy worker round would.
std::atomic<std::uint32_t> g_tick{1000};
std::uint32_t MovingTick() {
    return g_tick.fetch_add(1);
}
bool LinkUp() {
    return true;
}

Bytes AsBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class ProxySessionTest : public ::testing::Test {
  protected:
    static constexpr int kSlots = 3;
    static constexpr const char* kBalancer = "10.0.0.5";

    void SetUp() override {
        (void)GetPacketPool();
        g_tick = 1000;
        svc_ = new FakeNetService(kSlots);
        proc_ = std::make_unique<ClientProcess>(svc_);
        proc_->SetTickSource(&MovingTick);
        proc_->SetRouteLinkQuery(&LinkUp);
        proc_->SetProxySources(ProxySourceList::Parse("10.0.0.0/24", nullptr));
        ASSERT_TRUE(proc_->StartService(19006, kSlots));
        svc_->AnnounceSlots();
        proc_->ProcessNetMsg();
    }
    void TearDown() override {
        for (int i = 0; i < kSlots; ++i) Drain(i);
    }

    ClientUser& S(int i) { return *proc_->GetClientByIndex(i); }
    void Round(std::uint32_t advanceMs = 0) {
        g_tick += advanceMs;
        proc_->ProcessRound();
    }
    void Accept(int i, const std::string& ip) {
        svc_->Accept(static_cast<std::uint32_t>(i), ip);
        Round();
    }
    void Recv(int i, const Bytes& bytes) {
        svc_->Push(NET_MSG_ON_RECV, static_cast<std::uint32_t>(i), bytes);
        Round();
    }
    // The route-bound packets' types and bodies, taken off the queue.
    std::vector<std::pair<int, Bytes>> Drain(int i) {
        std::vector<std::pair<int, Bytes>> out;
        MMORPG::MMORPGPacket_Stack work;
        while (S(i).GetRouteQueue().PacketPop(&work) != 0) {
            out.push_back(
                {work.m_PackHead.PackType, Bytes(work.Body().begin(), work.Body().end())});
        }
        return out;
    }
    static std::string NoticeAddress(const Bytes& notice) {
        std::string text(notice.begin() + 5, notice.end());
        return text.substr(0, text.find('\0'));
    }

    FakeNetService* svc_ = nullptr;  // owned by proc_
    std::unique_ptr<ClientProcess> proc_;
    LogCapture log_;
};

TEST_F(ProxySessionTest, HeaderAndFirstPacketInOneChunkAnnounceTheRelayedClient) {
    Accept(0, kBalancer);
    EXPECT_TRUE(Drain(0).empty());  // nothing is judged before the header
    EXPECT_EQ(S(0).GetState(), 0);
    EXPECT_TRUE(S(0).AwaitsProxyHeader());

    Bytes chunk = AsBytes(ProxyHeader::BuildV2("2001:db8::42", "::1", 40000, 19006));
    Bytes version = ClientFrame(VersionRecord(), 250);
    chunk.insert(chunk.end(), version.begin(), version.end());
    Recv(0, chunk);
    auto routed = Drain(0);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].first, 4);
    EXPECT_EQ(NoticeAddress(routed[0].second), "2001:db8::42");
    EXPECT_EQ(S(0).GetIP(), "2001:db8::42");
    EXPECT_EQ(S(0).GetPeerIP(), kBalancer);
    EXPECT_EQ(S(0).GetPackOrder(), 251);  // the version record after the header was read
    EXPECT_EQ(proc_->GetConnectStatic().recordCount(), 1);
    EXPECT_EQ(proc_->GetProxyRelayedCount(), 1u);

    // The slot's next connection, not from a balancer, has its own address again.
    svc_->PeerClose(0);
    Round();
    Accept(0, "192.0.2.7");
    routed = Drain(0);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(NoticeAddress(routed[0].second), "192.0.2.7");
}

TEST_F(ProxySessionTest, TimeLimitLocalAndBrokenHeaders) {
    Accept(0, kBalancer);
    Accept(1, kBalancer);
    Accept(2, kBalancer);
    Recv(1, AsBytes(ProxyHeader::BuildV2("0.0.0.0", "0.0.0.0", 0, 0, true)));
    EXPECT_EQ(svc_->Closes(1), 1);
    EXPECT_EQ(proc_->GetProxyLocalCount(), 1u);
    Recv(2, AsBytes("PROXY TCP4 1.2.3.4"));  // a header begun, never ended

    Round(ClientProcess::kProxyHeaderTimeoutMs - 100);
    EXPECT_EQ(svc_->Closes(0), 0);
    EXPECT_EQ(svc_->Closes(2), 0);
    Round(200);
    EXPECT_EQ(svc_->Closes(0), 1);
    EXPECT_EQ(svc_->Closes(2), 1);
    EXPECT_EQ(proc_->GetProxyFailureCount(), 2u);
    EXPECT_TRUE(log_.Has(kLevelWarn, "PROXY header missing from 10.0.0.5 (pool index 0)"));
    EXPECT_EQ(proc_->GetProxyLocalCount(), 1u);  // the health check is no failure
    for (int i = 0; i < kSlots; ++i) EXPECT_TRUE(Drain(i).empty()) << i;
    EXPECT_EQ(proc_->GetConnectStatic().recordCount(), 0);
}

TEST_F(ProxySessionTest, RelayedClientsMeetTheAcceptFilterAndAttackDetection) {
    proc_->GetAttackGuard().SetLimit(1);
    const std::string header = ProxyHeader::BuildV1("198.51.100.3", "10.0.0.1", 5, 6);
    Accept(0, kBalancer);
    Recv(0, AsBytes(header));
    EXPECT_EQ(Drain(0).size(), 1u);
    Accept(1, kBalancer);
    Recv(1, AsBytes(header));  // a second connection of that client within the second
    EXPECT_TRUE(Drain(1).empty());
    EXPECT_EQ(svc_->Closes(1), 1);
    EXPECT_EQ(proc_->GetAttackGuard().FoundCount(), 1u);
    // Not from a balancer: a header is just client bytes, the peer is the client.
    Accept(2, "10.0.1.9");
    auto routed = Drain(2);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(NoticeAddress(routed[0].second), "10.0.1.9");
}

}  // namespace
