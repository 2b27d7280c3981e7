// The gate as a real process behind a PROXY-speaking balancer played by hand: headers of both
// versions from a trusted source, split and slow, missing, malformed and oversized, from an
// untrusted source; the reload on SIGHUP and the drain.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/proxy_header.h"
#include "tests/e2e/gate_rig.h"
#include "tests/e2e/rig_expect.h"

namespace {

using e2e::Bytes;
using e2e::ExpectEcho;
using e2e::Field;
using e2e::GateRig;
using e2e::LauncherSocket;
using e2e::Packet;
using e2e::RawClient;
using Event = e2e::RawClient::Event;
using testing_support::WaitUntil;

constexpr const char* kBalancer = "127.0.0.1";  // trusted: "ProxyProtocolFrom"

Bytes B(const std::string& text) {
    return {text.begin(), text.end()};
}

// A v1 header for a relayed TCP4 client.
std::string ProxyV1(const std::string& source) {
    return ProxyHeader::BuildV1(source, "127.0.0.1", 40000, 19006);
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The routesim line of the connect notice for the client's pool index.
std::string ConnectLine(const GateRig& rig, const RawClient& c) {
    return rig.routeLine("connect pool=" + std::to_string(c.pool) + " ");
}

// The connection ends without a log-in (closed by the gate).
bool ClosedWithoutLogin(RawClient& c, int timeoutMs) {
    Event e = c.next(timeoutMs);
    return e.kind == Event::kClosed;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path);
    for (const auto& line : lines) out << line << "\n";
}

TEST(ProxyEndToEnd, HeadersFromTrustedAndUntrustedSources) {
    GateRig rig;
    WriteLines(rig.work / "BlackList.ini", {"198.51.100.66"});
    ASSERT_TRUE(rig.start({{"ProxyProtocolFrom", std::string(kBalancer) + ", 10.0.0.0/8"},
                           {"cbb_AcceptMode", "1"},
                           {"edt_AcceptFile", rig.work / "BlackList.ini"}}))
        << rig.describe();
    ASSERT_TRUE(rig.waitLog("PROXY headers required from 127.0.0.1/32,10.0.0.0/8"))
        << rig.describe();

    struct Relayed {
        const char* name;
        std::string header;
        std::string address;  // what the route server is told
    };
    const std::vector<Relayed> relayed = {
        {"v1 IPv4", ProxyV1("198.51.100.7"), "198.51.100.7"},
        {"v2 IPv4", ProxyHeader::BuildV2("203.0.113.9", "127.0.0.1", 40000, 19006), "203.0.113.9"},
        // The notice's address field holds 16 characters: a longer IPv6 text is cut there.
        {"v2 IPv6", ProxyHeader::BuildV2("2001:db8:85a3::8a2e:370:7334", "::1", 40000, 19006),
         "2001:db8:85a3::8"},
        {"v1 IPv6", ProxyHeader::BuildV1("2001:db8::5", "::1", 40000, 19006), "2001:db8::5"},
    };
    for (const Relayed& r : relayed) {
        SCOPED_TRACE(r.name);
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, kBalancer));
        c.sendRaw(B(r.header));
        c.sendVersion();
        ASSERT_TRUE(c.waitLogin(5000)) << rig.describe();
        EXPECT_EQ(Field(ConnectLine(rig, c), "addr"), r.address) << rig.describe();
        ExpectEcho(c, Packet(2, 1, 40, 0x5A), rig);
    }

    {
        SCOPED_TRACE("split over segments with a slow sender");
        std::string all = ProxyHeader::BuildV2("198.51.100.8", "127.0.0.1", 1, 2);
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, kBalancer));
        for (std::size_t at = 0; at < all.size(); at += 7) {
            c.sendRaw(B(all.substr(at, 7)));
            Sleep(150);
        }
        c.sendVersion();
        ASSERT_TRUE(c.waitLogin(5000)) << rig.describe();
        EXPECT_EQ(Field(ConnectLine(rig, c), "addr"), "198.51.100.8");
    }

    const int connectsBefore = rig.countRoute("connect pool=");
    {
        SCOPED_TRACE("LOCAL: a health check is closed quietly");
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, kBalancer));
        c.sendRaw(B(ProxyHeader::BuildV2("0.0.0.0", "0.0.0.0", 0, 0, true)));
        EXPECT_TRUE(ClosedWithoutLogin(c, 3000));
    }
    {
        SCOPED_TRACE("a black-listed client behind the balancer");
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, kBalancer));
        c.sendRaw(B(ProxyV1("198.51.100.66")));
        c.sendVersion();
        EXPECT_TRUE(ClosedWithoutLogin(c, 3000));
        EXPECT_TRUE(rig.waitLog("Refuse connection.Client IP 198.51.100.66"));
    }
    EXPECT_EQ(rig.countRoute("connect pool="), connectsBefore) << rig.describe();
    EXPECT_EQ(Count(rig.gateLog(), "PROXY header "), 0) << rig.describe();

    // Failures close the connection, are counted and logged at most once a second.
    struct Failure {
        const char* what;
        std::string bytes;
    };
    std::string oversized = ProxyHeader::BuildV2("1.2.3.4", "5.6.7.8", 1, 2).substr(0, 14);
    oversized += std::string("\x03\xE8", 2) + std::string(1000, '\0');
    for (const Failure& f :
         {Failure{"malformed", "GET / HTTP/1.0\r\n\r\n"}, Failure{"oversized", oversized},
          Failure{"malformed", "PROXY TCP4 1.2.3.4 5.6.7.8 80\r\n"}}) {
        SCOPED_TRACE(f.what);
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, kBalancer));
        c.sendRaw(B(f.bytes));
        EXPECT_TRUE(ClosedWithoutLogin(c, 3000));
        EXPECT_TRUE(rig.waitLog(std::string("PROXY header ") + f.what + " from 127.0.0.1"))
            << rig.describe();
        Sleep(1100);  // past the log line's rate limit
    }
    {
        SCOPED_TRACE("missing: nothing within 3 s");
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, kBalancer));
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(ClosedWithoutLogin(c, 8000));
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(2500));
        EXPECT_TRUE(rig.waitLog("PROXY header missing from 127.0.0.1")) << rig.describe();
    }
    EXPECT_EQ(rig.countRoute("connect pool="), connectsBefore) << rig.describe();

    {
        SCOPED_TRACE("untrusted source: a header is client data, the address is the peer's");
        RawClient c;
        ASSERT_TRUE(c.connect(rig.gatePort, "127.0.0.2"));
        // Admitted under the peer's own address; the header text is then a broken client
        // stream, which closes the client at once (its connect notice may never reach the
        // route server: a client without a session is reset as soon as it goes).
        ASSERT_TRUE(rig.waitLog("OnAcceptClient, IP = 127.0.0.2")) << rig.describe();
        c.sendRaw(B(ProxyV1("198.51.100.9")));
        EXPECT_TRUE(rig.waitLog("protocol error: bad frame tag")) << rig.describe();
        EXPECT_NE(rig.gateLog().find("IP = 127.0.0.2"), std::string::npos);
        Event e = c.next(3000);
        while (e.kind == Event::kPacket) e = c.next(3000);  // a log-in reply may come first
        EXPECT_EQ(e.kind, Event::kClosed);
        EXPECT_EQ(rig.countRoute("addr=198.51.100.9"), 0);
        EXPECT_EQ(rig.gateLog().find("198.51.100.9"), std::string::npos);
    }
}

