// The fault-injection suite: the gate, routesim and gateclient as real processes on loopback,
// driven as a hostile world and a tired operator would drive them. Each probe prints its
// figures and fails on its bound; "--long" runs the release form (longer floods, six waves of
// slow readers, a five-minute soak), the default is the short form of the test command.
//   fault_suite [--long] [--only NAME]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/gate_rig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::Bytes;
using e2e::GateRig;
using e2e::RawClient;
using testing_support::BinDir;
using testing_support::ChildProcess;
using testing_support::WaitUntil;

// Set only by --long in main, before any probe runs. Every probe reads it to pick its durations
// and counts.
bool g_long = false;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Resident memory of a process in MB (VmRSS), 0 when gone.
double RssMb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        in.ignore(1 << 12, '\n');
    }
    return 0;
}

// CPU seconds (user + system) a process used so far.
double CpuSeconds(pid_t pid) {
    // The command name in /proc/<pid>/stat is in parentheses and may contain spaces, so parsing
    // starts after the last ')'. Skipping 11 fields leaves utime and stime, counted in clock
    // ticks. Example: 250 ticks at 100 ticks a second gives 2.5 s. Returns 0 when the file cannot
    // be read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sums the sizes of the files in work/logs. Errors go to ec rather than throwing, and a missing
// folder yields 0.
std::uintmax_t LogBytes(const GateRig& rig) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(rig.work / "logs", ec)) {
        total += entry.file_size(ec);
    }
    return total;
}

// Samples the gate's resident memory every 100 ms while it lives, keeping the peak.
class RssSampler {
  public:
    // The thread starts inside the member initialiser. This is sound only because pid_, stop_ and
    // peak_ are declared before thread_ and so are built first. Only this thread writes peak_, so
    // the load-then-store max cannot lose a sample.
    explicit RssSampler(pid_t pid)
        : pid_(pid), thread_([this] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), RssMb(pid_));
                  Sleep(100);
              }
          }) {}
    // Join waits for the current 100 ms sleep at most. peak() may be read at any time before this.
    ~RssSampler() {
        stop_ = true;
        thread_.join();
    }
    double peak() const { return peak_.load(); }

  private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<double> peak_{0};
    std::thread thread_;
};

// A well-behaved load in the background: gateclient, checked for loss at the end.
class Behaving {
  public:
    // Starts gateclient at once with the rig's port, --json-only and the probe's own arguments. It
    // runs in the background alongside the probe's disturbance until intact() collects it.
    Behaving(GateRig& rig, const std::vector<std::string>& extra, const std::string& tag) {
        std::vector<std::string> args = {"--port", std::to_string(rig.gatePort), "--json-only"};
        args.insert(args.end(), extra.begin(), extra.end());
        started_ = client_.start(BinDir() + "gateclient", args, rig.work.path(), {}, tag);
    }
    // Waits for the end; true when every packet came back, in order, without an error.
    bool intact(std::string* summary, int timeoutMs = 60000) {
        // Returns false when gateclient never started.
        if (!started_) return false;
        // An empty optional means the client did not exit within timeoutMs. It then compares
        // unequal to 0, and the verdict fails.
        const std::optional<int> code = client_.wait(timeoutMs);
        std::istringstream in(client_.stdoutText());
        std::string line, last;
        // The result is the last stdout line starting with '{'. Earlier JSON lines are superseded.
        while (std::getline(in, line)) {
            if (!line.empty() && line.front() == '{') last = line;
        }
        // Parses without throwing. Malformed or empty input comes back discarded and is reported
        // as "no result".
        const nlohmann::json j = nlohmann::json::parse(last, nullptr, false);
        if (j.is_discarded() || j.is_null()) {
            *summary = "no result";
            return false;
        }
        *summary = "sent=" + std::to_string(j.value("sent_packets", 0L)) +
                   " echoed=" + std::to_string(j.value("recv_packets", 0L)) +
                   " errors=" + std::to_string(j.value("errors", 0L));
        // The defaults are chosen so that missing keys fail the check: errors defaults to 1, and
        // the received and sent counts default to -1 and -2 so they never match each other. At
        // least one packet must have been sent.
        return code == 0 && j.value("errors", 1L) == 0 &&
               j.value("recv_packets", -1L) == j.value("sent_packets", -2L) &&
               j.value("sent_packets", 0L) > 0;
    }

  private:
    ChildProcess client_;
    bool started_ = false;
};

// Incremented by Report and StartRig. main returns 1 when it is non-zero.
int g_failures = 0;

// One figure line and the verdict of a bound.
void Report(const std::string& probe, const std::string& figures, bool ok,
            const std::string& bound) {
    std::printf("%-22s %s  [%s] %s\n", probe.c_str(), figures.c_str(), ok ? "ok" : "FAIL",
                bound.c_str());
    std::fflush(stdout);
    if (!ok) ++g_failures;
}

// Always passes four doubles; formats with fewer conversions simply ignore the rest. This is why
// counts are printed with %.0f. Output longer than 255 characters is cut off.
std::string Fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// Every client of the suite comes from 127.0.0.1: the attack detection (connections per
// second from one address) is switched off unless a probe says otherwise.
bool StartRig(GateRig& rig, std::map<std::string, std::string> config,
              const std::vector<std::string>& routeArgs = {"--quiet"}) {
    // emplace leaves in place a value the probe set itself. Unless a probe overrides it, the
    // per-address attack detection is off.
    config.emplace("edtHackAttackValue", "0");
    if (rig.start(config, routeArgs)) return true;
    std::printf("rig did not start:\n%s\n", rig.describe().c_str());
    ++g_failures;
    return false;
}

