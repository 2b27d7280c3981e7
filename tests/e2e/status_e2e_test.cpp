// The status link as real processes on loopback: statussim as the status server, routesim as
// the route server, the gate copied with every module beside it, raw clients for the online
// count. Also the gate without the status modules, and a start while no status server listens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/e2e/gate_rig.h"

namespace {

namespace fs = std::filesystem;
using e2e::Field;
using e2e::GateRig;
using e2e::RawClient;
using testing_support::BinDir;
using testing_support::WaitUntil;

// Written into the work folder as Script/ProcessServerStatus.py before the gate starts.
// ServerStatusOnCommand cuts the first 6 + 9 = 15 bytes off the data it receives. It raises when
// the remaining body starts with the two bytes 9 and 1. Otherwise it logs the body length and
// sends back the bytes 8 and 2 followed by the body minus its first two bytes. The test below
// sends "raw 7 7 AABB00CC" and expects "script answers 6 bytes" in the log and the reply body
// 0802AABB00CC.
const char* kScript = R"(import LogUI
import _IPY_SSLogicProcess as ipy

handle = ipy.new_IPY_SSLogicProcess()

def ServerStatusOnCommand(data):
    body = data[6 + 9:]
    if body[:2] == b'\x09\x01':
        raise RuntimeError('the script refuses 9/1')
    LogUI.Msg('script answers %d bytes' % len(body))
    reply = b'\x08\x02' + body[2:]
    return ipy.IPY_SSLogicProcess_SendPack(handle, bytes(9), 9, reply, len(reply))
)";

// The gate with every module beside it (the status modules included), as an operator installs it.
std::string InstallGate(const std::string& folder) {
    // Creates the folder and any missing parents, so a fresh work folder needs no preparation.
    fs::create_directories(folder);
    // Hard-links each file and copies it when linking fails, for example across file systems or
    // when the target already exists. The copy overwrites, so installing twice into the same
    // folder works.
    auto place = [&](const fs::path& from) {
        fs::path to = fs::path(folder) / from.filename();
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    // The gate with its companion tools and the manifest they check.
    for (const char* file : {"vevidor", "DumpRunEnvironmentInfo", "ResourceCheck",
                             "ResourceManifest.txt"}) {
        place(BinDir() + file);
    }
    // Places every shared library from the build folder and from its status/ subfolder beside the
    // gate. The last test relies on the build's own gate lacking these and logging "Load
    // SSNetCore fail!".
    for (const auto& dir : {BinDir(), BinDir() + "status/"}) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".so") place(entry.path());
        }
    }
    // The caller stores this path in rig.gateProgram, so the rig launches this copy and not the
    // binary in the build folder.
    return folder + "/vevidor";
}

// Drives statussim as a child process. The gate connects to port, and one-line commands go to
// control over UDP. Everything statussim saw is read back from its stdout, one record per line,
// with the fields picked out by Field.
class StatusRig {
  public:
    explicit StatusRig(GateRig& rig)
        : rig_(rig), port(e2e::FreePort()), control(e2e::FreePort(true)) {}
    // Stops the simulator with SIGTERM and waits up to 5 s, so it does not outlive the test even
    // when an assertion returned early.
    ~StatusRig() {
        if (sim.running()) {
            sim.signal(SIGTERM);
            sim.wait(5000);
        }
    }
    // Passes both ports and an output folder for fetched files. Start counts as successful only
    // once a line beginning "listening" appears within 5 s.
    bool Start() {
        if (!sim.start(BinDir() + "statussim",
                       {"--port", std::to_string(port), "--control-port", std::to_string(control),
                        "--out-dir", rig_.work / "fetched"},
                       rig_.work.path(), {}, "status")) {
            return false;
        }
        // Created after launch but before anything is fetched. The error-log test later reads the
        // fetched copies from this folder.
        fs::create_directories(rig_.work / "fetched");
        return WaitUntil([&] { return Count("listening") > 0; }, 5000);
    }
    // Re-splits the whole stdout on every call. Count, Wait and With all build on this, so each
    // poll rescans everything printed so far.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(sim.stdoutText());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // rfind(prefix, 0) == 0 is a starts-with test. "login name=..." counts for the prefix "login
    // ", but a line with "login " in its middle does not.
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Polls until at least count matching lines exist. It returns false on timeout, which the
    // tests turn into assertion failures.
    bool Wait(const std::string& prefix, int count = 1, int timeoutMs = 10000) const {
        return WaitUntil([&] { return Count(prefix) >= count; }, timeoutMs);
    }
    // Keeps output order, so [0] is the first such record statussim printed.
    std::vector<std::string> With(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : Lines()) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }
    // Fire-and-forget: one newline-terminated datagram to the control port on loopback, with no
    // reply and no error check. The effect shows only in later stdout lines, which is why every
    // Command is followed by a Wait.
    void Command(const std::string& line) const {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(control));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string text = line + "\n";
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
    }
    // Failure text: statussim's output first, then the rig's own description.
    std::string Describe() const { return "--- statussim:\n" + sim.stdoutText() + rig_.describe(); }

    // A reference only: a StatusRig must not outlive the GateRig it was built with, since Start
    // uses its work folder.
    GateRig& rig_;
    int port;
    int control;
    testing_support::ChildProcess sim;
};