TEST(ProxyEndToEnd, SighupAppliesNewListsAndLimitsWithoutDroppingClients) {
    GateRig rig;
    const std::string list = rig.work / "BlackList.ini";
    WriteLines(list, {"127.0.0.3"});
    std::map<std::string, std::string> config = {
        {"cbb_AcceptMode", "1"}, {"edt_AcceptFile", list}, {"edtMaxClientPackLen", "1024"}};
    ASSERT_TRUE(rig.start(config)) << rig.describe();

    RawClient a;
    ASSERT_TRUE(a.connect(rig.gatePort, "127.0.0.2"));
    a.sendVersion();
    ASSERT_TRUE(a.waitLogin(5000)) << rig.describe();
    {
        RawClient refused;
        ASSERT_TRUE(refused.connect(rig.gatePort, "127.0.0.3"));
        EXPECT_TRUE(ClosedWithoutLogin(refused, 3000));
    }

    // The list now holds a's address instead; the longest packet drops to 40 bytes; the port
    // changes, which only a restart can take.
    WriteLines(list, {"127.0.0.2"});
    config["edtMaxClientPackLen"] = "40";
    config["edt_Port"] = std::to_string(rig.gatePort + 1);
    rig.writeConfig(config);
    rig.gate.signal(SIGHUP);
    ASSERT_TRUE(rig.waitLog("Settings reloaded")) << rig.describe();
    EXPECT_NE(rig.gateLog().find("Setting edt_Port changed from"), std::string::npos);
    EXPECT_NE(rig.gateLog().find("needs a restart"), std::string::npos);

    ExpectEcho(a, Packet(2, 1, 40, 0x11), rig);  // still online, 40 bytes still pass
    {
        RawClient now;
        ASSERT_TRUE(now.connect(rig.gatePort, "127.0.0.3"));  // no longer listed
        now.sendVersion();
        EXPECT_TRUE(now.waitLogin(5000)) << rig.describe();
        RawClient listed;
        ASSERT_TRUE(listed.connect(rig.gatePort, "127.0.0.2"));  // the old port still listens
        EXPECT_TRUE(ClosedWithoutLogin(listed, 3000));
    }
    // A settings file that cannot be read changes nothing: the 40-byte limit stays.
    {
        std::ofstream broken(rig.work / "Config/Config.ini");
        broken << "[KestServer\nedtMaxClientPackLen=4000\n";
    }
    rig.gate.signal(SIGHUP);
    ASSERT_TRUE(rig.waitLog("could not be read; the running settings stay")) << rig.describe();
    ExpectEcho(a, Packet(2, 1, 40, 0x12), rig);
    a.send(Packet(2, 1, 41, 0x22));
    Event e = a.next(3000);
    ASSERT_EQ(e.kind, Event::kPacket) << rig.describe();
    EXPECT_EQ(e.bytes, (Bytes{1, 4, 108}));
}