// Clients that flood the log: packets before their log-in (refused with a line each), proxy
// headers twice over, a forged line in a proxy header. Bounds: one client <= 100 lines/s and
// 64 KB/s; everyone together <= 1 MB/s; no forged line; the behaving clients lose nothing.
void LogFlood() {
    const int seconds = g_long ? 20 : 3;
    GateRig rig;
    // A ten-minute log-in delay keeps every client in the state before log-in, so each packet it
    // sends is refused with a log line.
    if (!StartRig(rig, {}, {"--quiet", "--login-delay-ms", "600000"})) return;
    const pid_t pid = rig.gate.pid();

    // One client alone first.
    {
        RawClient c;
        c.connect(rig.gatePort);
        c.sendVersion();
        // Lets the connection's own log lines land before the baselines are taken.
        Sleep(300);
        const std::uintmax_t before = LogBytes(rig);
        const std::string logBefore = rig.gateLog();
        const std::size_t linesBefore = std::count(logBefore.begin(), logBefore.end(), '\n');
        const auto start = Clock::now();
        const Bytes packet = e2e::Packet(2, 1, 300, 0x41);
        while (Seconds(start) < seconds) {
            // 50 packets about every 5 ms offers up to roughly 10,000 packets a second, so staying
            // under 100 lines/s requires the gate to limit its logging per client.
            for (int i = 0; i < 50; ++i) c.send(packet);
            Sleep(5);
        }
        // Gives trailing log writes time to land. The pause is included in elapsed.
        Sleep(200);
        const double elapsed = Seconds(start);
        const std::string log = rig.gateLog();
        const double lines =
            static_cast<double>(std::count(log.begin(), log.end(), '\n') - linesBefore) / elapsed;
        const double kbs = static_cast<double>(LogBytes(rig) - before) / 1024.0 / elapsed;
        Report("log-flood one client", Fmt("lines/s=%.1f log KB/s=%.1f", lines, kbs),
               lines <= 100 && kbs <= 64, "<= 100 lines/s, <= 64 KB/s");
    }

    // Many at once: clients refused before their log-in, for the same time.
    {
        const std::uint64_t before = LogBytes(rig);
        const double cpuBefore = CpuSeconds(pid);
        const auto start = Clock::now();
        std::atomic<bool> stop{false};
        std::vector<std::thread> floods;
        // Four threads of 25 connections each make the 100 clients named in the report. Each
        // client is owned by its thread and closed when the thread ends.
        for (int t = 0; t < 4; ++t) {
            floods.emplace_back([&, t] {
                const Bytes packet = e2e::Packet(2, 1, 300, static_cast<std::uint8_t>(t));
                std::vector<std::unique_ptr<RawClient>> clients;
                for (int i = 0; i < 25; ++i) {
                    auto c = std::make_unique<RawClient>();
                    if (!c->connect(rig.gatePort)) continue;
                    c->sendVersion();
                    clients.push_back(std::move(c));
                }
                while (!stop) {
                    for (auto& c : clients) c->send(packet);
                    Sleep(2);
                }
            });
        }
        Sleep(seconds * 1000);
        stop = true;
        for (auto& f : floods) f.join();
        const double elapsed = Seconds(start);
        const double kbs = static_cast<double>(LogBytes(rig) - before) / 1024.0 / elapsed;
        // CPU seconds per wall second as a percentage. It can exceed 100 when the gate uses
        // several cores.
        const double cpu = (CpuSeconds(pid) - cpuBefore) / elapsed * 100;
        Report("log-flood 100 clients", Fmt("log KB/s=%.1f gate CPU=%.0f%%", kbs, cpu), kbs <= 1024,
               "<= 1 MB/s");
    }
    rig.stopGate();

    // Proxy headers twice over and forged lines, with the behaving load beside them.
    GateRig open;
    if (!StartRig(open, {})) return;
    const pid_t openPid = open.gate.pid();
    Behaving behaving(
        open, {"--connections", "20", "--window", "4", "--duration", std::to_string(seconds)},
        "behaving-logflood");
    const std::uint64_t before = LogBytes(open);
    const double cpuBefore = CpuSeconds(openPid);
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::vector<std::thread> floods;
    for (int t = 0; t < 4; ++t) {
        // Every 20 ms each thread opens 10 connections. Even-numbered ones send the plain header
        // and odd-numbered ones the forged one. Indexes 0, 3, 6 and 9 send theirs twice, so two
        // plain and two forged connections repeat the header. The vector is rebuilt each round,
        // which closes the previous round's connections.
        floods.emplace_back([&] {
            const std::string header = "tgw_l7_forward\r\nHost: x\r\n\r\n";
            const std::string forged =
                "tgw_l7_forward\r\n2030-01-01 00:00:00.000  Fatal [1] FORGED\r\n\r\n";
            while (!stop) {
                std::vector<std::unique_ptr<RawClient>> clients;
                for (int i = 0; i < 10; ++i) {
                    auto c = std::make_unique<RawClient>();
                    if (!c->connect(open.gatePort)) continue;
                    const std::string& h = i % 2 == 0 ? header : forged;
                    c->sendRaw(Bytes(h.begin(), h.end()));
                    if (i % 3 == 0) c->sendRaw(Bytes(h.begin(), h.end()));  // a second header
                    clients.push_back(std::move(c));
                }
                Sleep(20);
            }
        });
    }
    Sleep(seconds * 1000);
    stop = true;
    for (auto& f : floods) f.join();
    const double elapsed = Seconds(start);
    const double kbs = static_cast<double>(LogBytes(open) - before) / 1024.0 / elapsed;
    const double cpu = (CpuSeconds(openPid) - cpuBefore) / elapsed * 100;
    std::string summary;
    const bool intact = behaving.intact(&summary);
    const std::string log = open.gateLog();
    // Detects the forged text's own timestamp at the start of a log line, which would mean its
    // embedded CRLF reached the log as a real line break.
    const bool forgedLine = log.find("\n2030-01-01") != std::string::npos;
    Report("log-flood headers",
           Fmt("log KB/s=%.1f gate CPU=%.0f%%", kbs, cpu) + " " + summary +
               (forgedLine ? " FORGED LINE" : ""),
           kbs <= 1024 && intact && !forgedLine, "<= 1 MB/s, no forged line, nothing lost");
    open.stopGate();
}

