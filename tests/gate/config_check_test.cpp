// Bad configuration: unreadable settings files stop the start, "--check-config" lists every
// problem without starting anything, and the capacity is bounded by what the host can give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gate/gate_settings.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BinDir;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;

// Creates any missing parent folders first, so cases can place a file under "Config/" inside a
// fresh temporary folder.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the child starts; binary mode writes embedded NUL bytes and newlines
    // unchanged.
    std::ofstream(path, std::ios::binary) << text;
}

// Joins the text of every file in the log folder, in the order the directory iterator gives them.
std::string LogText(const std::string& dir) {
    std::string text;
    std::error_code ec;
    // The error_code overload makes a missing log folder yield empty text instead of throwing, so
    // the checks below fail with the output shown.
    for (auto& entry : fs::directory_iterator(dir, ec)) text += ReadFile(entry.path().string());
    return text;
}

TEST(GateConfig, UnreadableSettingsFileStopsTheStartNamingFileAndLine) {
    struct Case {
        const char* file;
        std::string text;
        std::string said;
    };
    // The second text is built with an explicit length of 15: the 12 characters of "[KestServer]"
    // plus three NUL bytes, which a C-string constructor would cut off. The third is 10u << 20 =
    // 10485760 bytes, above the 4194304-byte limit in the expected message. Expected paths use a
    // backslash even though the file is written with a forward slash.
    const Case cases[] = {
        {"Config/Config.ini", "[KestServer]\nedt_Port=2000\ngarbage here\n",
         "Config\\Config.ini: line 3: not a key=value line"},
        {"Config/Config.ini", std::string("[KestServer]\0\0\0", 15),
         "Config\\Config.ini: line 1: holds a NUL byte"},
        {"KestZadoVezivi.ini", std::string(10u << 20, 'j'),
         "KestZadoVezivi.ini: larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        TempDir work;
        Write(work / c.file, c.text);
        ChildProcess gate;
        // The runtime folder is pointed inside the temporary folder, so the final check can tell
        // whether startup got far enough to create it.
        ASSERT_TRUE(gate.start(BinDir() + "vevidor", {"--log-dir", work / "logs"}, work.path(),
                               {"VEVIDOR_RUNTIME_DIR=" + (work / "run")}));
        EXPECT_EQ(gate.wait(10000), 1);
        EXPECT_NE(gate.stderrText().find(c.said), std::string::npos) << gate.stderrText();
        // The same message must reach both stderr and the log, together with "Fatal".
        const std::string log = LogText(work / "logs");
        EXPECT_NE(log.find("Fatal"), std::string::npos) << log;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(work / "run")) << "nothing was started";
    }
}

TEST(GateConfig, CheckConfigPrintsEveryProblemAndStartsNothing) {
    TempDir work;
    // Shared by both runs; keeping the runtime folder inside the temporary folder lets the end of
    // the test prove nothing was created.
    const std::vector<std::string> env = {"VEVIDOR_RUNTIME_DIR=" + (work / "run")};
    {
        // No settings files exist yet, so this run must report OK and exit 0.
        ChildProcess clean;
        ASSERT_TRUE(clean.start(BinDir() + "vevidor", {"--check-config"}, work.path(), env));
        EXPECT_EQ(clean.wait(10000), 0);
        EXPECT_NE(clean.stdoutText().find("vevidor: configuration OK"), std::string::npos);
        // Missing settings files are named, with the folder looked in, but are no problem.
        for (const char* file :
             {"KestZadoVezivi.ini: not found in ", "Config.ini: not found in "}) {
            // The expected folder is canonicalised so the match still holds when the temporary
            // path reaches through a symlink.
            EXPECT_NE(
                clean.stdoutText().find(std::string(file) + fs::canonical(work.path()).string()),
                std::string::npos)
                << clean.stdoutText();
        }
    }
    // The filter-config setting names the work folder, which is where the filter file is written
    // below.
    Write(work / "Config/Config.ini",
          "[KestServer]\nedt_Port=abc\nedtMaxClientPackPile=-3\ncbbPacketFilter=0\n"
          "chkIsUsePackFilter=yes\nedtPackFilterConfig=" +
              work.path() + "\ncbb_AcceptMode=2\nedt_AcceptFile=" + (work / "white.ini") + "\n");
    // One header, one tab-separated line, then 100 broken lines; the expected message gives the
    // count of 100 but lists only the first five line numbers before "...".
    std::string filter = "header\n1\t23\t0\n";
    for (int i = 0; i < 100; ++i) filter += "broken\n";
    Write(work / "PCPacketFilterConfig.txt", filter);
    // The second address has a leading space, and the expected message reports that line as not an
    // IPv4 address, so the whitespace is not trimmed away.
    Write(work / "white.ini", "10.0.0.1\n 10.0.0.2\n");
    ChildProcess check;
    ASSERT_TRUE(check.start(BinDir() + "vevidor", {"--check-config"}, work.path(), env));
    EXPECT_EQ(check.wait(10000), 1);
    const std::string out = check.stdoutText();
    for (const char* said :
         {"\"edt_Port\" = \"abc\" is not a whole number; the default 19006",
          "\"edtMaxClientPackPile\" = -3 is outside 1..100000000",
          "PCPacketFilterConfig.txt: 100 bad lines: 2, 3, 4, 5, 6, ...",
          "white.ini: 1 line: 2 (from 1) that are not an IPv4 address", "vevidor: 4 problem(s)"}) {
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(work / "run"));
    // Check mode must leave behind neither a runtime folder nor a ServerLog folder.
    EXPECT_FALSE(fs::exists(work / "ServerLog"));
}

