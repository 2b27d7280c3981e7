// The client session and the client process against a scripted network service: message
// sequences, checks and kicks, route-bound queueing, send grouping and the session reset. A
// small route consumer stands in for the route link. Every test ends with the pool balanced.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "client/client_process.h"
#include "client/client_user.h"
#include "client/close_reason.h"
#include "client/kick_counters.h"
#include "client/refuse_reason.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/packet_pool.h"
#include "tests/client/client_wire.h"
#include "tests/client/fake_net_service.h"
#include "tests/client/temp_dir.h"
#include "tests/packet/log_capture.h"

namespace {

using testing_support::ClientFrame;
using testing_support::FakeNetService;
using testing_support::LogCapture;
using testing_support::ReadGateFrames;
using testing_support::VersionRecord;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWarn = kLevelWarn;
constexpr int kDebugLevel = kLevelDebug;

std::atomic<std::uint32_t> g_tick{1000};
std::atomic<bool> g_linkUp{true};
std::uint32_t FakeTick() {
    return g_tick.load();
}
bool FakeLink() {
    return g_linkUp.load();
}

// What the route link would have taken from a session's route-bound queue.
struct RoutePacket {
    tagPackHead head;
    Bytes body;
    bool last = false;
};

class ClientSessionTest : public ::testing::Test {
  protected:
    static constexpr int kSlots = 4;

    void SetUp() override {
        (void)GetPacketPool();
        poolStart_ = MMORPG::PacketsInUse();
        g_tick = 1000;
        g_linkUp = true;
        svc_ = new FakeNetService(kSlots);
        proc_ = std::make_unique<ClientProcess>(svc_);
        proc_->SetTickSource(&FakeTick);
        proc_->SetRouteLinkQuery(&FakeLink);
        ASSERT_TRUE(proc_->StartService(19006, kSlots));
        svc_->AnnounceSlots();
        proc_->ProcessNetMsg();
        ASSERT_EQ(proc_->GetPoolSize(), kSlots);
    }
    void TearDown() override {
        proc_.reset();
        EXPECT_EQ(MMORPG::PacketsInUse(), poolStart_) << "pool out of balance";
    }

    ClientUser& S(int i) { return *proc_->GetClientByIndex(i); }
    void Pump() { proc_->ProcessNetMsg(); }
    // One worker round after the clock moved on.
    void Round(std::uint32_t advanceMs = 0) {
        g_tick += advanceMs;
        proc_->ProcessRound();
    }

    // The route consumer: drains the queue, resets the session after its last packet.
    std::vector<RoutePacket> Drain(int i) {
        std::vector<RoutePacket> out;
        MMORPG::MMORPGPacket_Stack work;
        while (S(i).GetRouteQueue().PacketPop(&work) != 0) {
            out.push_back({work.m_PackHead, Bytes(work.Body().begin(), work.Body().end()),
                           work.IsLastPack()});
            if (work.IsLastPack()) S(i).ResetObj();
        }
        return out;
    }
    // Accepts a connection on slot i and takes the connect notice.
    void Accept(int i, const std::string& ip = "10.1.2.3") {
        svc_->Accept(static_cast<std::uint32_t>(i), ip);
        Pump();
    }
    // The route server's log-in reply, as the route link applies it.
    void Login(int i, std::uint32_t sid, std::int32_t player) {
        S(i).SetSessionID(sid);
        S(i).SetPlayerIndexInGameServer(player);
        S(i).SetState(SessionState::kLoggedIn);
    }
    void Recv(int i, std::span<const std::uint8_t> bytes) {
        svc_->Push(NET_MSG_ON_RECV, static_cast<std::uint32_t>(i), bytes);
        Pump();
    }
    void SendPacket(int i, const Bytes& plain) { Recv(i, ClientFrame(plain, S(i).GetPackOrder())); }
    // Accepted, version record passed, logged in, connect notice drained.
    void Online(int i, std::uint32_t sid, std::int32_t player) {
        Accept(i);
        SendPacket(i, VersionRecord());
        ASSERT_EQ(S(i).GetPackOrder(), 251);
        Drain(i);
        Login(i, sid, player);
    }
    std::vector<Bytes> ClientReceived(int i) {
        return ReadGateFrames(svc_->TakeSent(static_cast<std::uint32_t>(i)));
    }