// Garbage streams closed within 1 s of their first bad frame; a drip within the time-out.
void Garbage() {
    GateRig rig;
    // A 3 s idle time-out, the figure the drip report names.
    if (!StartRig(rig, {{"cbb_TimeOut", "3"}})) return;
    // A fixed seed gives the same 4096 noise bytes on every run.
    std::mt19937 random(7);
    Bytes noise(4096);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    noise[0] = 0x17;
    const std::pair<const char*, Bytes> kinds[] = {
        {"random bytes", noise},
        {"wrong tag", Bytes{0xFF, 0xCD, 3, 0, 0, 0, 1, 2, 3}},
        {"4 GB length", Bytes{0xFF, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
    };
    // Started before the garbage connections, so these clients run alongside them and must lose
    // nothing.
    Behaving behaving(rig, {"--connections", "10", "--window", "4", "--duration", "3"},
                      "behaving-garbage");
    for (const auto& [name, bytes] : kinds) {
        RawClient c;
        // The comma operator sends the version first, then waits for the log-in. Either failing is
        // reported as FAIL, and that kind is skipped.
        if (!c.connect(rig.gatePort) || !(c.sendVersion(), c.waitLogin(5000))) {
            Report(std::string("garbage ") + name, "no log-in", false, "");
            continue;
        }
        const auto start = Clock::now();
        c.sendRaw(bytes);
        // Skips any echoes still in flight. The loop ends on close, or after 3 s without an event,
        // which fails the bound.
        RawClient::Event e = c.next(3000);
        while (e.kind == RawClient::Event::kPacket) e = c.next(3000);
        const double ms = Seconds(start) * 1000;
        Report(std::string("garbage ") + name, Fmt("closed after ms=%.0f", ms),
               e.kind == RawClient::Event::kClosed && ms <= 1000, "<= 1000 ms");
    }
    {
        // Sends the six header bytes one per second, then filler bytes. Each step waits up to 1 s
        // for the close, so the loop can run about 12 s. It passes only if the gate closes within
        // 5 s of the first byte.
        RawClient c;
        c.connect(rig.gatePort);
        c.sendVersion();
        c.waitLogin(5000);
        const Bytes frame = {0xFF, 0xCC, 100, 0, 0, 0};  // 100 bytes announced, sent 1 a second
        const auto start = Clock::now();
        bool closed = false;
        for (int i = 0; i < 12 && !closed; ++i) {
            c.sendRaw(i < 6 ? Bytes{frame[static_cast<std::size_t>(i)]} : Bytes{0x42});
            closed = c.next(1000).kind == RawClient::Event::kClosed;
        }
        const double s = Seconds(start);
        Report("garbage drip", Fmt("closed after s=%.1f (time-out 3 s)", s), closed && s <= 5,
               "within the time-out");
    }
    std::string summary;
    Report("garbage neighbours", summary, behaving.intact(&summary), "nothing lost");
    rig.stopGate();
}

// Waves of 50 clients that send and never read, with 60 KB echoes. Bound: resident memory
// back within 64 MB of the start after the last wave; the behaving clients lose nothing.
void SlowReaders() {
    const int waves = g_long ? 6 : 3;
    GateRig rig;
    // Raises the packet size limit so the 60 KB packets are accepted rather than refused.
    if (!StartRig(rig, {{"edtMaxClientPackLen", "65536"}})) return;
    const pid_t pid = rig.gate.pid();
    // Lets the gate settle before the baseline is taken.
    Sleep(500);
    const double before = RssMb(pid);
    double peak = before;
    // Runs waves * 2 + 2 seconds, enough to cover every wave of about 1.5 s plus the log-ins.
    Behaving behaving(
        rig, {"--connections", "20", "--window", "4", "--duration", std::to_string(waves * 2 + 2)},
        "behaving-slow");
    {
        RssSampler sampler(pid);
        const Bytes big = e2e::Packet(2, 1, 60 * 1024, 0x5A);
        for (int w = 0; w < waves; ++w) {
            std::vector<std::unique_ptr<RawClient>> readers;
            for (int i = 0; i < 50; ++i) {
                auto c = std::make_unique<RawClient>();
                if (!c->connect(rig.gatePort)) continue;
                c->sendVersion();
                readers.push_back(std::move(c));
            }
            for (auto& c : readers) c->waitLogin(3000);
            // 40 packets of 60 KB is about 2.4 MB per client. Across 50 clients that offers about
            // 120 MB per wave, whose echoes are never read.
            for (int k = 0; k < 40; ++k) {
                for (auto& c : readers) c->send(big);
            }
            Sleep(1000);
            // Destroying the clients closes them with their echoes still unread.
            readers.clear();  // they leave without reading
            Sleep(500);
        }
        peak = std::max(peak, sampler.peak());
    }
    // The long form waits a fixed 30 s and measures once. The short form polls every 500 ms and
    // stops as soon as it is within 64 MB, or after 15 s.
    const int waitS = g_long ? 30 : 15;
    const auto start = Clock::now();
    double after = RssMb(pid);
    if (g_long) {
        Sleep(waitS * 1000);
        after = RssMb(pid);
    } else {
        while (after - before > 64 && Seconds(start) < waitS) {
            Sleep(500);
            after = RssMb(pid);
        }
    }
    std::string summary;
    const bool intact = behaving.intact(&summary);
    Report("slow readers",
           Fmt("waves=%.0f RSS MB before=%.1f peak=%.1f after=%.1f", waves, before, peak, after) +
               Fmt(" (%.0f s after)", Seconds(start)) + " " + summary,
           after - before <= 64 && intact, "after within 64 MB of before, nothing lost");
    rig.stopGate();
}

// A connect flood against a gate whose open-file limit is below its capacity setting: the
// capacity is bounded and said, refusals happen, the gate lives and serves afterwards.
void ConnectFlood() {
    GateRig rig;
    // One address for all of them: the per-address bound is off, so that the open-file
    // capacity is what holds.
    rig.writeConfig(
        {{"cbb_ThreadNum", "1500"}, {"edtHackAttackValue", "0"}, {"edtMaxConnPerIP", "0"}});
    if (!rig.startRoute({"--quiet"})) {
        Report("connect flood", "routesim did not start", false, "");
        return;
    }
    // The gate under a 512-descriptor limit (prlimit sets it and runs the gate in its place).
    rig.gate.start("/usr/bin/prlimit",
                   {"--nofile=512:512", BinDir() + "vevidor", "--log-dir", rig.work / "logs",
                    "autostart", "Cls", "Wnd"},
                   rig.work.path(), {"VEVIDOR_RUNTIME_DIR=" + rig.runDir}, "gate");
    if (!rig.waitReady()) {
        Report("connect flood", "gate not ready", false, "");
        return;
    }
    const pid_t pid = rig.gate.pid();
    const double before = RssMb(pid);
    // The gate is expected to announce, within 3 s of being ready, that the setting exceeds the
    // host and to give 448 as the real capacity.
    const bool said = rig.waitLog("is more than this host allows: 448 connections", 3000);
    std::vector<int> sockets;
    const auto start = Clock::now();
    // 1000 blocking connects in a row. A connect can succeed in the kernel before the gate decides
    // anything, so success here does not mean the connection is kept.
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(rig.gatePort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            sockets.push_back(fd);
        } else if (fd >= 0) {
            close(fd);
        }
    }
    const double floodS = Seconds(start);
    Sleep(1000);
    // After a second, a socket counts as kept when a non-blocking recv returns data or EAGAIN. A
    // recv of 0 (closed by the gate) or an error counts as refused, as does every connect that
    // failed.
    int kept = 0;
    for (int fd : sockets) {
        char bytes[256];
        const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);  // a greeting may wait
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++kept;
    }
    const int refused = 1000 - kept;
    if (std::getenv("FAULT_VERBOSE") != nullptr) std::printf("%s\n", rig.describe().c_str());
    const double peak = RssMb(pid);
    for (int fd : sockets) close(fd);
    Sleep(500);
    std::string summary;
    // All flood sockets are closed first. The gate must then serve a fresh load normally.
    Behaving after(rig, {"--connections", "20", "--window", "4", "--duration", "2"},
                   "behaving-flood");
    const bool intact = after.intact(&summary);
    Report("connect flood",
           Fmt("connects=1000 in %.2f s kept=%.0f refused=%.0f RSS MB before=%.1f", floodS, kept,
               refused, before) +
               Fmt(" peak=%.1f", peak) + (said ? " capacity bound said" : " BOUND NOT SAID") +
               " then " + summary,
           said && kept > 0 && kept <= 448 && refused > 0 && rig.gate.running() && intact,
           "capacity 448 by the open-file limit, gate alive, serves afterwards");
    rig.stopGate();
}

