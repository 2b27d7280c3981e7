// Start-up environment checks: the companion tool runner, the environment dump and the file
// check with stand-in and real tools, the manifest, the uptime warning range, and a real gate
// start that writes EnvInfo.log.
#include "diag/environment_checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "diag/companion_tool.h"
#include "diag/log.h"
#include "tests/packet/log_capture.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using diag::CompanionRun;
using diag::CompanionTool;
using diag::EnvironmentChecks;
using testing_support::BinDir;
using testing_support::ChildProcess;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

// Writes a shell script with the given body and makes it executable, so CompanionTool can run it.
void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// run(limit) reports the outcome, the exit code and output, with stderr merged in the order
// written. The PROBE entry is added to the tool's environment. A signalled tool reports exit code
// 0. A hanging one times out but keeps the output it wrote before. The 10 s bound shows that run
// never waits out the 30 s sleeps.
TEST(CompanionToolTest, OutcomesOutputAndBoundedWait) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* body;
        CompanionRun::Outcome outcome;
        int exitCode;
        const char* output;
    } cases[] = {
        {"exit5", "echo out; echo err >&2; exit 5", CompanionRun::kExited, 5, "out\nerr\n"},
        {"env", "echo \"$PROBE\"", CompanionRun::kExited, 0, "probe-value\n"},
        // A process it leaves behind keeps the pipe open: its end is still seen at once.
        {"background", "sleep 30 & echo started", CompanionRun::kExited, 0, "started\n"},
        {"signal", "kill -9 $$", CompanionRun::kSignalled, 0, ""},
        {"hang", "echo before; sleep 30", CompanionRun::kTimedOut, 0, "before\n"},
    };
    for (const Case& c : cases) {
        std::string path = dir / c.name;
        WriteScript(path, c.body);
        auto begin = std::chrono::steady_clock::now();
        CompanionRun run = CompanionTool(path, {}, {"PROBE=probe-value"}).run(500ms);
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(run.outcome, c.outcome) << c.name;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_LT(took, 10s) << c.name;
    }
    // A path that does not exist never starts and leaves a nonzero spawn error.
    CompanionRun missing = CompanionTool(dir / "absent", {}).run(500ms);
    EXPECT_EQ(missing.outcome, CompanionRun::kNotStarted);
    EXPECT_NE(missing.spawnError, 0);
}

// The tool writes its background sleep's pid, then its own, and waits. A timeout must end the
// whole group, so the sleep's pid disappears. kill(pid, 0) fails once it is gone.
TEST(CompanionToolTest, ATimeOutEndsTheToolsWholeProcessGroup) {
    TempDir dir;
    std::string pids = dir / "pids";
    WriteScript(dir / "tool", "sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; wait");
    CompanionRun run = CompanionTool(dir / "tool", {}).run(300ms);
    ASSERT_EQ(run.outcome, CompanionRun::kTimedOut);
    std::ifstream in(pids);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // The sleeping grandchild was killed with the group (reaped by init soon after).
    EXPECT_TRUE(WaitUntil([&] { return kill(child, 0) != 0; }, 5000));
}

