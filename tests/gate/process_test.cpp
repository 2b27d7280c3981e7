// The vevidor process: crash-handler check, missing modules, usage, single instance, signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BinDir;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;

// A work folder with its own runtime folder, so that tests never meet a real gate.
class GateProcessTest : public ::testing::Test {
  protected:
    // The runtime folder is placed under the test's work folder. The control socket each test
    // waits for (run/ZadoVezivi.ctl) is then created there, away from any other gate.
    std::vector<std::string> env() const { return {"VEVIDOR_RUNTIME_DIR=" + (work / "run")}; }
    // BinDir() is joined to the name without a separator, so it must end in one.
    std::string gate() const { return BinDir() + "vevidor"; }

    // A gate folder holding vevidor and only the named modules.
    std::string partialInstall(const std::vector<std::string>& modules) {
        std::string dir = work / "partial";
        fs::create_directories(dir);
        // overwrite_existing lets a second partial install write into the same folder.
        fs::copy_file(gate(), dir + "/vevidor", fs::copy_options::overwrite_existing);
        for (const auto& m : modules) {
            fs::copy_file(BinDir() + m, dir + "/" + m, fs::copy_options::overwrite_existing);
        }
        // Returns the copied executable, so the gate runs from the partial folder and sees only
        // the modules copied beside it.
        return dir + "/vevidor";
    }

    bool logFileExists(const std::string& logDir) {
        std::error_code ec;
        // The error_code form makes a missing folder yield false instead of throwing, so WaitUntil
        // can keep polling until the folder exists.
        for (auto& entry : fs::directory_iterator(logDir, ec)) {
            if (entry.path().extension() == ".log") return true;
        }
        return false;
    }

    TempDir work;
};

TEST_F(GateProcessTest, CheckEurekaActiveAnswersThatTheCrashHandlerIsInstalled) {
    ChildProcess child;
    ASSERT_TRUE(child.start(gate(), {"-CheckEurekaActive"}, work.path(), env()));
    // The check option ends the process at once with exit code 0.
    EXPECT_EQ(child.wait(10000), 0);
}

TEST_F(GateProcessTest, UnknownArgumentsGiveUsageAndExitCode2) {
    ChildProcess child;
    ASSERT_TRUE(child.start(gate(), {"--frobnicate"}, work.path(), env()));
    EXPECT_EQ(child.wait(10000), 2);
    EXPECT_NE(child.stderrText().find("usage: vevidor"), std::string::npos);
}

TEST_F(GateProcessTest, MissingModulesEndTheProcessWithExitCode1) {
    struct Case {
        std::vector<std::string> present;
        const char* message;
    } cases[] = {
        {{"Did4Ad.so"}, "Can't find KvConfig.so!!!Fail to start server!!!"},
        {{"KvConfig.so"}, "Can't find did4ad.so!!!Fail to start server!!!"},
    };
    for (const Case& c : cases) {
        // Clears the previous case's copy, so that a module from the case before is gone.
        fs::remove_all(work / "partial");
        std::string program = partialInstall(c.present);
        ChildProcess child;
        std::vector<std::string> noLibraryPath = env();
        // An empty LD_LIBRARY_PATH keeps the gate from finding the missing module through that
        // variable.
        noLibraryPath.push_back("LD_LIBRARY_PATH=");
        ASSERT_TRUE(child.start(program, {}, work.path(), noLibraryPath));
        EXPECT_EQ(child.wait(10000), 1) << c.message;
        EXPECT_NE(child.stderrText().find(c.message), std::string::npos) << child.stderrText();
    }
}

TEST_F(GateProcessTest, StartsWritesItsLogAndEndsOnSigterm) {
    ChildProcess child;
    ASSERT_TRUE(child.start(gate(), {}, work.path(), env()));
    // A .log file in ServerLog is the sign that start-up got far enough to open its log.
    ASSERT_TRUE(WaitUntil([&] { return logFileExists(work / "ServerLog"); }, 10000))
        << child.stderrText();
    EXPECT_TRUE(child.running());
    // SIGTERM is treated as a normal stop, with exit code 0.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10000), 0);
}

TEST_F(GateProcessTest, LogDirOptionMovesTheLog) {
    ChildProcess child;
    // A nested folder that does not exist yet; the log appearing there shows that the gate creates
    // the folder.
    ASSERT_TRUE(child.start(gate(), {"--log-dir", work / "logs/here"}, work.path(), env()));
    EXPECT_TRUE(WaitUntil([&] { return logFileExists(work / "logs/here"); }, 10000));
    // SIGINT ends the gate the same way as SIGTERM, with exit code 0.
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(10000), 0);
}