// The route server killed under load and started again; then frozen for a while.
void RouteFaults() {
    GateRig rig;
    if (!StartRig(rig, {})) return;
    const pid_t pid = rig.gate.pid();
    {
        // A 2 s load whose route server is killed 1 s in. Its result is collected only to end the
        // client.
        Behaving load(rig, {"--connections", "50", "--window", "4", "--duration", "2"},
                      "load-kill");
        Sleep(1000);
        rig.route.signal(SIGKILL);
        rig.route.wait(5000);
        std::string ignored;
        load.intact(&ignored);  // sessions end with the link: loss is expected here
    }
    Sleep(500);
    // Recovery is timed from the restart until the new route server logs "link up", and must take
    // at most 5 s.
    const auto restart = Clock::now();
    rig.startRoute({"--quiet"});
    const bool back = rig.waitRoute("link up", 1, 10000);
    const double recover = Seconds(restart);
    std::string summary;
    Behaving after(rig, {"--connections", "20", "--window", "4", "--duration", "2"},
                   "behaving-kill");
    const bool intact = after.intact(&summary);
    Report("route killed", Fmt("recovered in s=%.2f", recover) + " then " + summary,
           back && recover <= 5 && intact, "relinked within 5 s, serves again");

    // Memory baseline for the freeze. SIGSTOP keeps the route connection open while the route
    // server reads nothing for 3 s.
    const double rssBefore = RssMb(pid);
    {
        RssSampler sampler(pid);
        Behaving load(rig, {"--connections", "50", "--window", "8", "--duration", "4"},
                      "load-freeze");
        Sleep(500);
        rig.route.signal(SIGSTOP);
        Sleep(3000);
        rig.route.signal(SIGCONT);
        std::string ignored;
        load.intact(&ignored);
        const double peak = sampler.peak();
        // Started after SIGCONT and after the frozen load ended. It must be served normally.
        Behaving again(rig, {"--connections", "20", "--window", "4", "--duration", "2"},
                       "behaving-freeze");
        const bool ok = again.intact(&summary);
        Report("route frozen 3 s",
               Fmt("RSS MB before=%.1f peak=%.1f", rssBefore, peak) + " then " + summary,
               ok && rig.gate.running() && peak - rssBefore <= 256,
               "gate alive, growth <= 256 MB, serves again");
    }
    rig.stopGate();
}