    int poolStart_ = 0;
    FakeNetService* svc_ = nullptr;  // owned by proc_
    std::unique_ptr<ClientProcess> proc_;
    LogCapture log_;
};

TEST_F(ClientSessionTest, ConstructionValues) {
    EXPECT_EQ(proc_->GetMinSendInterval(), 20u);
    EXPECT_EQ(proc_->GetMaxPackToSend(), 270);
    EXPECT_EQ(proc_->GetMaxClientPackLen(), 1024);
    EXPECT_EQ(proc_->GetMaxClientPackPile(), 100);
    EXPECT_EQ(proc_->GetAppVersion(), 0u);
    EXPECT_EQ(proc_->GetEffectiveAppVersion(), 153518004u);
    EXPECT_FALSE(proc_->GetRefuseConnect());
    EXPECT_EQ(svc_->lastParamId_, 1);
    EXPECT_EQ(svc_->lastParamValue_, 536870912u);
    EXPECT_EQ(S(2).GetPlayerIndexInGameServer(), -1);
    EXPECT_EQ(S(2).GetPackOrder(), 250);
    EXPECT_EQ(proc_->GetClientByIndex(-1), nullptr);
    EXPECT_EQ(proc_->GetClientByIndex(kSlots), nullptr);
    EXPECT_EQ(proc_->INetProcess::GetClientByIndex(kSlots), nullptr);
}

TEST_F(ClientSessionTest, AcceptRegistersAndAnnouncesTheConnection) {
    Accept(2, "192.168.10.200");
    EXPECT_EQ(S(2).State(), SessionState::kConnected);
    ASSERT_EQ(proc_->GetOnlineCount(), 1);
    EXPECT_EQ(proc_->GetOnlineClient(0), &S(2));
    EXPECT_EQ(proc_->GetConnectStatic().recordCount(), 1);
    const auto packets = Drain(2);
    ASSERT_EQ(packets.size(), 1u);
    const RoutePacket& p = packets[0];
    EXPECT_EQ(p.head.PackType, 4);
    EXPECT_EQ(p.head.SrcServerType, 7);
    EXPECT_EQ(p.head.DestServerType, 5);
    EXPECT_EQ(p.head.PoolIndex, 0xFFFF);
    EXPECT_EQ(p.head.SessionID, 0u);
    Bytes expected(21, 0);
    expected[1] = 2;
    const std::string ip = "192.168.10.200";
    std::copy(ip.begin(), ip.end(), expected.begin() + 5);
    EXPECT_EQ(p.body, expected);
    EXPECT_FALSE(p.last);
}

TEST_F(ClientSessionTest, OnlineIndexIsInPoolIndexOrder) {
    for (int i : {3, 0, 2}) Accept(i);
    ASSERT_EQ(proc_->GetOnlineCount(), 3);
    EXPECT_EQ(proc_->GetOnlineClient(0), &S(0));
    EXPECT_EQ(proc_->GetOnlineClient(1), &S(2));
    EXPECT_EQ(proc_->GetOnlineClient(2), &S(3));
    EXPECT_EQ(proc_->GetOnlineClient(3), nullptr);
    // Registering twice keeps one entry; removing an absent one is reported.
    proc_->RegisterClient(&S(2));
    EXPECT_EQ(proc_->GetOnlineCount(), 3);
    proc_->ClientDisconnect(&S(1));
    EXPECT_TRUE(log_.Has(kWarn, "ClientProcess::ClientDisconnect delete failed!"));
    EXPECT_EQ(proc_->GetOnlineCount(), 3);
    for (int i : {0, 2, 3}) Drain(i);
}

TEST_F(ClientSessionTest, RefusedConnections) {
    // Route link down: closed silently and not counted.
    g_linkUp = false;
    Accept(0);
    EXPECT_EQ(svc_->Closes(0), 1);
    EXPECT_EQ(proc_->GetConnectStatic().recordCount(), 0);
    Pump();  // the close comes back as message 107
    EXPECT_EQ(S(0).State(), SessionState::kFree);
    g_linkUp = true;

    // Refuse flag: closed.
    proc_->SetRefuseConnect(true);
    Accept(1);
    EXPECT_EQ(svc_->Closes(1), 1);
    proc_->SetRefuseConnect(false);

    // Black-listed address: refused, closed, but counted.
    TempDir dir;
    const std::string file = dir.path() + "/black.ini";
    std::ofstream(file) << "10.9.9.9\n";
    proc_->GetAcceptFilter().setMode(CAcceptFilter::kModeBlackList);
    ASSERT_TRUE(proc_->GetAcceptFilter().load(file));
    Accept(2, "10.9.9.9");
    EXPECT_TRUE(log_.Has(kWarn, "Refuse connection.Client IP 10.9.9.9"));
    EXPECT_EQ(svc_->Closes(2), 1);
    EXPECT_EQ(proc_->GetConnectStatic().recordCount(), 1);
    Pump();
    EXPECT_EQ(proc_->GetOnlineCount(), 0);
    EXPECT_TRUE(Drain(2).empty());
}

TEST_F(ClientSessionTest, VersionRecordChecks) {
    struct Case {
        const char* name;
        Bytes first;
        const char* line;  // expected warn line, null when accepted
    };
    const Case cases[] = {
        {"good", VersionRecord(), nullptr},
        {"wrong version", VersionRecord(153518005),
         "Pack Version conflict!xClientPackVersion.Version = 153518005"},
        {"command 2", VersionRecord(153518004, 2), "Invalid version no. cmd = 0x2, subcmd = 0x23"},
        {"sub-command 36", VersionRecord(153518004, 1, 36),
         "Invalid version no. cmd = 0x1, subcmd = 0x24"},
        {"3 bytes", Bytes{1, 35, 0xB4}, "Invalid version no. cmd = 0x1, subcmd = 0x23"},
        {"empty", Bytes{}, "Invalid version no. cmd = 0x0, subcmd = 0x0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Reset();
        Accept(1);
        Drain(1);
        SendPacket(1, c.first);
        EXPECT_TRUE(Drain(1).empty()) << "a version record is never forwarded";
        Round(25);
        const auto received = ClientReceived(1);
        if (c.line == nullptr) {
            EXPECT_EQ(S(1).GetPackOrder(), 251);
            EXPECT_TRUE(received.empty());
            EXPECT_EQ(proc_->GetKickListCount(), 0);
        } else {
            EXPECT_TRUE(log_.Has(kWarn, c.line));
            EXPECT_EQ(S(1).GetPackOrder(), 250);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0], (Bytes{1, 4, 102}));
            EXPECT_EQ(proc_->GetKickListCount(), 1);
        }
        // End the connection (the kick list closes kicked ones).
        for (int t = 0; t < 25 && svc_->Connected(1); ++t) Round(50);
        if (svc_->Connected(1)) svc_->PeerClose(1);
        Pump();
        EXPECT_EQ(S(1).State(), SessionState::kFree);
        EXPECT_EQ(proc_->GetKickListCount(), 0);
    }
}

TEST_F(ClientSessionTest, KickedClientIsClosedBetween500And1000Ms) {
    Online(0, 0x1234, 7);
    Round(0);  // first kick-list check only notes the time
    const std::uint32_t kickedAt = g_tick;
    S(0).KickWithReason(109);
    EXPECT_TRUE(log_.Has(
        kWarn, "ClientUser::Kick, sessionID = 0x1234, poolIndex = 0, indexInGameServer = 7"));
    std::uint32_t closedAt = 0;
    for (int t = 0; t < 40 && closedAt == 0; ++t) {
        Round(50);
        if (!svc_->Connected(0)) closedAt = g_tick;
    }
    ASSERT_NE(closedAt, 0u);
    EXPECT_GT(closedAt - kickedAt, 500u);
    EXPECT_LE(closedAt - kickedAt, 1050u);
    // The player was logged in: the route server is told that it left, once (message 107
    // of the close adds nothing), and the session is freed when that notice is written.
    Round(0);
    std::vector<RoutePacket> notices = Drain(0);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].head.PackType, 3);
    EXPECT_EQ(notices[0].head.SessionID, 0x1234u);
    EXPECT_TRUE(notices[0].last);
    EXPECT_EQ(S(0).State(), SessionState::kFree);
    EXPECT_EQ(S(0).GetSessionID(), 0u);
}

