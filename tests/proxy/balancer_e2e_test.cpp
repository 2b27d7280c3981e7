// Two gates behind HAProxy (Debian's, in mode tcp with send-proxy-v2 and health checks), both
// linked to one routesim: clients from many addresses reach both gates with their own
// addresses, the black list and the attack detection judge real clients, and a drained gate
// leaves the balancer's rotation, serves its clients until they leave, then exits with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "tests/e2e/gate_rig.h"

namespace {

using e2e::Bytes;
using e2e::Field;
using e2e::GateRig;
using e2e::Packet;
using e2e::RawClient;
using Event = e2e::RawClient::Event;
using testing_support::ChildProcess;
using testing_support::WaitUntil;

std::string HaproxyPath() {
    for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// A throwaway HAProxy configuration: one TCP frontend, both gates as servers.
void WriteHaproxyConfig(const std::string& path, int front, int gateA, int gateB) {
    std::ofstream out(path);
    out << "global\n"
           "    maxconn 4000\n"
           "defaults\n"
           "    mode tcp\n"
           "    timeout connect 2s\n"
           "    timeout client 60s\n"
           "    timeout server 60s\n"
           "    retries 3\n"
           "    option redispatch\n"
           "frontend clients\n"
           "    bind 127.0.0.1:"
        << front
        << "\n"
           "    default_backend gates\n"
           "backend gates\n"
           "    balance roundrobin\n"
           "    default-server send-proxy-v2 check check-send-proxy inter 200 fall 1 rise 2\n"
           "    server gate1 127.0.0.1:"
        << gateA << "\n    server gate2 127.0.0.1:" << gateB << "\n";
}

// The routesim link number ("gate=N") of the gate listening on the port, from its record 37.
std::string LinkOf(const GateRig& route, int gatePort) {
    for (const auto& line : route.routeLines()) {
        if (line.rfind("record 37 ", 0) == 0 && Field(line, "port") == std::to_string(gatePort)) {
            return Field(line, "gate");
        }
    }
    return "";
}

// The routesim link that logged the client in.
std::string LinkOfClient(const GateRig& route, const RawClient& c) {
    char session[16];
    std::snprintf(session, sizeof session, "0x%x", c.sessionId);
    for (const auto& line : route.routeLines()) {
        if (line.rfind("login ", 0) == 0 && Field(line, "session") == session) {
            return Field(line, "gate");
        }
    }
    return "";
}

int ConnectsOn(const GateRig& route, const std::string& link) {
    int n = 0;
    for (const auto& line : route.routeLines()) {
        n += line.rfind("connect pool=", 0) == 0 && Field(line, "gate") == link ? 1 : 0;
    }
    return n;
}

TEST(BalancerEndToEnd, TwoGatesBehindHaproxyWithSendProxyV2) {
    const std::string haproxy = HaproxyPath();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/bootstrap.sh)";

    GateRig a;  // routesim and the first gate
    GateRig b;  // the second gate, linked to a's routesim
    b.routePort = a.routePort;
    for (GateRig* rig : {&a, &b}) {
        std::ofstream(rig->work / "BlackList.ini") << "127.0.5.5\n";
        rig->writeConfig({{"ProxyProtocolFrom", "127.0.0.1"},
                          {"cbb_AcceptMode", "1"},
                          {"edt_AcceptFile", rig->work / "BlackList.ini"},
                          {"edtHackAttackValue", "3"},
                          {"ServerIdOffset", rig == &a ? "1" : "2"},
                          {"DrainTimeLimit", "60"}});
    }
    ASSERT_TRUE(a.startRoute()) << a.describe();
    ASSERT_TRUE(a.startGate() && a.waitReady(1)) << a.describe();
    ASSERT_TRUE(b.startGate() && a.waitReady(2)) << b.describe();
    // Gates that share a route server carry distinct server ids.
    EXPECT_TRUE(a.waitLog("Server id 100001"));
    EXPECT_TRUE(b.waitLog("Server id 100002"));
    const std::string linkA = LinkOf(a, a.gatePort);
    const std::string linkB = LinkOf(a, b.gatePort);
    ASSERT_FALSE(linkA.empty());
    ASSERT_FALSE(linkB.empty());
    ASSERT_NE(linkA, linkB);

    const int front = e2e::FreePort();
    WriteHaproxyConfig(a.work / "haproxy.cfg", front, a.gatePort, b.gatePort);
    ChildProcess balancer;
    ASSERT_TRUE(balancer.start(haproxy, {"-f", a.work / "haproxy.cfg", "-db"}, a.work.path(), {},
                               "haproxy"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            RawClient probe;
            return probe.connect(front, "127.0.0.200");
        },
        5000))
        << balancer.stderrText();