// SIGTERM while clients are busy: the gate ends with exit code 0 within 5 s.
void SigtermUnderLoad() {
    GateRig rig;
    if (!StartRig(rig, {})) return;
    // A 3 s load with 100 connections, still running when SIGTERM arrives 1 s in.
    Behaving load(rig, {"--connections", "100", "--window", "8", "--duration", "3"}, "load-term");
    Sleep(1000);
    const auto start = Clock::now();
    // An empty result (no exit within 5 s) prints as -1 and fails the bound.
    const std::optional<int> code = rig.stopGate(5000);
    const double s = Seconds(start);
    std::string ignored;
    load.intact(&ignored);
    Report("sigterm under load", Fmt("exit=%.0f after s=%.2f", code.value_or(-1), s),
           code == 0 && s <= 5, "exit 0 within 5 s");
}

// A steady load: memory flat, nothing lost.
void Soak() {
    const int seconds = g_long ? 300 : 5;
    GateRig rig;
    if (!StartRig(rig, {})) return;
    const pid_t pid = rig.gate.pid();
    // A 1 s warm-up runs first, so the baseline already includes what the first load allocates.
    Behaving warm(rig, {"--connections", "100", "--rate", "10000", "--duration", "1"}, "warm");
    std::string summary;
    warm.intact(&summary);
    const double before = RssMb(pid);
    const double cpuBefore = CpuSeconds(pid);
    const std::uintmax_t logBefore = LogBytes(rig);
    double peak = before;
    {
        RssSampler sampler(pid);
        Behaving load(
            rig, {"--connections", "100", "--rate", "10000", "--duration", std::to_string(seconds)},
            "soak");
        // The time-out allows a minute beyond the load's own duration.
        const bool intact = load.intact(&summary, (seconds + 60) * 1000);
        peak = sampler.peak();
        const double after = RssMb(pid);
        // CPU and log rates are divided by the nominal duration, not a measured one.
        const double cpu = (CpuSeconds(pid) - cpuBefore) / seconds * 100;
        const double logKbs = static_cast<double>(LogBytes(rig) - logBefore) / 1024.0 / seconds;
        Report("soak " + std::to_string(seconds) + " s",
               Fmt("10000 packets/s RSS MB before=%.1f peak=%.1f after=%.1f CPU=%.0f%%", before,
                   peak, after, cpu) +
                   Fmt(" log KB/s=%.1f ", logKbs) + summary,
               intact && after - before <= 32, "growth <= 32 MB, nothing lost");
    }
    rig.stopGate();
}