// Every end of a session is counted once, under the reason that ended it: a kick, the close
// that follows it and the peer's close message add nothing more.
TEST_F(ClientSessionTest, EachEndIsCountedOnceUnderItsReason) {
    struct Case {
        const char* name;
        std::function<void()> end;
        CloseReason reason;
    };
    const Case cases[] = {
        {"peer closed", [this] { svc_->PeerClose(0); }, CloseReason::kPeerClosed},
        // The service's own close (time-out, queued bytes): message 107 with nothing before.
        {"closed by the service", [this] { svc_->Close(0); }, CloseReason::kClosedByService},
        {"pile",
         [this] {
             proc_->SetMaxClientPackPile(1);
             SendPacket(0, Bytes{1});
             SendPacket(0, Bytes{2});
             proc_->SetMaxClientPackPile(100);
         },
         CloseReason::kPile},
        {"route kick",
         [this] {
             S(0).Kick(Bytes{1, 4, 7});
         },
         CloseReason::kKickedByRoute},
        {"bad tag",
         [this] {
             Recv(0, Bytes{0x12, 0x34});
         },
         CloseReason::kBadFrame},
        {"route reconnect", [this] { proc_->ResetAllClients(); }, CloseReason::kRouteReconnect},
        {"route link lost", [this] { S(0).Close(CloseReason::kRouteLinkLost); },
         CloseReason::kRouteLinkLost},
    };
    CloseCounters& counters = CloseCounters::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Online(0, 0x90, 2);
        const std::uint64_t before = counters.get(c.reason);
        const std::uint64_t totalBefore = counters.total();
        c.end();
        Pump();
        // Whatever follows the first end: a further kick, the kick delay, the close message.
        S(0).Kick(Bytes{1, 4, 9});
        for (int t = 0; t < 15 && svc_->Connected(0); ++t) Round(100);
        if (svc_->Connected(0)) svc_->PeerClose(0);
        Pump();
        Drain(0);
        EXPECT_EQ(S(0).State(), SessionState::kFree);
        EXPECT_EQ(counters.get(c.reason), before + 1);
        EXPECT_EQ(counters.total(), totalBefore + 1);
        EXPECT_EQ(ClientReceived(0).size(),
                  KickCodeOf(c.reason) != 0 || c.reason == CloseReason::kKickedByRoute ? 1u : 0u);
    }
    EXPECT_EQ(CloseReasonName(CloseReason::kWrongVersion), "wrong_version");
    EXPECT_EQ(CloseReasonName(CloseReason::kTooLong), "too_long");
    EXPECT_EQ(CloseReasonName(CloseReason::kPile), "pile");
    EXPECT_EQ(KickCounters::instance().get(KickCause::kPackPile), counters.get(CloseReason::kPile));
}

// Kicks do not pile up: a client that keeps sending after its kick gets one reason packet,
// one kick-list entry, and is closed on time.
TEST_F(ClientSessionTest, AKickedClientIsKickedOnceWhateverItSendsMeanwhile) {
    Online(0, 0x55, 1);
    proc_->SetMaxClientPackPile(1);
    Round(0);
    const std::uint32_t kickedAt = g_tick;
    // One chunk with several packets: the first waits for the route link, the second is kicked.
    Bytes chunk;
    for (int i = 0; i < 5; ++i) {
        Bytes frame = ClientFrame(Bytes(20, 0x41), S(0).GetPackOrder() + i);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    Recv(0, chunk);
    EXPECT_EQ(proc_->GetKickListCount(), 1);
    std::uint32_t closedAt = 0;
    for (int t = 0; t < 30 && closedAt == 0; ++t) {
        Recv(0, ClientFrame(Bytes(20, 0x42), 300 + t));
        Round(100);
        if (!svc_->Connected(0)) closedAt = g_tick;
    }
    ASSERT_NE(closedAt, 0u);
    EXPECT_LE(closedAt - kickedAt, 1150u);
    std::vector<Bytes> received = ClientReceived(0);
    int reasons = 0;
    for (const Bytes& b : received) reasons += b == Bytes{1, 4, 109} ? 1 : 0;
    EXPECT_EQ(reasons, 1);
    Drain(0);
}

TEST_F(ClientSessionTest, ProxyHeaderBeforeTheFirstPacketIsDropped) {
    Accept(0);
    const std::string tgw = "tgw_l7_forward\r\nHost: x\r\n\r\n";
    Recv(0, Bytes(tgw.begin(), tgw.end()));
    EXPECT_TRUE(log_.Has(kLevelInfo, "Recv tgw: tgw_l7_forward"));
    EXPECT_EQ(S(0).GetPackOrder(), 250);
    SendPacket(0, VersionRecord());
    EXPECT_EQ(S(0).GetPackOrder(), 251);
    Drain(0);
    Login(0, 0x55, 3);
    // After the first packet the same text is packet data.
    const Bytes data(tgw.begin(), tgw.end());
    SendPacket(0, data);
    const auto packets = Drain(0);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].body, data);
    EXPECT_EQ(packets[0].head.PackType, 1);
    EXPECT_EQ(packets[0].head.SessionID, 0x55u);
    EXPECT_EQ(packets[0].head.PoolIndex, 3);
}

// The one proxy header may come in pieces and be followed by the first frame in the same
// chunk; its text is logged escaped, so a line break in it cannot start a forged log line.
TEST_F(ClientSessionTest, ProxyHeaderInPiecesAndEscaped) {
    Accept(0);
    const std::string forged =
        "tgw_l7_forward\r\n2030-01-01 00:00:00.000  Fatal [1] FORGED\r\nHost: x";
    Recv(0, Bytes(forged.begin(), forged.end()));
    EXPECT_EQ(log_.Count(kLevelInfo, "Recv tgw"), 0) << "logged once it is complete";
    Bytes rest = {'\r', '\n', '\r', '\n'};
    const Bytes version = ClientFrame(VersionRecord(), 250);
    rest.insert(rest.end(), version.begin(), version.end());
    Recv(0, rest);
    EXPECT_EQ(S(0).GetPackOrder(), 251) << "the frame behind the header is cut";
    EXPECT_TRUE(svc_->Connected(0));
    EXPECT_TRUE(log_.Has(kLevelInfo,
                         "Recv tgw: tgw_l7_forward\\x0D\\x0A2030-01-01 00:00:00.000  Fatal [1] "
                         "FORGED\\x0D\\x0AHost: x\\x0D\\x0A\\x0D\\x0A"));
    for (const auto& [level, line] : log_.Lines()) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    Drain(0);
}