// routesim (line id 3), statussim and the installed gate with the status settings.
bool StartAll(GateRig& rig, StatusRig& status, std::map<std::string, std::string> config = {}) {
    // Set after the caller's entries, so these two always point the gate at this statussim. Any
    // other settings passed in are kept.
    config["edtSSIP"] = "127.0.0.1";
    config["edtSSPort"] = std::to_string(status.port);
    // Installs the gate before writing the config and the script, because the gate reads both when
    // it starts.
    rig.gateProgram = InstallGate(rig.work / "bin");
    rig.writeConfig(config);
    fs::create_directories(rig.work / "Script");
    std::ofstream(rig.work / "Script/ProcessServerStatus.py") << kScript;
    // Order matters: statussim listens before the gate starts, because a gate that finds no status
    // server abandons its start (see the fourth test). Success also requires statussim to have
    // printed its first "login " record.
    return status.Start() && rig.startRoute({"--line-id", "3"}) && rig.startGate() &&
           rig.waitReady() && status.Wait("login ");
}

// The figures of the last base-information reply: item -> "index/line/type/value".
std::map<int, std::string> LastFigures(const StatusRig& status) {
    // Keyed by item number. A later line for the same item overwrites an earlier one, so after
    // several replies the map holds the last value for each item.
    std::map<int, std::string> figures;
    for (const auto& line : status.With("figure ")) {
        figures[std::stoi(Field(line, "item"))] = Field(line, "index") + "/" + Field(line, "line") +
                                                  "/" + Field(line, "type") + "/" +
                                                  Field(line, "value");
    }
    return figures;
}