// One address opening connections at 45 a second (under the attack check's 50), each sending
// the start of a frame and holding it, against a 600-slot gate: it holds at most
// "edtMaxConnPerIP" (256) of them, the rest are refused at once, the held ones are closed by
// the handshake deadline (10 s), and players from other addresses log in meanwhile.
void AddressFlood() {
    const int seconds = g_long ? 30 : 15;
    GateRig rig;
    // The attack check stays at its default (50 a second) here.
    if (!rig.start({{"cbb_ThreadNum", "600"}}, {"--quiet"})) {
        Report("address flood", "rig did not start", false, "");
        return;
    }
    // A flood connection and when it was opened. Its lifetime classifies how the gate closed it.
    struct Held {
        int fd;
        Clock::time_point opened;
    };
    std::vector<Held> open;
    int attempts = 0, refusedAtOnce = 0, closedByDeadline = 0, closedOther = 0, peakHeld = 0;
    // Sockets the gate closed are counted by how long they lived, and let go.
    auto sweep = [&] {
        for (auto it = open.begin(); it != open.end();) {
            // The route server greets a connected client: what comes is read and dropped.
            char bytes[512];
            ssize_t n = 0;
            while ((n = recv(it->fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++it;
                continue;
            }
            const double lived = Seconds(it->opened);
            if (lived < 2) {
                ++refusedAtOnce;
            } else if (lived >= 9 && lived < 13) {
                ++closedByDeadline;
            } else {
                ++closedOther;
            }
            close(it->fd);
            it = open.erase(it);
        }
        // Held: open and older than the gate's judgement of a new connection takes.
        const auto held = std::count_if(open.begin(), open.end(),
                                        [](const Held& h) { return Seconds(h.opened) >= 0.3; });
        peakHeld = std::max(peakHeld, static_cast<int>(held));
    };
    Behaving players(
        rig, {"--connections", "20", "--window", "4", "--duration", std::to_string(seconds)},
        "behaving-address-flood");
    int loggedIn = 0, tried = 0;
    const Bytes partial = {0xFF, 0xCC, 0x06};  // a frame head begun, never finished
    const auto start = Clock::now();
    auto nextConnect = start;
    // Players arrive every seconds / 3. In the short form that is at 5 s and 10 s, giving ten
    // tries.
    auto nextPlayer = start + std::chrono::seconds(seconds / 3);
    while (Seconds(start) < seconds) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(rig.gatePort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ++attempts;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Three bytes of a frame, never completed. MSG_NOSIGNAL keeps a closed socket from
            // raising SIGPIPE.
            send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
            open.push_back({fd, Clock::now()});
        } else if (fd >= 0) {
            close(fd);
        }
        sweep();
        if (Clock::now() >= nextPlayer) {
            // Five players from addresses of their own log in while the flood goes on.
            for (int i = 0; i < 5; ++i, ++tried) {
                RawClient player;
                if (!player.connect(rig.gatePort, "127.0.0." + std::to_string(10 + tried)))
                    continue;
                player.sendVersion();
                if (player.waitLogin(3000)) ++loggedIn;
            }
            nextPlayer += std::chrono::seconds(seconds / 3);
        }
        // 1000000 / 45 = 22222 µs between connects on an absolute schedule. After a slow round
        // (the players' log-ins), sleep_until returns at once, so connects briefly burst to catch
        // up.
        nextConnect += std::chrono::microseconds(1000000 / 45);
        std::this_thread::sleep_until(nextConnect);
    }
    sweep();
    std::string summary;
    const bool intact = players.intact(&summary);
    for (const Held& h : open) close(h.fd);
    // The gate must log a refusal that names this address and the 256 limit.
    const bool limitSaid = rig.waitLog("Refuse connection.Client IP 127.0.0.2 holds 256", 1000);
    if (std::getenv("FAULT_VERBOSE") != nullptr) std::printf("%s\n", rig.describe().c_str());
    Report(
        "address flood " + std::to_string(seconds) + " s",
        Fmt("attempts=%.0f peak held=%.0f refused at once=%.0f closed by the deadline=%.0f",
            attempts, peakHeld, refusedAtOnce, closedByDeadline) +
            Fmt(" other closes=%.0f players logged in=%.0f/%.0f ", closedOther, loggedIn, tried) +
            summary,
        peakHeld <= 256 && peakHeld >= 200 && refusedAtOnce > 0 && closedByDeadline > 0 &&
            loggedIn == tried && tried > 0 && intact && limitSaid && rig.gate.running(),
        "one address holds <= 256 of 600 slots, others log in");
    rig.stopGate();
}

}  // namespace

// ---- the operator console under hostile load ----

// A TCP connection from a loopback source (127.0.0.x) to 127.0.0.1:port with receive and send
// time-outs; -1 on failure.
int ConsoleConnect(int port, const std::string& source = "127.0.0.1", int timeoutMs = 1000) {
    // The time-outs make blocking send and recv return instead of hanging; 1500 ms becomes {1,
    // 500000}. Binding the source spreads connections over 127.0.0.x addresses. On failure the
    // socket is closed and -1 returned.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends. Returns false on the first error or zero-length send, which includes a
// send time-out set by ConsoleConnect.
bool SendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One HTTP exchange (Connection: close); the answer's text ("" when none within timeoutMs).
std::string HttpExchange(int port, const std::string& request, int timeoutMs = 1000) {
    const int fd = ConsoleConnect(port, "127.0.0.1", timeoutMs);
    if (fd < 0) return "";
    std::string answer;
    if (SendAll(fd, request)) {
        char bytes[8192];
        ssize_t n;
        while ((n = recv(fd, bytes, sizeof bytes, 0)) > 0) answer.append(bytes, n);
    }
    close(fd);
    return answer;
}

// "HTTP/1.1 200 OK" parses as 200 from offset 9. Text that is not a status line, or is 12
// characters or shorter, gives 0.
int HttpStatus(const std::string& answer) {
    return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 ? std::atoi(answer.c_str() + 9)
                                                                 : 0;
}

// Counts the entries in /proc/<pid>/fd. Stops at the first error, and gives 0 when the process is
// gone.
int OpenDescriptors(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// The files of a folder (not below), by name: size and modification time.
std::map<std::string, std::string> FolderState(const std::string& folder) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file()) continue;
        state[entry.path().filename().string()] =
            std::to_string(entry.file_size()) + "@" +
            std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    return state;
}