// Broken streams close their client at once (within the same receive), each counted; a frame
// announcing more than the largest packet is a kick with the reason 108, closed after the kick
// delay.
TEST_F(ClientSessionTest, GarbageClosesTheClientAtOnce) {
    const std::string tgw = "tgw_l7_forward\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        CloseReason reason;
        bool reason108;
        bool beforeVersion = false;  // the proxy header comes before the version record
    };
    const Case cases[] = {
        {"random bytes", {Bytes{0x17, 0x99, 0x00, 0x42}}, CloseReason::kBadFrame, false},
        {"wrong tag", {Bytes{0xFF, 0xCD, 3, 0, 0, 0, 1, 2, 3}}, CloseReason::kBadFrame, false},
        {"tag split over chunks",
         {Bytes{0xFF}, Bytes{0x00, 1, 0, 0, 0}},
         CloseReason::kBadFrame,
         false},
        {"4 GB length",
         {Bytes{0xFF, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
         CloseReason::kTooLong,
         true},
        {"1025-byte length", {Bytes{0xFF, 0xCC, 0x01, 0x04, 0, 0}}, CloseReason::kTooLong, true},
        {"second proxy header",
         {Bytes(tgw.begin(), tgw.end()), Bytes(tgw.begin(), tgw.end())},
         CloseReason::kBadProxyHeader,
         false,
         true},
        {"proxy header without its end",
         {[] {
             std::string h = "tgw_l7_forward\r\nHost: " + std::string(1100, 'x');
             return Bytes(h.begin(), h.end());
         }()},
         CloseReason::kBadProxyHeader,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.beforeVersion) {
            Accept(0);
        } else {
            Online(0, 0x70, 4);
        }
        Online(1, 0x71, 5);
        const std::uint64_t before = CloseCounters::instance().get(c.reason);
        for (const Bytes& chunk : c.chunks) Recv(0, chunk);
        EXPECT_EQ(CloseCounters::instance().get(c.reason), before + 1);
        if (c.reason108) {
            // A kick: the reason goes out with the next send pass, the rest of the stream is
            // read and dropped until the kick delay ends.
            EXPECT_TRUE(svc_->Connected(0));
            Round(25);
            EXPECT_EQ(ClientReceived(0), (std::vector<Bytes>{{1, 4, 108}}));
            Recv(0, Bytes(600, 0xFF));
            Round(375);
            EXPECT_TRUE(svc_->Connected(0));
            EXPECT_TRUE(ClientReceived(0).empty());
            Round(101);
        } else {
            EXPECT_TRUE(ClientReceived(0).empty());
        }
        EXPECT_FALSE(svc_->Connected(0));
        Pump();
        Drain(0);
        EXPECT_EQ(S(0).State(), SessionState::kFree);
        // The neighbour goes on as before.
        SendPacket(1, Bytes{7, 7});
        EXPECT_EQ(Drain(1).size(), 1u);
        svc_->PeerClose(1);
        Pump();
        Drain(1);
    }
}

// A frame that trickles in is closed once it has been incomplete for the client time-out,
// although every byte arrives well within it; whole frames sent slowly are fine.
TEST_F(ClientSessionTest, TrickledFrameIsClosedAfterTheTimeOut) {
    proc_->SetClientTimeoutMs(5000);
    Online(0, 0x80, 1);
    for (int i = 0; i < 10; ++i) {  // 10 whole frames, one every 4 s
        Round(4000);
        SendPacket(0, Bytes{1, 2});
    }
    EXPECT_EQ(Drain(0).size(), 10u);
    const Bytes frame = ClientFrame(Bytes(50, 0x33), S(0).GetPackOrder());
    const std::uint64_t before = CloseCounters::instance().get(CloseReason::kStaleFrame);
    std::size_t at = 0;
    for (; at < frame.size() && svc_->Connected(0); ++at) {
        Round(1000);
        Recv(0, Bytes{frame[at]});
    }
    EXPECT_FALSE(svc_->Connected(0));
    EXPECT_EQ(at, 6u) << "closed by the byte that came 5 s after the frame began";
    EXPECT_EQ(CloseCounters::instance().get(CloseReason::kStaleFrame), before + 1);
    Pump();
    Drain(0);
}

// One connection cannot flood the log: its lines stop at its own budget.
TEST_F(ClientSessionTest, LinesOfOneClientAreRateLimited) {
    Accept(0);
    SendPacket(0, VersionRecord());
    Drain(0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) SendPacket(0, Bytes(300, 0x41));  // refused before log-in
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    const int lines = log_.Count(kWarn, "refuse indirect");
    EXPECT_GE(lines, 5);
    // The budget: 20 lines, refilled at 20 a second (a slow, sanitized run takes a while).
    EXPECT_LE(lines, 20 + static_cast<int>(tookMs * 20 / 1000) + 1);
    // Its hex text is cut: 256 bytes shown, the length noted.
    EXPECT_TRUE(log_.Has(kWarn, "41 41 ...(300 bytes)"));
    EXPECT_TRUE(svc_->Connected(0));
    Drain(0);
}

TEST_F(ClientSessionTest, DataBeforeLoginIsRefused) {
    Accept(0);
    SendPacket(0, VersionRecord());
    Drain(0);
    SendPacket(0, Bytes{5, 6, 7});
    EXPECT_TRUE(
        log_.Has(kWarn, "ClientUser::OnGetPack PoolIndex:0 refuse indirect PackData:05 06 07 "));
    EXPECT_TRUE(Drain(0).empty());
    EXPECT_EQ(S(0).GetPackOrder(), 252);
}

TEST_F(ClientSessionTest, LengthAndPileLimits) {
    Online(0, 0x10, 1);
    SendPacket(0, Bytes(1024, 0x42));
    ASSERT_EQ(Drain(0).size(), 1u);
    // A longer one is refused at its head: a kick, the client goes after the kick delay.
    SendPacket(0, Bytes(1025, 0x42));
    EXPECT_TRUE(log_.Has(kDebugLevel, "disExceedMaxClientPackLen len = 1025 > 1024"));
    EXPECT_EQ(proc_->GetKickListCount(), 1);
    Round(501);
    EXPECT_EQ(ClientReceived(0), (std::vector<Bytes>{{1, 4, 108}}));
    Pump();
    const auto left = Drain(0);  // only the player's disconnect notice
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].head.PackType, 3);
    EXPECT_FALSE(svc_->Connected(0));

    Online(1, 0x11, 2);
    for (int i = 0; i < 100; ++i) SendPacket(1, Bytes{9, 9});
    EXPECT_EQ(S(1).GetPile(), 100);
    EXPECT_EQ(proc_->GetKickListCount(), 0);
    SendPacket(1, Bytes{9, 9});
    EXPECT_TRUE(log_.Has(kDebugLevel, "disExceedMaxClientPackPile Count = 100 >= 100"));
    EXPECT_EQ(S(1).GetPile(), 100);
    Round(25);
    EXPECT_EQ(ClientReceived(1), (std::vector<Bytes>{{1, 4, 109}}));
    Drain(1);
}