    // 200 clients over 100 addresses through the balancer: every one is served (the balancer's
    // own address would have been refused as an attack after 3 connections).
    int code = -1;
    nlohmann::json run = a.runClient({"--port", std::to_string(front), "--connections", "200",
                                      "--sources", "100", "--duration", "2", "--window", "2"},
                                     &code, 60000);
    ASSERT_FALSE(run.is_null()) << a.describe() << b.describe();
    EXPECT_EQ(code, 0) << run.dump() << a.describe() << b.describe();
    std::set<std::string> addresses;
    for (const auto& line : a.routeLines()) {
        if (line.rfind("connect pool=", 0) == 0) addresses.insert(Field(line, "addr"));
    }
    // The readiness probe's connection may have been announced as well, depending on whether
    // the gate took its PROXY header before it closed.
    addresses.erase("127.0.0.200");
    EXPECT_EQ(addresses.size(), 100u);  // each client's own, not the balancer's
    EXPECT_TRUE(addresses.count("127.0.0.100"));
    EXPECT_GT(ConnectsOn(a, linkA), 50);
    EXPECT_GT(ConnectsOn(a, linkB), 50);

    // A black-listed address is refused through the balancer, on either gate.
    for (int i = 0; i < 2; ++i) {
        RawClient listed;
        ASSERT_TRUE(listed.connect(front, "127.0.5.5"));
        listed.sendVersion();
        EXPECT_EQ(listed.next(3000).kind, Event::kClosed);
    }
    EXPECT_TRUE(a.waitLog("Refuse connection.Client IP 127.0.5.5") ||
                b.waitLog("Refuse connection.Client IP 127.0.5.5"));

    // One address opening 10 connections at once: more than 3 a second on a gate is an attack.
    {
        std::vector<std::unique_ptr<RawClient>> burst;
        int served = 0;
        for (int i = 0; i < 10; ++i) {
            burst.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(burst.back()->connect(front, "127.0.9.9"));
            burst.back()->sendVersion();
        }
        for (auto& c : burst) served += c->waitLogin(3000) ? 1 : 0;
        EXPECT_GE(served, 3);
        EXPECT_LT(served, 10);
        EXPECT_TRUE(a.waitLog("127.0.9.9 opens connections too fast", 1000) ||
                    b.waitLog("127.0.9.9 opens connections too fast", 1000));
    }

    // Clients online on gate a, then a drain of gate a.
    std::vector<std::unique_ptr<RawClient>> onA;
    for (int i = 0; i < 8 && onA.size() < 2; ++i) {
        auto c = std::make_unique<RawClient>();
        ASSERT_TRUE(c->connect(front, "127.0.7." + std::to_string(i + 1)));
        c->sendVersion();
        ASSERT_TRUE(c->waitLogin(5000)) << a.describe();
        ASSERT_TRUE(WaitUntil([&] { return !LinkOfClient(a, *c).empty(); }, 2000));
        if (LinkOfClient(a, *c) == linkA) onA.push_back(std::move(c));
    }
    ASSERT_EQ(onA.size(), 2u) << a.describe();
    a.gate.signal(SIGUSR1);
    ASSERT_TRUE(a.waitLog("Draining: listener closed")) << a.describe();
    WaitUntil([] { return false; }, 1000);  // the health checks (every 200 ms) see it down

    const int beforeA = ConnectsOn(a, linkA);
    const int beforeB = ConnectsOn(a, linkB);
    run = a.runClient({"--port", std::to_string(front), "--connections", "20", "--sources", "20",
                       "--duration", "1", "--window", "2"},
                      &code, 30000);
    EXPECT_EQ(code, 0) << run.dump() << a.describe() << b.describe();
    EXPECT_EQ(ConnectsOn(a, linkA), beforeA);
    EXPECT_EQ(ConnectsOn(a, linkB), beforeB + 20);

    for (auto& c : onA) {
        Bytes p = Packet(2, 1, 32, 0x44);
        c->send(p);
        Event e = c->next(3000);
        ASSERT_EQ(e.kind, Event::kPacket) << a.describe();
        EXPECT_EQ(e.bytes, p);
    }
    EXPECT_TRUE(a.gate.running());
    for (auto& c : onA) c->close();
    EXPECT_EQ(a.gate.wait(10000), std::optional<int>(0)) << a.describe();
    EXPECT_TRUE(b.gate.running());

    balancer.signal(SIGTERM);
    balancer.wait(5000);
}

}  // namespace