// The console attacked as a hostile local party would: slow heads on every console slot while
// the balancer checks /healthz on MetricsPort; thousands of idle connections while players log
// in; a flood of header lines with the gate's memory watched; export names aimed at the gate's
// own files; the session cookie; a foreign Host.
void ConsoleEdges() {
    GateRig rig;
    const int consolePort = e2e::FreePort();
    const int metricsPort = e2e::FreePort();
    // 600 player slots, so thousands of console connections test the console's own bound rather
    // than the gate's capacity.
    if (!StartRig(rig, {{"ConsolePort", std::to_string(consolePort)},
                        {"MetricsPort", std::to_string(metricsPort)},
                        {"cbb_ThreadNum", "600"}})) {
        return;
    }
    const pid_t pid = rig.gate.pid();
    std::string token;
    // Polls the run folder for a *.console-token file and reads its first word. The result is not
    // checked, so without a token the export and session steps fail their bounds.
    WaitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(rig.runDir)) {
                if (entry.path().extension() == ".console-token") {
                    std::ifstream(entry.path()) >> token;
                }
            }
            return !token.empty();
        },
        5000);
    const std::string health =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Nothing is measured until /healthz has answered 200.
    if (!WaitUntil([&] { return HttpStatus(HttpExchange(metricsPort, health)) == 200; }, 10000)) {
        Report("console", "the gate never became healthy", false, "");
        return;
    }

    // 1. Slowloris: 64 connections from 8 addresses, a header line every 4 s, each reopened as
    //    soon as the gate closes it; ten health checks over 20 s.
    {
        std::atomic<bool> stop{false};
        std::atomic<int> reopened{0};
        std::thread attacker([&] {
            std::vector<int> slots(64, -1);
            auto last = Clock::now() - std::chrono::seconds(10);
            while (!stop) {
                const bool line = Clock::now() - last >= std::chrono::seconds(4);
                if (line) last = Clock::now();
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    int& fd = slots[i];
                    char byte;
                    const bool closed =
                        fd >= 0 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;  // the gate closed it
                    if (closed || (fd >= 0 && line && !SendAll(fd, "X-Slow: 1\r\n"))) {
                        close(fd);
                        fd = -1;
                        ++reopened;
                    }
                    if (fd < 0) {
                        fd = ConsoleConnect(consolePort, "127.0.0." + std::to_string(2 + i / 8));
                        if (fd >= 0 && !SendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n")) {
                            close(fd);
                            fd = -1;
                        }
                    }
                }
                Sleep(100);
            }
            for (int fd : slots) {
                if (fd >= 0) close(fd);
            }
        });
        Sleep(1000);
        int answered = 0;
        double slowest = 0;
        // Ten checks, each padded to 2 s, take about 20 s. Only a 200 within 1 s counts.
        for (int i = 0; i < 10; ++i) {
            const auto start = Clock::now();
            const int status = HttpStatus(HttpExchange(metricsPort, health, 1000));
            const double took = Seconds(start);
            slowest = std::max(slowest, took);
            if (status == 200 && took <= 1.0) ++answered;
            Sleep(2000 - static_cast<int>(std::min(took, 1.0) * 1000));
        }
        // Informational only: whether the console port still answered while its slots were taken.
        // It is not part of the verdict.
        const bool consoleRefuses = HttpStatus(HttpExchange(consolePort, health, 500)) != 200;
        stop = true;
        attacker.join();
        Report("console slowloris",
               Fmt("64 slow connections for 20 s: health %.0f/10 within 1 s (slowest %.2f s), "
                   "reopened=%.0f",
                   answered, slowest, reopened.load()) +
                   (consoleRefuses ? ", console port full" : ", console port answered"),
               answered >= 9 && rig.gate.running(), ">= 9 of 10 health checks within 1 s");
    }

    // 2. 3,000 idle console connections held while 20 new players log in.
    {
        // This process holds 3000 sockets, so its soft limit is raised to at least min(hard limit,
        // 8192). Connects beyond the limit fail and are left out of idle.size().
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
        setrlimit(RLIMIT_NOFILE, &limit);
        const int before = OpenDescriptors(pid);
        std::vector<int> idle;
        for (int i = 0; i < 3000; ++i) {
            const int fd = ConsoleConnect(consolePort, "127.0.0." + std::to_string(20 + i % 200));
            if (fd >= 0) idle.push_back(fd);
        }
        Sleep(300);
        const int during = OpenDescriptors(pid);
        std::string summary;
        Behaving players(rig, {"--connections", "20", "--window", "4", "--duration", "2"},
                         "behaving-console");
        const bool intact = players.intact(&summary);
        for (int fd : idle) close(fd);
        Report("console idle flood",
               Fmt("%.0f idle console connections: gate descriptors %.0f -> %.0f", idle.size(),
                   before, during) +
                   ", 20 players: " + summary,
               intact && during - before <= 64 + 16 + 8,
               "players log in; console descriptors within ConsoleMaxConnections");
        Sleep(500);
    }

    // 3. 40 MB of header lines over 40 connections (8 at a time): the gate's memory.
    {
        const double before = RssMb(pid);
        std::atomic<long> sent{0};
        {
            RssSampler sampler(pid);
            std::vector<std::thread> senders;
            for (int t = 0; t < 8; ++t) {
                senders.emplace_back([&, t] {
                    // Each line is 9 + 88 + 2 = 99 bytes, so a chunk is 9900 bytes. 100 chunks per
                    // connection and 40 connections come to about 39.6 MB. sent counts only the
                    // chunks that went through before a send failed.
                    const std::string line = "X-Flood: " + std::string(88, 'a') + "\r\n";
                    for (int c = 0; c < 5; ++c) {
                        const int fd =
                            ConsoleConnect(consolePort, "127.0.0." + std::to_string(2 + t), 2000);
                        if (fd < 0) continue;
                        SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: localhost\r\n");
                        std::string chunk;
                        for (int i = 0; i < 100; ++i) chunk += line;  // 10 KB
                        for (int i = 0; i < 100; ++i) {               // 1 MB a connection
                            if (!SendAll(fd, chunk)) break;
                            sent += static_cast<long>(chunk.size());
                        }
                        close(fd);
                    }
                });
            }
            for (std::thread& sender : senders) sender.join();
            Sleep(300);
            const double rise = sampler.peak() - before;
            Report("console header flood",
                   Fmt("40 MB offered, %.1f MB taken before the gate closed; RSS %.1f MB, "
                       "peak rise %.1f MB",
                       sent.load() / 1048576.0, before, rise),
                   rise <= 32 && rig.gate.running(), "memory rises <= 32 MB");
        }
    }

    // 4. Export names aimed at the gate's files; the session cookie; a foreign Host.
    {
        // Snapshots of the build folder and the work folder, taken before the export attempts.
        const auto beside = FolderState(BinDir());
        const auto work = FolderState(rig.work.path());
        int refused = 0;
        // A library's name, the gate's name and a parent path. Each must be refused with 400, and
        // neither folder may change.
        for (const char* name : {"REVedArivuzi.so", "vevidor", "../x.ini"}) {
            const std::string body = std::string(R"({"threshold":0,"file":")") + name + R"("})";
            const std::string answer = HttpExchange(
                consolePort,
                "POST /api/command/export HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                "X-Console-Token: " +
                    token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
                3000);
            if (HttpStatus(answer) == 400) ++refused;
        }
        const bool unchanged =
            FolderState(BinDir()) == beside && FolderState(rig.work.path()) == work;
        // The form body is "token=" plus the token, hence a Content-Length of 6 + token.size().
        const std::string login =
            HttpExchange(consolePort,
                         "POST /api/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(6 + token.size()) + "\r\n\r\ntoken=" + token,
                         3000);
        const std::size_t cookieAt = login.find("Set-Cookie: ");
        // The first Set-Cookie header up to its CR. It must exist, must not contain the token
        // itself and must carry HttpOnly.
        const std::string cookie =
            cookieAt == std::string::npos
                ? ""
                : login.substr(cookieAt, login.find('\r', cookieAt) - cookieAt);
        const bool cookieSound = !cookie.empty() && cookie.find(token) == std::string::npos &&
                                 cookie.find("HttpOnly") != std::string::npos;
        // A request with a Host other than the local one must be answered with 421.
        const int foreign = HttpStatus(HttpExchange(
            metricsPort,
            "GET /metrics HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"));
        Report("console export",
               Fmt("refused %.0f/3 export names, files beside the gate ", refused) +
                   (unchanged ? "unchanged" : "CHANGED") +
                   (cookieSound ? ", cookie without the token" : ", COOKIE WRONG") +
                   ", foreign Host " + std::to_string(foreign),
               refused == 3 && unchanged && cookieSound && foreign == 421 && rig.gate.running(),
               "refused, nothing changed, gate running");
    }
    rig.stopGate();
}

int main(int argc, char** argv) {
    // Writes to sockets the gate closed then fail with EPIPE instead of ending the suite.
    signal(SIGPIPE, SIG_IGN);
    std::string only;
    // Any unknown argument, or --only without a name, prints the usage and exits with 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--long") {
            g_long = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: fault_suite [--long] [--only NAME]\n");
            return 2;
        }
    }
    // Probes run in this order. --only runs just the one whose key matches.
    const std::pair<const char*, std::function<void()>> probes[] = {
        {"logflood", LogFlood},
        {"garbage", Garbage},
        {"slowreaders", SlowReaders},
        {"connectflood", ConnectFlood},
        {"route", RouteFaults},
        {"sigterm", SigtermUnderLoad},
        {"soak", Soak},
        {"console", ConsoleEdges},
        {"addressflood", AddressFlood},
    };
    std::printf("fault suite (%s form)\n", g_long ? "long" : "short");
    const auto start = Clock::now();
    for (const auto& [name, probe] : probes) {
        if (!only.empty() && only != name) continue;
        probe();
    }
    std::printf("%d failure(s) in %.0f s\n", g_failures, Seconds(start));
    // Exit code 1 means at least one bound failed or a rig did not start.
    return g_failures == 0 ? 0 : 1;
}