// The client recorder counts every packet of a chunk, recording or not, and the serials of
// recorded packets follow on from the ones only counted.
TEST_F(ClientSessionTest, TheRecorderCountsEachPacketOfAChunk) {
    PackRecorderManager& manager = GetPackRecorderManager();
    PackRecorder* recorder = manager.recorderFor(ClientUser::kRecorderId);
    if (recorder == nullptr) recorder = manager.createRecorder("VevIdor", ClientUser::kRecorderId);
    OneWayPackRec& recv = recorder->recv();
    recv.setEnabled(false);
    recv.clear();
    Online(0, 0x30, 0);
    const auto chunkOf = [this](int packets, std::uint8_t fill) {
        Bytes chunk;
        for (int i = 0; i < packets; ++i) {
            const Bytes frame = ClientFrame(Bytes(8, fill), S(0).GetPackOrder() + i);
            chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
        return chunk;
    };
    const std::uint32_t before = recv.counter();
    Recv(0, chunkOf(3, 0x51));
    EXPECT_EQ(recv.counter(), before + 3);
    EXPECT_EQ(recv.recordCount(), 0);

    recv.setEnabled(true);
    Recv(0, chunkOf(2, 0x52));
    recv.setEnabled(false);
    EXPECT_EQ(recv.counter(), before + 5);
    ASSERT_EQ(recv.recordCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const auto record = recv.shownAt(i);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->Serial, before + 4 + static_cast<std::uint32_t>(i));
        EXPECT_EQ(record->SessionID, 0x30u);
        EXPECT_EQ(record->Data, Bytes(8, 0x52));
    }
    recv.clear();
    EXPECT_EQ(Drain(0).size(), 5u);
}

TEST_F(ClientSessionTest, PacketFilterDropsRejectedPairsSilently) {
    TempDir dir;
    const std::string file = dir.path() + "/filter.txt";
    std::ofstream(file) << "header\n5\t1\t0\n5\t2\t1\n";
    ASSERT_TRUE(proc_->GetPacketFilter().load(file));
    ASSERT_TRUE(proc_->GetPacketFilter().isEnabled());
    Online(0, 0x20, 0);
    SendPacket(0, Bytes{5, 2, 0});
    SendPacket(0, Bytes{5, 1, 0});
    SendPacket(0, Bytes{5});  // too short for the pair: never read, passes
    const auto packets = Drain(0);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].body, (Bytes{5, 1, 0}));
    EXPECT_EQ(packets[1].body, (Bytes{5}));
    EXPECT_EQ(S(0).GetPackOrder(), 254);
}

TEST_F(ClientSessionTest, SendGroupingAndEnciphering) {
    Online(0, 0x30, 4);
    // The consumer answers through the session's send-to-client operation.
    const Bytes answer = {0x10, 0x20, 0x30, 0x40};
    ASSERT_TRUE(S(0).SendToClient(answer));
    EXPECT_TRUE(S(0).IsActive());
    Round(0);  // long since the last flush: sent at once
    const Bytes raw = svc_->TakeSent(0);
    ASSERT_EQ(raw.size(), 10u);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 6), (Bytes{0xFF, 0xCC, 4, 0, 0, 0}));
    EXPECT_NE(Bytes(raw.begin() + 6, raw.end()), answer) << "body is enciphered";
    EXPECT_EQ(ReadGateFrames(raw), (std::vector<Bytes>{answer}));

    S(0).SendToClient(answer);
    Round(5);
    EXPECT_TRUE(svc_->TakeSent(0).empty()) << "waits for the 20 ms interval";
    Round(14);
    EXPECT_TRUE(svc_->TakeSent(0).empty());
    Round(2);
    EXPECT_EQ(ClientReceived(0).size(), 1u);

    for (int i = 0; i < 269; ++i) S(0).SendToClient(answer);
    Round(1);
    EXPECT_TRUE(svc_->TakeSent(0).empty()) << "269 waiting do not force a send";
    S(0).SendToClient(answer);
    Round(1);
    EXPECT_EQ(ClientReceived(0).size(), 270u);
}

// Frames gather in the connection's 8 KB buffer while they fit; one that does not fit behind
// the others flushes it first, and one larger than the whole buffer is written by itself. All
// arrive whole and in order.
TEST_F(ClientSessionTest, FramesAroundTheGatheringBufferKeepTheirOrder) {
    Online(0, 0x30, 4);
    std::vector<Bytes> sent;
    for (std::size_t size : {3000u, 3000u, 3000u, 20000u, 10u, 8180u, 1u}) {
        Bytes body(size);
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + size);
        ASSERT_TRUE(S(0).SendToClient(body));
        sent.push_back(body);
    }
    Round(0);
    EXPECT_EQ(ReadGateFrames(svc_->TakeSent(0)), sent);
}

// The worker sleeps exactly until its next duty: a deferred send, a kick, the maintenance.
TEST_F(ClientSessionTest, RoundReturnsThePauseUntilTheNextDuty) {
    Online(0, 0x30, 4);
    Online(1, 0x31, 5);
    Round(0);
    const int idle = proc_->ProcessRound();
    EXPECT_GT(idle, 0);
    EXPECT_LE(idle, 1000) << "a safety net, never longer";

    const Bytes answer = {1, 2, 3};
    S(0).SendToClient(answer);
    Round(0);  // long since the last flush: sent at once
    EXPECT_EQ(ClientReceived(0).size(), 1u);
    g_tick += 10;
    S(1).SendToClient(answer);
    Round(0);
    EXPECT_EQ(ClientReceived(1).size(), 1u);

    g_tick += 2;
    S(0).SendToClient(answer);
    EXPECT_EQ(proc_->ProcessRound(), 8) << "slot 0 waits for the rest of its 20 ms";
    g_tick += 2;
    S(1).SendToClient(answer);
    EXPECT_EQ(proc_->ProcessRound(), 6) << "the earlier of the two due times";
    EXPECT_TRUE(svc_->TakeSent(0).empty());
    EXPECT_TRUE(svc_->TakeSent(1).empty());
    g_tick += 6;
    EXPECT_EQ(proc_->ProcessRound(), 10);
    EXPECT_EQ(ClientReceived(0).size(), 1u);
    EXPECT_TRUE(svc_->TakeSent(1).empty());
    g_tick += 10;
    proc_->ProcessRound();
    EXPECT_EQ(ClientReceived(1).size(), 1u);

    // A kick is due 500 ms after it: sleeping exactly the pauses the rounds ask for closes the
    // client right then (the reason packet's own delay comes first).
    const std::uint32_t kickedAt = g_tick;
    S(1).KickWithReason(109);
    for (int i = 0; i < 10 && svc_->Connected(1); ++i) {
        const int wait = proc_->ProcessRound();
        ASSERT_GT(wait, 0);
        if (svc_->Connected(1)) g_tick += static_cast<std::uint32_t>(wait);
    }
    EXPECT_FALSE(svc_->Connected(1));
    EXPECT_EQ(g_tick - kickedAt, 501u);
    EXPECT_EQ(ClientReceived(1), (std::vector<Bytes>{{1, 4, 109}}));
    Pump();
    Drain(0);
    Drain(1);
}