TEST(ProxyEndToEnd, DrainClosesTheListenerAndStopsWhenTheClientsHaveLeft) {
    GateRig rig;
    rig.writeConfig({{"DrainTimeLimit", "30"}});
    LauncherSocket launcher(rig.launcherSocketPath("Cls", "Wnd"));
    ASSERT_TRUE(rig.startRoute() && rig.startGate() && rig.waitReady()) << rig.describe();

    RawClient a;
    ASSERT_TRUE(a.connect(rig.gatePort, "127.0.0.2"));
    a.sendVersion();
    ASSERT_TRUE(a.waitLogin(5000)) << rig.describe();

    rig.gate.signal(SIGUSR1);
    ASSERT_TRUE(rig.waitLog("Draining: listener closed, 1 clients online")) << rig.describe();
    RawClient late;
    EXPECT_FALSE(late.connect(rig.gatePort, "127.0.0.3"));  // refused by the system
    ExpectEcho(a, Packet(2, 1, 30, 0x33), rig);
    EXPECT_TRUE(rig.gate.running());

    a.close();
    EXPECT_EQ(rig.gate.wait(5000), std::optional<int>(0)) << rig.describe();
    EXPECT_NE(rig.gateLog().find("Drain over: no client online"), std::string::npos);
    // The launcher hears of it as of a stop: started, then exited.
    std::vector<std::uint32_t> messages;
    while (auto m = launcher.next(200)) messages.push_back(*m);
    EXPECT_NE(std::find(messages.begin(), messages.end(), 32770u), messages.end());
}