// The environment dump needs the log folder: a gate that cannot create it does not start.
TEST_F(GateProcessTest, AnUncreatableLogFolderStopsTheStartWithAMessage) {
    // A plain file named blocker makes blocker/logs impossible to create.
    std::ofstream(work / "blocker") << "a file where a folder should be";
    ChildProcess child;
    ASSERT_TRUE(child.start(gate(), {"--log-dir", work / "blocker/logs"}, work.path(), env()));
    // Exit code 1, and stderr names the exact path that failed.
    EXPECT_EQ(child.wait(10000), 1);
    EXPECT_NE(child.stderrText().find("Check EvnInfoError: Create directory failed, path = " +
                                      (work / "blocker/logs")),
              std::string::npos)
        << child.stderrText();
}

TEST_F(GateProcessTest, ASecondInstanceWithTheSameSignEndsAndTheFirstIsAskedToShow) {
    ChildProcess first;
    ASSERT_TRUE(first.start(gate(), {}, work.path(), env(), "first"));
    // The control socket appearing shows that the first gate holds the instance sign before the
    // second one starts.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(work / "run/ZadoVezivi.ctl"); }, 10000));

    ChildProcess second;
    ASSERT_TRUE(second.start(gate(), {}, work.path(), env(), "second"));
    // The second gate ends with exit code 0, not an error, and says on stderr that another gate is
    // running.
    EXPECT_EQ(second.wait(10000), 0);
    EXPECT_NE(second.stderrText().find("another gate"), std::string::npos);

    // The first gate may not have written its log yet (it opens it at the first line).
    auto logText = [&] {
        std::string all;
        std::error_code ec;
        // The error_code form gives an empty text while ServerLog does not exist yet; WaitUntil
        // then simply polls again.
        for (auto& entry : fs::directory_iterator(work / "ServerLog", ec)) {
            all += ReadFile(entry.path());
        }
        return all;
    };
    EXPECT_TRUE(WaitUntil(
        [&] { return logText().find("asked this gate to show itself") != std::string::npos; },
        10000));
    // The first gate keeps running after the second one has ended.
    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(10000), 0);
}

TEST_F(GateProcessTest, WithAnEmptySignTwoGatesRun) {
    // Written to the working folder, where the gate reads KestZadoVezivi.ini. An empty
    // edtMutexSign means no single-instance check.
    std::ofstream(work / "KestZadoVezivi.ini") << "[KestServer]\nedtMutexSign=\n";
    ChildProcess first, second;
    ASSERT_TRUE(first.start(gate(), {}, work.path(), env(), "first"));
    ASSERT_TRUE(second.start(gate(), {}, work.path(), env(), "second"));
    // 500 ms gives a second gate time to end on its own if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
    first.signal(SIGTERM);
    second.signal(SIGTERM);
    EXPECT_EQ(first.wait(10000), 0);
    EXPECT_EQ(second.wait(10000), 0);
}

TEST_F(GateProcessTest, StopCommandOnTheControlSocketEndsWithExitCode0) {
    ChildProcess child;
    ASSERT_TRUE(child.start(gate(), {}, work.path(), env()));
    std::string socket = work / "run/ZadoVezivi.ctl";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(socket); }, 10000));
    // A 4-byte little-endian 101 and no text.
    ChildProcess sender;
    // The datagram goes to the control socket; struct.pack('<I',101) gives the four bytes of 101,
    // little-endian. The sender gets an empty environment.
    ASSERT_TRUE(sender.start("/usr/bin/python3",
                             {"-c",
                              "import socket,struct,sys; s=socket.socket(socket.AF_UNIX,"
                              "socket.SOCK_DGRAM); s.sendto(struct.pack('<I',101), sys.argv[1])",
                              socket},
                             work.path(), {}, "sender"));
    EXPECT_EQ(sender.wait(10000), 0);
    // The stop command ends the gate with exit code 0, as a signal does.
    EXPECT_EQ(child.wait(10000), 0);
}

}  // namespace

namespace {

TEST_F(GateProcessTest, AFatalSignalWritesACrashReportAndEndsWithThatSignal) {
    ChildProcess child;
    ASSERT_TRUE(child.start(gate(), {}, work.path(), env()));
    ASSERT_TRUE(WaitUntil([&] { return logFileExists(work / "ServerLog"); }, 10000));
    child.signal(SIGSEGV);
    // The test expects 128 plus the signal number, here 128 + 11 = 139.
    EXPECT_EQ(child.wait(10000), 128 + SIGSEGV);
    std::string report;
    for (auto& entry : fs::directory_iterator(work / "ServerLog")) {
        // rfind(..., 0) == 0 is a prefix test; if several crash- files exist, the last one listed
        // is read.
        if (entry.path().filename().string().rfind("crash-", 0) == 0)
            report = ReadFile(entry.path());
    }
    EXPECT_NE(report.find("signal: 11 (SEGV)"), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:"), std::string::npos);
    EXPECT_NE(report.find("vevidor"), std::string::npos);  // frames name the executable
}

}  // namespace