TEST_F(ClientSessionTest, DisconnectBeforeAndAfterLogin) {
    Accept(0);
    Drain(0);
    svc_->PeerClose(0);
    Pump();
    EXPECT_TRUE(log_.Has(kWarn, "ClientProcess::OnClientDisconnect Index = 0 SessionID = 0x0"));
    EXPECT_EQ(S(0).State(), SessionState::kFree);
    EXPECT_EQ(proc_->GetOnlineCount(), 0);
    EXPECT_TRUE(Drain(0).empty()) << "no notice without a session id";

    Online(1, 0x4444, 9);
    svc_->PeerClose(1);
    Pump();
    EXPECT_TRUE(log_.Has(kWarn, "m_SessionID = 0x4444 GameServerIndex = 9 index = 1"));
    EXPECT_EQ(S(1).State(), SessionState::kLoggedIn) << "freed only after the notice is sent";
    EXPECT_EQ(proc_->GetOnlineCount(), 1);
    // A second notice for the same session is not queued.
    S(1).SendDisconnectNotice();
    MMORPG::MMORPGPacket_Stack work;
    ASSERT_EQ(S(1).GetPile(), 1);
    const auto packets = Drain(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].head.PackType, 3);
    EXPECT_EQ(packets[0].head.SessionID, 0x4444u);
    EXPECT_EQ(packets[0].head.PoolIndex, 9);
    EXPECT_TRUE(packets[0].body.empty());
    EXPECT_TRUE(packets[0].last);
    EXPECT_EQ(S(1).State(), SessionState::kFree);
    EXPECT_EQ(proc_->GetOnlineCount(), 0);
}

TEST_F(ClientSessionTest, AcceptOnASlotWhosePlayerIsStillOnline) {
    Online(0, 0x77, 1);
    svc_->PeerClose(0);
    Pump();  // notice queued, not yet sent
    svc_->Accept(0, "10.0.0.8");
    Pump();
    EXPECT_TRUE(log_.Has(kWarn, "如果这个玩家还没有下线, 断开和此玩家的连接 sid = 0x77"));
    EXPECT_EQ(S(0).GetPile(), 1) << "the notice waits; the new connection is not registered";
    EXPECT_EQ(S(0).State(), SessionState::kLoggedIn);
    // ... and is closed at once, so that nothing it sends can pass as the old player's.
    EXPECT_FALSE(svc_->Connected(0));
    Drain(0);  // the route link sends the notice and resets the slot, closing the connection
    EXPECT_EQ(S(0).State(), SessionState::kFree);
    EXPECT_FALSE(svc_->Connected(0));
    Pump();
    // The slot is usable again.
    Accept(0);
    EXPECT_EQ(S(0).State(), SessionState::kConnected);
    Drain(0);
}

TEST_F(ClientSessionTest, PumpEdgeCases) {
    Accept(0);
    // Message 103 while the session is still online: the new connection is closed.
    svc_->Push(NET_MSG_ON_CLIENTCONNECT, 0);
    Pump();
    EXPECT_TRUE(log_.Has(kDebugLevel, "如果客户端连接上来, 这个时候此信道的内容还未清空"));
    EXPECT_EQ(proc_->GetConnectStatic().snapshot().at(0).totalConnections, 1u);
    Pump();
    // Message 104 for a session that is not online calls nothing.
    log_.Reset();
    svc_->Push(NET_MSG_ON_CLOSE, 1);
    Pump();
    EXPECT_FALSE(log_.Has(kWarn, "OnClientDisconnect"));
    // A connection index the service does not know is logged and skipped; the rest of the
    // messages are pumped in the same pass (no later pass may come soon: the worker sleeps).
    svc_->Push(NET_MSG_ON_CLIENTCONNECT, 99);
    svc_->Accept(2, "10.0.0.2");
    Pump();
    EXPECT_TRUE(log_.Has(kWarn, "NET_MSG_ON_CLIENTCONNECT curZRNetClient == NULL"));
    EXPECT_EQ(S(2).State(), SessionState::kConnected);
    Drain(0);
    Drain(2);
}

TEST_F(ClientSessionTest, DispatchQueueAndRunningFlag) {
    Online(0, 0x90, 0);
    MMORPG::MMORPGPacket* good = AllocPacket();
    good->ReadData(Bytes{1, 2, 3});
    good->SetTargetIndex(0);
    MMORPG::MMORPGPacket* bad = AllocPacket();
    bad->ReadData(Bytes{4});
    bad->SetTargetIndex(77);
    proc_->PostPacket(bad);
    proc_->PostPacket(good);
    Round(25);
    EXPECT_TRUE(log_.Has(kWarn, "ThreadDispToAllClient error packet:"));
    EXPECT_EQ(proc_->GetDispatchQueue().GetCount(), 1) << "the rest waits for the next step";
    Round(25);
    EXPECT_EQ(ClientReceived(0), (std::vector<Bytes>{{1, 2, 3}}));

    proc_->StopService();
    S(0).SendToClient(Bytes{8});
    Round(25);
    EXPECT_EQ(S(0).GetSendCount(), 1) << "nothing is sent while stopped";
    EXPECT_TRUE(svc_->TakeSent(0).empty());
}

TEST_F(ClientSessionTest, FailedSendResetsOnlyThatSession) {
    Online(0, 0xA0, 0);
    Online(1, 0xA1, 1);
    svc_->SetRefuseSend(0, true);  // a client that does not read: its send buffer is full
    // A frame larger than the gathering buffer is written on its own, before the end of the
    // pass: its failure leaves the packets behind it unsent, and they go back to the pool.
    S(0).SendToClient(Bytes(20000, 7));
    for (int i = 0; i < 3; ++i) {
        S(0).SendToClient(Bytes{1});
        S(1).SendToClient(Bytes{2});
    }
    Round(25);
    EXPECT_TRUE(log_.Has(kWarn, "send error"));
    EXPECT_EQ(S(0).GetSendCount(), 0);
    EXPECT_EQ(S(0).State(), SessionState::kFree);
    EXPECT_EQ(svc_->Closes(0), 1);
    EXPECT_EQ(ClientReceived(1).size(), 3u);
    EXPECT_EQ(S(1).State(), SessionState::kLoggedIn);
    Round(0);
    Drain(1);
}