TEST(ProxyEndToEnd, DrainTimeLimitStopsAGateWithClientsLeft) {
    GateRig rig;
    ASSERT_TRUE(rig.start({{"DrainTimeLimit", "1"}})) << rig.describe();
    RawClient a;
    ASSERT_TRUE(a.connect(rig.gatePort, "127.0.0.2"));
    a.sendVersion();
    ASSERT_TRUE(a.waitLogin(5000)) << rig.describe();
    ASSERT_TRUE(rig.control(110, ""));
    EXPECT_EQ(rig.gate.wait(6000), std::optional<int>(0)) << rig.describe();
    EXPECT_NE(rig.gateLog().find("Drain time limit reached with 1 clients online"),
              std::string::npos);
    EXPECT_EQ(a.next(3000).kind, Event::kClosed);
}

}  // namespace

namespace {

// Two gates on one routesim: each link has its own sessions and records, the gates carry the
// server ids their offsets give, and routesim's commands reach the chosen gate only.
TEST(ProxyEndToEnd, TwoGatesShareOneRouteServer) {
    GateRig a;
    GateRig b;
    b.routePort = a.routePort;
    b.controlPort = a.controlPort;
    a.writeConfig({{"ServerIdOffset", "7"}});
    b.writeConfig({{"ServerIdOffset", "8"}});
    ASSERT_TRUE(a.startRoute() && a.startGate() && a.waitReady(1)) << a.describe();
    ASSERT_TRUE(b.startGate() && a.waitReady(2)) << b.describe();
    EXPECT_TRUE(a.waitLog("Server id 100007"));
    EXPECT_TRUE(b.waitLog("Server id 100008"));

    std::map<std::string, std::string> linkOf;  // gate port -> "gate=N"
    for (const auto& line : a.routeLines()) {
        if (line.rfind("record 37 ", 0) == 0) linkOf[Field(line, "port")] = Field(line, "gate");
    }
    const std::string linkA = linkOf[std::to_string(a.gatePort)];
    const std::string linkB = linkOf[std::to_string(b.gatePort)];
    ASSERT_FALSE(linkA.empty());
    ASSERT_FALSE(linkB.empty());
    ASSERT_NE(linkA, linkB);

    // Both gates' first clients sit on pool index 0, each in its own gate's sessions.
    RawClient ca;
    RawClient cb;
    ASSERT_TRUE(ca.connect(a.gatePort, "127.0.0.2"));
    ASSERT_TRUE(cb.connect(b.gatePort, "127.0.0.3"));
    ca.sendVersion();
    cb.sendVersion();
    ASSERT_TRUE(ca.waitLogin(5000)) << a.describe();
    ASSERT_TRUE(cb.waitLogin(5000)) << b.describe();
    EXPECT_EQ(ca.pool, cb.pool);
    EXPECT_EQ(Field(a.routeLine("addr=127.0.0.2"), "gate"), linkA);
    EXPECT_EQ(Field(a.routeLine("addr=127.0.0.3"), "gate"), linkB);
    ExpectEcho(ca, Packet(2, 1, 16, 0x01), a);
    ExpectEcho(cb, Packet(2, 1, 16, 0x02), b);

    // A kick of pool 0 on gate b leaves gate a's client alone.
    a.routeCommand("gate " + linkB);
    a.routeCommand("kick " + std::to_string(cb.pool) + " 77");
    Event e = cb.next(3000);
    ASSERT_EQ(e.kind, Event::kPacket) << a.describe();
    EXPECT_EQ(e.bytes, (Bytes{1, 4, 77}));
    ExpectEcho(ca, Packet(2, 1, 16, 0x03), a);

    // One gate leaving drops only its link.
    EXPECT_EQ(b.stopGate(), std::optional<int>(0));
    EXPECT_TRUE(a.waitRoute("link down reason=closed", 1, 5000));
    EXPECT_EQ(Field(a.routeLine("link down"), "gate"), linkB);
    ExpectEcho(ca, Packet(2, 1, 16, 0x04), a);
}

}  // namespace