TEST(StatusEndToEnd, LogInAndBaseInformationWithTheGateFigures) {
    GateRig rig;
    StatusRig status(rig);
    ASSERT_TRUE(StartAll(rig, status,
                         {{"edtMaxSendMsgQueueCount", "123"},
                          {"edtRefuseConnectBySendQueue", "4567"},
                          {"edtRefuseConnectByRecvQueue", "890"},
                          {"edtHackAttackValue", "77"}}))
        << status.Describe();
    // The first login record statussim printed, with its fields compared as it decoded them.
    std::string login = status.With("login ")[0];
    EXPECT_EQ(Field(login, "name"), "ZadoVezivi");
    EXPECT_EQ(Field(login, "code"), "40693");
    EXPECT_EQ(Field(login, "ok"), "1");
    EXPECT_EQ(Field(login, "head"), "000000000000000D0D");
    // The route server started with --line-id 3 reports that id, and it reappears as the second
    // part of each figure, for example "0/3/7/2".
    ASSERT_TRUE(rig.waitLog("line id = 3", 10000)) << status.Describe();

    // Two clients logged in before the request, so item 64 should count 2.
    RawClient a, b;
    for (RawClient* c : {&a, &b}) {
        ASSERT_TRUE(c->connect(rig.gatePort));
        c->sendVersion();
        ASSERT_TRUE(c->waitLogin(15000)) << status.Describe();
    }
    status.Command("baseinfo");
    ASSERT_TRUE(status.Wait("baseinfo ")) << status.Describe();
    std::string head = status.With("baseinfo ")[0];
    EXPECT_EQ(Field(head, "ok"), "1");
    // The reply declares 52 figures, and its byte length matches what statussim computed for that
    // count.
    EXPECT_EQ(Field(head, "figures"), "52");
    EXPECT_EQ(Field(head, "length"), Field(head, "expected"));
    std::map<int, std::string> figures = LastFigures(status);
    EXPECT_EQ(figures.size(), 52u);
    EXPECT_EQ(figures[64], "0/3/7/2");  // two clients online
    // Items 46 to 49 carry back the four settings passed to StartAll: 123, 4567, 890 and 77.
    EXPECT_EQ(figures[46], "0/3/7/123");
    EXPECT_EQ(figures[47], "0/3/7/4567");
    EXPECT_EQ(figures[48], "0/3/7/890");
    EXPECT_EQ(figures[49], "0/3/7/77");
    EXPECT_EQ(figures[98].substr(0, 6), "5/3/7/");  // the route link's index
    // Counts only the text records for items 90, 91, 95 and 96. Each is expected exactly once, so
    // the total is 4.
    int texts = 0;
    for (const auto& line : status.With("text ")) {
        int item = std::stoi(Field(line, "item"));
        texts += (item == 90 || item == 91 || item == 95 || item == 96) ? 1 : 0;
    }
    EXPECT_EQ(texts, 4);
}

TEST(StatusEndToEnd, TheGateLogsInAgainAfterTheStatusServerDropsTheLink) {
    GateRig rig;
    StatusRig status(rig);
    ASSERT_TRUE(StartAll(rig, status)) << status.Describe();
    status.Command("drop");
    ASSERT_TRUE(status.Wait("link down")) << status.Describe();
    // The core tries again every 2 s.
    ASSERT_TRUE(status.Wait("login ", 2, 15000)) << status.Describe();
    // Exactly two "link up" records: the first link and the one made after the drop.
    EXPECT_EQ(status.Count("link up"), 2);
    status.Command("baseinfo");
    EXPECT_TRUE(status.Wait("baseinfo ")) << status.Describe();
    EXPECT_TRUE(rig.waitLog("SSNetCore: linked again", 10000));
}

TEST(StatusEndToEnd, ErrorLogListAndRefusals) {
    GateRig rig;
    StatusRig status(rig);
    ASSERT_TRUE(StartAll(rig, status)) << status.Describe();
    status.Command("listlog");
    ASSERT_TRUE(status.Wait("listlog count=")) << status.Describe();
    // Each listed log file gives one "listlog file=" record, and the first is fetched below.
    std::vector<std::string> files = status.With("listlog file=");
    ASSERT_FALSE(files.empty());
    std::string name = Field(files[0], "file");
    ASSERT_TRUE(fs::exists(rig.work / "logs/" + name)) << name;

    // Three requests in order: a name that leaves the log folder, a missing file and a real log.
    // Only the last two produce "errorlog " records, and in that order; the missing file is
    // answered with size 0.
    status.Command("geterrorlog ../KestZadoVezivi.ini");
    status.Command("geterrorlog missing.log");
    status.Command("geterrorlog " + name);
    ASSERT_TRUE(status.Wait("errorlog ", 2)) << status.Describe();
    std::vector<std::string> logs = status.With("errorlog ");
    ASSERT_EQ(logs.size(), 2u) << status.Describe();  // nothing for the refused name
    EXPECT_EQ(Field(logs[0], "name"), "missing.log");
    EXPECT_EQ(Field(logs[0], "size"), "0");
    EXPECT_EQ(Field(logs[1], "name"), name);
    // The fetched file is the log as it was then: a prefix of the log now.
    std::string fetched = testing_support::ReadFile(rig.work / "fetched/" + name);
    std::string now = testing_support::ReadFile(rig.work / "logs/" + name);
    ASSERT_FALSE(fetched.empty()) << status.Describe();
    // compare(0, n, fetched) == 0 holds exactly when the current log begins with the fetched
    // bytes, because the log kept growing after the fetch.
    EXPECT_EQ(now.compare(0, fetched.size(), fetched), 0);
    EXPECT_TRUE(rig.waitLog("Invalid filename: ../KestZadoVezivi.ini", 10000));
    EXPECT_TRUE(rig.waitLog("Can't find file:", 10000));
}