TEST_F(ClientSessionTest, BadInputKeepsOtherSessionsAndThePool) {
    Online(0, 0xB0, 0);
    Online(1, 0xB1, 1);
    // Garbage breaks the stream: the client is closed at once, counted, the others untouched.
    // (The table of broken streams is in GarbageClosesTheClientAtOnce.)
    Recv(0, Bytes{0xFF, 0xCD, 3, 0, 0, 0, 1, 2, 3});
    EXPECT_FALSE(svc_->Connected(0));
    Pump();
    Drain(0);
    EXPECT_EQ(S(0).State(), SessionState::kFree);
    // A message length beyond the record's data area is cut to it.
    Accept(3);
    Recv(3, Bytes(5000, 0x00));
    EXPECT_TRUE(log_.Has(kWarn, "length = 5000 > 4096"));
    Pump();
    Drain(3);

    // A client that disconnects in the middle of a frame: the slot is reset and reused, and the
    // next connection starts with its own version record.
    const Bytes frame = ClientFrame(Bytes(100, 0x22), S(1).GetPackOrder());
    Recv(1, Bytes(frame.begin(), frame.begin() + 50));
    svc_->PeerClose(1);
    Pump();
    Drain(1);
    EXPECT_EQ(S(1).State(), SessionState::kFree);
    Accept(1);
    SendPacket(1, VersionRecord());
    EXPECT_EQ(S(1).GetPackOrder(), 251);
    Drain(1);

    // A client that connects and never speaks stays as it is; the others are untouched.
    Accept(2);
    for (int t = 0; t < 5; ++t) Round(100);
    EXPECT_EQ(S(2).State(), SessionState::kConnected);
    EXPECT_EQ(S(1).State(), SessionState::kConnected);
    svc_->PeerClose(2);
    Round(0);
    EXPECT_EQ(S(2).State(), SessionState::kFree);
    for (int t = 0; t < 25; ++t) Round(50);
    for (int i = 0; i < 3; ++i) Drain(i);
    EXPECT_EQ(MMORPG::PacketsInUse(), poolStart_ + 0) << "everything drained is back";
}

TEST_F(ClientSessionTest, StaleKickEntryLeavesANewConnectionAlone) {
    Online(0, 0xC0, 0);
    Round(0);
    S(0).KickWithReason(102);
    Round(25);           // the reason leaves
    svc_->PeerClose(0);  // the client goes first
    Round(0);
    Drain(0);   // notice sent, slot reset
    Accept(0);  // a new player on the same slot
    for (int t = 0; t < 25; ++t) Round(50);
    EXPECT_TRUE(svc_->Connected(0)) << "the old kick does not close the new connection";
    EXPECT_EQ(S(0).State(), SessionState::kConnected);
    EXPECT_EQ(proc_->GetKickListCount(), 0);
    Drain(0);
}

TEST_F(ClientSessionTest, MaintainEveryTenSecondsAndResetAll) {
    Round(0);
    Round(5000);
    Round(5000);
    EXPECT_EQ(svc_->maintains_, 1);
    Round(10000);
    EXPECT_EQ(svc_->maintains_, 2);
    Online(0, 1, 1);
    Online(3, 2, 2);
    proc_->ResetAllClients();
    EXPECT_EQ(proc_->GetOnlineCount(), 0);
    EXPECT_EQ(S(3).GetSessionID(), 0u);
    Round(0);
}

// Connections one address holds are bounded; the slot's end gives its place back, other
// addresses are not touched, and a relayed client is judged by its PROXY header's address
// (the balancer's own address holds any number).
TEST_F(ClientSessionTest, ConnectionsPerAddressAreBounded) {
    RefuseCounters& refusals = RefuseCounters::instance();
    const std::uint64_t refusedBefore = refusals.get(RefuseReason::kPerAddress);
    proc_->SetMaxConnPerAddress(2);
    Accept(0, "10.5.5.5");
    Accept(1, "10.5.5.5");
    Accept(2, "10.5.5.5");
    Accept(3, "10.6.6.6");
    EXPECT_TRUE(svc_->Connected(0));
    EXPECT_TRUE(svc_->Connected(1));
    EXPECT_FALSE(svc_->Connected(2)) << "the third from one address";
    EXPECT_TRUE(svc_->Connected(3)) << "another address";
    EXPECT_TRUE(log_.Has(kWarn, "Refuse connection.Client IP 10.5.5.5 holds 2 connections"));
    EXPECT_EQ(refusals.get(RefuseReason::kPerAddress), refusedBefore + 1);
    Pump();  // the refused connection's close comes back
    EXPECT_EQ(proc_->GetConnectionsOf("10.5.5.5"), 2u);

    svc_->PeerClose(0);
    Pump();
    EXPECT_EQ(proc_->GetConnectionsOf("10.5.5.5"), 1u);
    Accept(2, "10.5.5.5");
    EXPECT_TRUE(svc_->Connected(2)) << "the closed connection gave its place back";
    for (int i : {1, 2, 3}) {
        svc_->PeerClose(static_cast<std::uint32_t>(i));
        Pump();
    }
    EXPECT_EQ(proc_->GetConnectionsOf("10.5.5.5"), 0u);

    // Relayed: the balancer 10.0.0.1 speaks for 192.0.2.7 twice and for 192.0.2.8 once.
    proc_->SetMaxConnPerAddress(1);
    proc_->SetProxySources(ProxySourceList::Parse("10.0.0.1", nullptr));
    const std::string header7 = "PROXY TCP4 192.0.2.7 10.0.0.9 5000 19006\r\n";
    const std::string header8 = "PROXY TCP4 192.0.2.8 10.0.0.9 5000 19006\r\n";
    for (int i = 0; i < 3; ++i) {
        Accept(i, "10.0.0.1");
        EXPECT_TRUE(svc_->Connected(static_cast<std::uint32_t>(i))) << "judged at the header";
    }
    Recv(0, Bytes(header7.begin(), header7.end()));
    Recv(1, Bytes(header7.begin(), header7.end()));
    Recv(2, Bytes(header8.begin(), header8.end()));
    EXPECT_TRUE(svc_->Connected(0));
    EXPECT_FALSE(svc_->Connected(1)) << "192.0.2.7 holds its one connection";
    EXPECT_TRUE(svc_->Connected(2));
    EXPECT_EQ(refusals.get(RefuseReason::kPerAddress), refusedBefore + 2);
    EXPECT_EQ(proc_->GetConnectionsOf("10.0.0.1"), 0u);

    // 0 switches the bound off.
    proc_->SetMaxConnPerAddress(0);
    Pump();
    Accept(1, "10.0.0.1");
    Recv(1, Bytes(header7.begin(), header7.end()));
    EXPECT_TRUE(svc_->Connected(1));
    EXPECT_EQ(proc_->GetConnectionsOf("192.0.2.7"), 2u);
    for (int i = 0; i < 3; ++i) Drain(i);
}