// A console beyond loopback is plain HTTP: refused without "ConsoleAllowRemote", and said as a
// warning (not a problem) with it.
TEST(GateConfig, ARemoteConsoleNeedsItsSwitchAndIsWarnedAbout) {
    TempDir work;
    const std::vector<std::string> env = {"VEVIDOR_RUNTIME_DIR=" + (work / "run")};
    struct Case {
        const char* config;
        int exitCode;
        const char* said;
    };
    const Case cases[] = {
        {"ConsoleBind=0.0.0.0\n", 1,
         "the console does not start unless \"ConsoleAllowRemote\" = 1"},
        {"ConsoleBind=0.0.0.0\nConsoleAllowRemote=1\n", 0, "warning: Config"},
        {"ConsoleBind=0.0.0.0\nConsolePort=0\n", 0, "vevidor: configuration OK"},
        {"ConsoleBind=127.0.0.5\n", 0, "vevidor: configuration OK"},
    };
    for (const Case& c : cases) {
        // Each case truncates and rewrites the same Config.ini in the one shared work folder.
        Write(work / "Config/Config.ini", std::string("[KestServer]\n") + c.config);
        ChildProcess check;
        ASSERT_TRUE(check.start(BinDir() + "vevidor", {"--check-config"}, work.path(), env));
        EXPECT_EQ(check.wait(10000), c.exitCode) << c.config;
        const std::string out = check.stdoutText();
        EXPECT_NE(out.find(c.said), std::string::npos) << c.config << out;
        // "TLS proxy" must appear exactly in the passing case that has the switch, and in no other
        // case.
        bool remote =
            c.exitCode == 0 && std::string(c.config).find("AllowRemote") != std::string::npos;
        EXPECT_EQ(out.find("TLS proxy") != std::string::npos, remote) << c.config << out;
    }
}

TEST(GateConfig, CapacityIsBoundedByOpenFilesAndMemoryWithTheReason) {
    struct Case {
        int wanted;
        std::uint64_t files;
        std::uint64_t memory;
        int capacity;
        const char* reason;  // part of it; "" when not bounded
    };
    // 2^30 bytes.
    const std::uint64_t gb = 1ull << 30;
    const Case cases[] = {
        {1500, 65536, 16 * gb, 1500, ""},
        {1000000000, 1048576, 64 * gb, 1048576 - 64, "open-file limit 1048576"},
        {1000000000, 0, 2 * gb, 32768, "memory estimate: 32 KB per connection"},
        {50000, 20000, 1 * gb, 16384, "memory estimate"},  // the tighter bound is named
        {100, 10, 0, 1, "open-file limit 10"},
    };
    for (const Case& c : cases) {
        const gate::CapacityBound bound = gate::BoundCapacity(c.wanted, c.files, c.memory);
        EXPECT_EQ(bound.capacity, c.capacity) << c.wanted;
        EXPECT_EQ(bound.bounded, *c.reason != '\0');
        // An empty expected reason matches at position 0 of any string, so in the unbounded case
        // only the flag above is really checked.
        EXPECT_NE(bound.reason.find(c.reason), std::string::npos) << bound.reason;
    }
}

}  // namespace