TEST(StatusEndToEnd, ScriptAnswersUnknownRequestsAndSurvivesItsOwnErrors) {
    GateRig rig;
    StatusRig status(rig);
    ASSERT_TRUE(StartAll(rig, status)) << status.Describe();
    // The body starts with 9 and 1, so the script raises and sends nothing.
    status.Command("raw 9 1 00");  // the script raises
    status.Command("raw 7 7 AABB00CC");
    ASSERT_TRUE(status.Wait("packet cmd=8")) << status.Describe();
    std::string reply = status.With("packet cmd=8")[0];
    EXPECT_EQ(Field(reply, "body"), "0802AABB00CC");
    ASSERT_TRUE(
        rig.waitLog("Call python function ServerStatusOnCommand, in py file "
                    "ProcessServerStatus.py fail",
                    10000))
        << status.Describe();
    EXPECT_TRUE(rig.waitLog("RuntimeError:the script refuses 9/1", 10000));
    EXPECT_TRUE(rig.waitLog("script answers 6 bytes", 10000));
    // The worker shows among the gate's threads and goes on after the failure.
    EXPECT_TRUE(rig.waitLog("Starting thread : ThreadProcessScript", 10000));
    // A third request after the failure must still be answered, which brings the count of cmd=8
    // packets to 2.
    status.Command("raw 7 7 01");
    EXPECT_TRUE(status.Wait("packet cmd=8", 2)) << status.Describe();
    // Exit code 0 shows the gate still shuts down cleanly after the script error.
    EXPECT_EQ(rig.stopGate(), 0);
}

TEST(StatusEndToEnd, StartIsAbandonedWhileNoStatusServerListens) {
    GateRig rig;
    rig.gateProgram = InstallGate(rig.work / "bin");
    // A freshly chosen free port with nothing listening on it, so the gate's connection to the
    // status server fails.
    rig.writeConfig({{"edtSSIP", "127.0.0.1"}, {"edtSSPort", std::to_string(e2e::FreePort())}});
    ASSERT_TRUE(rig.startRoute());
    ASSERT_TRUE(rig.startGate());
    ASSERT_TRUE(rig.waitLog("SSLogicProcess connect failed！", 8000)) << rig.describe();
    EXPECT_TRUE(rig.waitLog("Status: Connect to StatusServer failed", 10000));
    // The gate did not start: no listener and no link to the route server.
    EXPECT_FALSE(rig.waitReady(1, 1000));
    EXPECT_EQ(rig.countRoute("link up"), 0);
    EXPECT_EQ(rig.stopGate(), 0);
}

TEST(StatusEndToEnd, GateWithoutTheStatusModulesRunsAsBefore) {
    // rig.start uses the build's gate, so the status settings are present but the modules that
    // would use them are not.
    GateRig rig;  // the build's own gate: the status modules are not beside it
    StatusRig status(rig);
    ASSERT_TRUE(status.Start());
    ASSERT_TRUE(rig.start({{"edtSSIP", "127.0.0.1"}, {"edtSSPort", std::to_string(status.port)}}))
        << status.Describe();
    EXPECT_TRUE(rig.waitLog("Load  SSNetCore fail!", 10000));
    // No connection attempt is even logged, and statussim never sees a link.
    EXPECT_EQ(rig.gateLog().find("Connecting to StatusServer"), std::string::npos);
    EXPECT_EQ(status.Count("link up"), 0);
    EXPECT_EQ(rig.stopGate(), 0);
}

}  // namespace
