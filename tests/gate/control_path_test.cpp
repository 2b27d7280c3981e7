// Control paths: a runtime folder others could change is refused, the control socket and the
// lock are the user's alone, and a failed autostart ends the gate with exit code 1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BinDir;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::WaitUntil;

// The mutex sign "guardtest" is what the tests expect as the base name of the control socket and
// lock in the runtime folder.
void WriteConfig(const TempDir& work, const std::string& mainLines) {
    fs::create_directories(work / "Config");
    std::ofstream(work / "Config/Config.ini") << "[KestServer]\n" << mainLines;
    std::ofstream(work / "KestZadoVezivi.ini") << "[KestServer]\nedtMutexSign=guardtest\n";
}

unsigned Mode(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symlink is judged as itself; on failure it returns 01000,
    // which lies outside any 0777 mask, so a missing path can never equal 0700 or 0600.
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 01000;
}

TEST(GateControlPaths, RuntimeFolderOthersCouldChangeIsRefused) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*prepare)(const std::string& dir);
        const char* said;
    };
    const Case cases[] = {
        {"mode 777",
         [](const std::string& dir) {
             fs::create_directory(dir);
             // An explicit chmod is needed because create_directory applies the umask.
             chmod(dir.c_str(), 0777);
         },
         "may be changed by others (mode 777)"},
        {"another user's",
         [](const std::string& dir) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0700);
             if (getuid() == 0) {
                 if (chown(dir.c_str(), 65534, 65534) != 0) return;
             }
         },
         "belongs to user"},
        {"a link",
         [](const std::string& dir) {
             fs::create_directory(dir + "-real");
             chmod((dir + "-real").c_str(), 0700);
             // The real folder behind the link is 0700, so being a link is the only reason for
             // refusal.
             fs::create_directory_symlink(dir + "-real", dir);
         },
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root, so this case is skipped otherwise.
        if (std::string(c.name) == "another user's" && getuid() != 0) continue;  // needs chown
        TempDir work;
        WriteConfig(work, "edt_Port=0\n");
        const std::string run = work / "run";
        c.prepare(run);
        ChildProcess gate;
        ASSERT_TRUE(gate.start(BinDir() + "vevidor", {"--log-dir", work / "logs"}, work.path(),
                               {"VEVIDOR_RUNTIME_DIR=" + run}));
        EXPECT_EQ(gate.wait(10000), 1);
        EXPECT_NE(gate.stderrText().find(c.said), std::string::npos) << gate.stderrText();
        // Refusal must come before the control socket is made.
        EXPECT_FALSE(fs::exists(run + "/guardtest.ctl"));
    }
}

TEST(GateControlPaths, ControlSocketAndLockAreTheUsersAlone) {
    TempDir work;
    WriteConfig(work, "");
    const std::string run = work / "run";
    ChildProcess gate;
    ASSERT_TRUE(gate.start(BinDir() + "vevidor", {"--log-dir", work / "logs"}, work.path(),
                           {"VEVIDOR_RUNTIME_DIR=" + run}));
    // The socket's appearance shows the gate is up before the modes are read.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(run + "/guardtest.ctl"); }, 10000));
    EXPECT_EQ(Mode(run), 0700u);
    EXPECT_EQ(Mode(run + "/guardtest.ctl"), 0600u);
    EXPECT_EQ(Mode(run + "/guardtest.lock"), 0600u);
    // A SIGTERM is expected to end the gate cleanly with exit code 0.
    gate.signal(SIGTERM);
    EXPECT_EQ(gate.wait(10000), 0);
}

TEST(GateControlPaths, FailedAutostartEndsWithExitCode1) {
    // A port already taken by someone else.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0 so the kernel picks one; getsockname below reads back which port it
    // chose.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening keeps the port occupied for both cases, until the close at the end.
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    // And a free one.
    const int freePort = testing_support::FreePort();
    ASSERT_NE(freePort, 0);

    struct Case {
        std::string config;
        const char* said;
    };
    const Case cases[] = {
        {"edt_Port=" + std::to_string(port) + "\n", "Server Start Fail"},
        {"edt_Port=" + std::to_string(freePort) + "\ncbBindIP=1\nedtClientBindIP=not-an-address\n",
         "Route server address unusable: the bind address \"not-an-address\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        TempDir work;
        WriteConfig(work, c.config);
        ChildProcess gate;
        // With the autostart arguments, a failed start must end the process with exit code 1.
        ASSERT_TRUE(gate.start(BinDir() + "vevidor",
                               {"--log-dir", work / "logs", "autostart", "C", "N"}, work.path(),
                               {"VEVIDOR_RUNTIME_DIR=" + (work / "run")}));
        EXPECT_EQ(gate.wait(10000), 1);
        EXPECT_NE(gate.stderrText().find(c.said), std::string::npos) << gate.stderrText();
    }
    close(taken);
}

}  // namespace