// Two days are 172800000 ms. The cases fix the warned range as ticks from 2^31 − 172800000 through
// 2^32 − 172800000. Past that range the 32-bit sum wraps to a small positive number and no warning
// is given. 1974683648 ms is about 22.9 days and reads 23.
TEST(UptimeWarningTest, RangeOfTheTickAndItsDayCount) {
    struct Case {
        std::uint32_t tick;
        std::optional<int> days;
    } cases[] = {
        {0, std::nullopt},
        {1974683647u, std::nullopt},  // one millisecond before the range
        {1974683648u, 23},            // 2^31 - two days: the first warning day reads 23
        {2147483648u, 25},
        {4122167296u, 48},            // 2^32 - two days: the sum wraps to 0, still warned
        {4122167297u, std::nullopt},  // the sum wrapped to a small positive number
        {4294967295u, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(diag::UptimeWarningDays(c.tick), c.days) << c.tick;
}

class EnvironmentChecksTest : public ::testing::Test {
  protected:
    // Log lines go under the temporary folder, and bin stands in for the executable's folder.
    void SetUp() override {
        diag::GetLog().setLogPath((work / "gatelog").c_str(), "");
        fs::create_directories(work / "bin");
    }

    // Checks on the folder work/bin with a short tool limit; fatal and message calls recorded.
    EnvironmentChecks checks(std::uint32_t tick = 1000) {
        EnvironmentChecks::Options options;
        options.executableDir = work / "bin";
        options.executablePath = work / "bin/vevidor";
        options.logDir = work / "logs";
        options.toolLimit = 400ms;
        // The uptime check sees the tick chosen by the caller.
        options.tick = [tick] { return tick; };
        // Fatal and message calls are recorded instead of acted on, so failures can be checked.
        options.fatal = [this](const std::string& caption, const std::string& text, int code) {
            fatals.push_back({caption, text, code});
        };
        options.message = [this](const std::string& caption, const std::string& text) {
            messages.push_back(caption + ": " + text);
        };
        return EnvironmentChecks(options);
    }

    struct Fatal {
        std::string caption;
        std::string text;
        int code;
    };
    TempDir work;
    std::vector<Fatal> fatals;
    std::vector<std::string> messages;
};

// The stub appends each argument to the args file, then prints one Warning line. dumpEnvironment
// creates the nested log folder and passes "/ep:" with the executable path and "/lfp:" with the
// folder plus EnvInfo.log. The tool's Warning output is logged at warn level after its name.
TEST_F(EnvironmentChecksTest, DumpPassesBothArgumentsAndLogsTheToolsWarnings) {
    std::string args = work / "args";
    WriteScript(work / "bin/DumpRunEnvironmentInfo",
                "for a in \"$@\"; do echo \"$a\" >> " + args +
                    "; done\necho 'Warning: open files soft limit 1024 is below 1564'");
    LogCapture capture;
    EXPECT_TRUE(checks().dumpEnvironment(work / "logs/deep/folder/"));
    EXPECT_TRUE(fatals.empty());
    EXPECT_TRUE(fs::is_directory(work / "logs/deep/folder"));
    EXPECT_EQ(ReadFile(args), "/ep:" + (work / "bin/vevidor") +
                                  "\n/lfp:" + (work / "logs/deep/folder/EnvInfo.log") + "\n");
    EXPECT_TRUE(capture.Has(kLevelInfo, "Begin dump environment info!"));
    EXPECT_TRUE(capture.Has(kLevelWarn, "DumpRunEnvironmentInfo: Warning: open files soft limit"));
    EXPECT_TRUE(capture.Has(kLevelInfo, std::string(91, '-')));
    EXPECT_TRUE(capture.Has(kLevelInfo, "End dump environment info!"));
}

// Four failures are tried: no tool, exit code 3, a run past the 400 ms limit, and a log folder
// below a regular file. Each gives exactly one fatal with code 1 and its message logged at error
// level, along with any tool line. The end line is never logged.
TEST_F(EnvironmentChecksTest, DumpFailuresEndTheStartWithTheirMessages) {
    std::ofstream(work / "blocker") << "a file where a folder should be";
    struct Case {
        const char* script;  // null: no tool
        std::string logDir;
        std::string message;
        const char* toolLine;  // logged at error level, or null
    } cases[] = {
        {nullptr, work / "logs/", "Can't find file: " + (work / "bin/DumpRunEnvironmentInfo"),
         nullptr},
        {"echo 'Cannot run: required module REVedArivuzi.so is missing'; exit 3", work / "logs/",
         "Check environment faild, DumpRunEnvInfo exit code = 3",
         "Cannot run: required module REVedArivuzi.so is missing"},
        {"echo started; sleep 30", work / "logs/",
         "DumpRunEnvironmentInfo did not end within 400 ms and was ended", "started"},
        {"exit 0", work / "blocker/logs/",
         "Create directory failed, path = " + (work / "blocker/logs") + ", last err = ", nullptr},
    };
    for (const Case& c : cases) {
        // Removing the tool first keeps a previous case's script from leaking into the next.
        fs::remove(work / "bin/DumpRunEnvironmentInfo");
        if (c.script != nullptr) WriteScript(work / "bin/DumpRunEnvironmentInfo", c.script);
        fatals.clear();
        LogCapture capture;
        auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(checks().dumpEnvironment(c.logDir)) << c.message;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        ASSERT_EQ(fatals.size(), 1u) << c.message;
        EXPECT_EQ(fatals[0].caption, "Check EvnInfoError");
        EXPECT_EQ(fatals[0].code, 1);
        EXPECT_NE(fatals[0].text.find(c.message), std::string::npos) << fatals[0].text;
        EXPECT_TRUE(capture.Has(kLevelError, c.message)) << c.message;
        if (c.toolLine != nullptr) {
            EXPECT_TRUE(capture.Has(kLevelError, c.toolLine));
        }
        EXPECT_FALSE(capture.Has(kLevelInfo, "End dump environment info!"));
    }
}

// The built ResourceCheck writes a manifest of four files, and the first check finds 0
// differences. Then A keeps its size with other bytes (a hash change), D grows from 8 to 16 bytes,
// B is removed and C is added. That is four differences, each a warning with no fatal, and the
// report in logs/ResourceCheck.log records them.
TEST_F(EnvironmentChecksTest, FileCheckReportsManifestDifferencesAtWarnLevel) {
    fs::copy_file(BinDir() + "ResourceCheck", work / "bin/ResourceCheck");
    std::ofstream(work / "bin/vevidor") << "gate";
    std::ofstream(work / "bin/A.so") << "module a";
    std::ofstream(work / "bin/B.so") << "module b";
    std::ofstream(work / "bin/D.so") << "module d";
    ChildProcess writer;
    ASSERT_TRUE(
        writer.start(work / "bin/ResourceCheck",
                     {"--write-manifest", work / "bin/ResourceManifest.txt", work / "bin/vevidor",
                      work / "bin/A.so", work / "bin/B.so", work / "bin/D.so"},
                     work.path()));
    ASSERT_EQ(writer.wait(10000), 0) << writer.stderrText();

    {
        LogCapture capture;
        EXPECT_TRUE(checks().checkFiles(""));
        EXPECT_EQ(capture.Count(kLevelWarn, "ResourceCheck:"), 0);
        EXPECT_NE(ReadFile(work / "logs/ResourceCheck.log")
                      .find("4 files in the manifest, 0 "
                            "differences"),
                  std::string::npos);
    }
    std::ofstream(work / "bin/A.so") << "module A";  // same size, other bytes
    std::ofstream(work / "bin/D.so") << "module d, longer";
    fs::remove(work / "bin/B.so");
    std::ofstream(work / "bin/C.so") << "module c";
    LogCapture capture;
    EXPECT_TRUE(checks().checkFiles(""));
    EXPECT_TRUE(fatals.empty());
    EXPECT_TRUE(capture.Has(kLevelInfo, "Begin checking file integrity!"));
    EXPECT_TRUE(capture.Has(kLevelWarn, "ResourceCheck: Changed: A.so: SHA-256 "));
    EXPECT_TRUE(capture.Has(kLevelWarn, "ResourceCheck: Missing: B.so"));
    EXPECT_TRUE(capture.Has(kLevelWarn, "ResourceCheck: Not in manifest: C.so"));
    EXPECT_TRUE(capture.Has(kLevelWarn, "ResourceCheck: Changed: D.so: size 16, manifest 8"));
    EXPECT_TRUE(capture.Has(kLevelInfo, "End  checking file integrity!"));
    std::string report = ReadFile(work / "logs/ResourceCheck.log");
    EXPECT_NE(report.find("Missing: B.so"), std::string::npos) << report;
    EXPECT_NE(report.find("4 differences"), std::string::npos) << report;
}

// A missing tool only warns and skips the Begin line. A relative folder resolves below the
// executable's folder. A hanging tool is ended with an error line, yet the check still logs its
// end and returns true.
TEST_F(EnvironmentChecksTest, FileCheckToolMissingOrHangingOnlyWarnsAndGoesOn) {
    {
        LogCapture capture;
        EXPECT_TRUE(checks().checkFiles(""));
        EXPECT_TRUE(capture.Has(kLevelWarn, "Can't find file: " + (work / "bin/ResourceCheck")));
        EXPECT_FALSE(capture.Has(kLevelInfo, "Begin checking file integrity!"));
    }
    fs::create_directories(work / "bin/sub");
    WriteScript(work / "bin/sub/ResourceCheck", "sleep 30");
    LogCapture capture;
    EXPECT_TRUE(checks().checkFiles("sub"));  // relative: below the executable's folder
    EXPECT_TRUE(fatals.empty());
    EXPECT_TRUE(capture.Has(kLevelError, "ResourceCheck did not end within 400 ms and was ended"));
    EXPECT_TRUE(capture.Has(kLevelInfo, "End  checking file integrity!"));
}

// Tick 1974683648 lies in the warned range, so a single message carries all four lines with 23
// days. Both check names are logged. One day of uptime gives no message.
TEST_F(EnvironmentChecksTest, UptimeCheckWarnsWithFourLinesInsideTheRangeOnly) {
    {
        LogCapture capture;
        EXPECT_TRUE(checks(1974683648u).DEPCheck());
        EXPECT_TRUE(capture.Has(kLevelInfo, "DEPCheck()"));
        EXPECT_TRUE(capture.Has(kLevelInfo, "ServerRunTimeCheck()"));
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Warning: ---Kest Server Max RunTime = 24 Days---!\n"
              "Server Already Run 23 Days, Need To Restart Windows To Run Safely!\n"
              "服务器已经运行了 23 天, 需要重启Windows之后才可以正常运行!\n"
              "服務器已經運行了 23 天, 需要重啟Windows之后才可以正常運行!");
    messages.clear();
    EXPECT_TRUE(checks(86400000u).ServerRunTimeCheck());
    EXPECT_TRUE(messages.empty());
}

// The real dump tool on a stand-in gate folder: what makes it fail and what only warns.
TEST(DumpToolTest, MissingModulesAndAnUnwritableReportFailLowLimitsWarn) {
    TempDir work;
    fs::create_directories(work / "gate");
    std::ofstream(work / "gate/vevidor") << "not really a gate";
    for (const char* module : {"Did4Ad.so", "KvConfig.so", "REVedArivuzi.so"}) {
        std::ofstream(work / "gate" + "/" + module) << module;
    }
    fs::create_directories(work / "Config");
    std::ofstream(work / "Config/Config.ini") << "[KestServer]\ncbb_ThreadNum=5000\n";
    struct Case {
        std::string report;
        const char* limit;  // the soft open-file limit the tool runs with
        int exitCode;
        std::vector<std::string> lines;
    } cases[] = {
        {work / "EnvInfo.log",
         "8192",
         1,
         {"Cannot run: required module daRizorOrozez.so is missing"}},
        {work / "gate", "8192", 1, {"Cannot run: cannot write the report " + (work / "gate")}},
        {work / "EnvInfo.log",
         "1024",
         1,
         {"Warning: open files soft limit 1024 is below cbb_ThreadNum 5000 + 64"}},
    };
    for (const Case& c : cases) {
        std::string script = work / "run.sh";
        WriteScript(script, std::string("cd ") + work.path() + " && ulimit -n " + c.limit +
                                " && exec " + BinDir() + "DumpRunEnvironmentInfo \"/ep:" +
                                (work / "gate/vevidor") + "\" \"/lfp:" + c.report + "\"");
        // An empty LD_LIBRARY_PATH entry is passed to the tool's environment.
        CompanionRun run = CompanionTool(script, {}, {"LD_LIBRARY_PATH="}).run(10s);
        ASSERT_EQ(run.outcome, CompanionRun::kExited) << run.output;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const std::string& line : c.lines) {
            EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
        }
    }
    std::string report = ReadFile(work / "EnvInfo.log");
    EXPECT_NE(report.find("Failure: required module daRizorOrozez.so is missing"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("cbb_ThreadNum (clients): 5000"), std::string::npos) << report;
    EXPECT_NE(report.find("the gate cannot run"), std::string::npos) << report;
}

// A real gate: it runs both tools at start and the dump writes EnvInfo.log in its log folder.
TEST(GateStartChecksTest, ARealStartWritesEnvInfoAndLogsTheChecksInOrder) {
    TempDir work;
    ChildProcess gate;
    ASSERT_TRUE(gate.start(BinDir() + "vevidor", {"--log-dir", work / "logs"}, work.path(),
                           {"VEVIDOR_RUNTIME_DIR=" + (work / "run")}, "gate"));
    auto gateLog = [&] {
        std::string text;
        for (auto& entry : fs::directory_iterator(work / "logs")) {
            if (entry.path().filename().string().rfind("ZadoVezivi", 0) == 0) {
                text += ReadFile(entry.path().string());
            }
        }
        return text;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            return fs::exists(work / "logs") &&
                   gateLog().find("ServerRunTimeCheck()") != std::string::npos;
        },
        20000))
        << gate.stderrText();
    std::string envInfo = ReadFile(work / "logs/EnvInfo.log");
    for (const char* part :
         {"[Host]", "kernel: ", "[Limits]", "open files: soft ", "net.core.somaxconn: ", "[Gate]",
          "build id: ", "[Modules]", "Did4Ad.so  ", "the gate can run"}) {
        EXPECT_NE(envInfo.find(part), std::string::npos) << part << "\n" << envInfo;
    }
    std::string log = gateLog();
    std::size_t at = 0;
    for (const char* step : {"Begin dump environment info!", "End dump environment info!",
                             "Begin checking file integrity!", "End  checking file integrity!",
                             "DEPCheck()", "ServerRunTimeCheck()"}) {
        std::size_t found = log.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << log;
        // Each step is searched from the previous one's position. A missing step leaves the
        // position where it was, so later steps are still checked.
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(log.find("ResourceCheck: "), std::string::npos) << "the build's manifest differs";
    gate.signal(SIGTERM);
    EXPECT_EQ(gate.wait(10000), 0);
}

}  // namespace