// A client that has not delivered its version record within the handshake time-out is closed,
// counted under its own reason; the worker's pauses lead straight to that moment, and clients
// that sent the record, or a frame still incomplete, are told apart.
TEST_F(ClientSessionTest, HandshakeDeadlineClosesSilentClients) {
    proc_->SetClientTimeoutMs(0);
    proc_->SetHandshakeTimeoutMs(10000);
    const std::uint64_t before = CloseCounters::instance().get(CloseReason::kHandshakeTimeout);
    const std::uint32_t start = g_tick;
    Accept(0);  // sends nothing
    Accept(1);
    SendPacket(1, VersionRecord());
    Accept(2);
    const Bytes partial = ClientFrame(VersionRecord(), 250);
    Recv(2, Bytes(partial.begin(), partial.begin() + 3));  // a frame begun, never finished
    for (int i = 0; i < 20 && svc_->Connected(0); ++i) {
        const int wait = proc_->ProcessRound();
        ASSERT_GT(wait, 0);
        if (svc_->Connected(0)) g_tick += static_cast<std::uint32_t>(wait);
    }
    EXPECT_FALSE(svc_->Connected(0));
    EXPECT_FALSE(svc_->Connected(2));
    EXPECT_TRUE(svc_->Connected(1)) << "its version record came";
    EXPECT_EQ(g_tick - start, 10000u) << "closed when due, by the pauses the rounds asked for";
    EXPECT_EQ(CloseCounters::instance().get(CloseReason::kHandshakeTimeout), before + 2);
    EXPECT_EQ(CloseReasonName(CloseReason::kHandshakeTimeout), "handshake_timeout");
    Round(60000);
    EXPECT_TRUE(svc_->Connected(1));

    // Switched off: nobody waits for the record.
    Pump();
    proc_->SetHandshakeTimeoutMs(0);
    Accept(0);
    Round(0);
    Round(30000);
    EXPECT_TRUE(svc_->Connected(0));
    for (int i = 0; i < 3; ++i) Drain(i);
}

// Every refusal at accept is counted once under its reason, and none of them is counted as
// accepted; an admitted client is.
TEST_F(ClientSessionTest, RefusalsAreCountedByReasonAndNotAsAccepted) {
    TempDir dir;
    const std::string file = dir.path() + "/list.ini";
    std::ofstream(file) << "10.9.9.9\n";
    ASSERT_TRUE(proc_->GetAcceptFilter().load(file));
    proc_->SetProxySources(ProxySourceList::Parse("10.0.0.1", nullptr));
    const std::string header = "PROXY TCP4 192.0.2.7 10.0.0.9 5000 19006\r\n";
    struct Case {
        const char* name;
        RefuseReason reason;
        std::function<void()> setUp;
        std::function<void()> connect;
    };
    const std::vector<Case> cases = {
        {"route link down", RefuseReason::kNotServing, [] { g_linkUp = false; },
         [this] { Accept(0); }},
        {"black list", RefuseReason::kBlackList,
         [this] { proc_->GetAcceptFilter().setMode(CAcceptFilter::kModeBlackList); },
         [this] { Accept(0, "10.9.9.9"); }},
        {"white list", RefuseReason::kWhiteList,
         [this] { proc_->GetAcceptFilter().setMode(CAcceptFilter::kModeWhiteList); },
         [this] { Accept(0, "10.8.8.8"); }},
        {"per address", RefuseReason::kPerAddress, [this] { proc_->SetMaxConnPerAddress(1); },
         [this] {
             Accept(1, "10.7.7.7");
             Accept(0, "10.7.7.7");
         }},
        {"relayed too fast", RefuseReason::kAttackCheck,
         [this] { proc_->GetAttackGuard().SetLimit(1); },
         [this, &header] {
             for (int i : {1, 0}) {
                 Accept(i, "10.0.0.1");
                 Recv(i, Bytes(header.begin(), header.end()));
             }
         }},
        {"bad PROXY header", RefuseReason::kProxyHeader, [] {},
         [this] {
             Accept(0, "10.0.0.1");
             const std::string bad = "PROXY NONSENSE\r\n";
             Recv(0, Bytes(bad.begin(), bad.end()));
         }},
    };
    RefuseCounters& counters = RefuseCounters::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint64_t, kRefuseReasonCount> before{};
        for (std::size_t r = 0; r < kRefuseReasonCount; ++r)
            before[r] = counters.get(static_cast<RefuseReason>(r));
        c.setUp();
        const std::uint64_t acceptedBefore = counters.accepted();
        c.connect();
        EXPECT_FALSE(svc_->Connected(0));
        for (std::size_t r = 0; r < kRefuseReasonCount; ++r) {
            const auto reason = static_cast<RefuseReason>(r);
            EXPECT_EQ(counters.get(reason), before[r] + (reason == c.reason ? 1 : 0))
                << RefuseReasonName(reason);
        }
        // Only a connection admitted on slot 1 (the per-address case's first) counts.
        EXPECT_EQ(counters.accepted(), acceptedBefore + (svc_->Connected(1) ? 1 : 0));
        // Back to a gate that takes everyone.
        g_linkUp = true;
        proc_->GetAcceptFilter().setMode(CAcceptFilter::kModeNone);
        proc_->SetMaxConnPerAddress(0);
        proc_->GetAttackGuard().SetLimit(0);
        for (int i : {0, 1}) {
            if (svc_->Connected(static_cast<std::uint32_t>(i)))
                svc_->PeerClose(static_cast<std::uint32_t>(i));
            Pump();
            Drain(i);
        }
    }
    EXPECT_EQ(proc_->GetRefusedCount(RefuseReason::kPerAddress),
              counters.get(RefuseReason::kPerAddress));
    const std::uint64_t acceptedBefore = counters.accepted();
    Accept(2, "10.3.3.3");
    EXPECT_EQ(counters.accepted(), acceptedBefore + 1);
    Drain(2);
}

}  // namespace
