// The gate's command line, main loop and settings defaults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "diag/settings_read.h"
#include "gate/command_line.h"
#include "gate/event_loop.h"
#include "gate/gate_settings.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::TempDir;

// Each case gives the arguments, then either the fields a successful parse must set or ok = false.
// A failing case is only checked for a non-empty error. The cases show that option names match
// without regard to case, that autostart must be followed by exactly two names, and that the log
// folder gains a trailing slash ("/var/log/gate" becomes "/var/log/gate/"). With no option the log
// folder is "ServerLog/".
TEST(CommandLineTest, Cases) {
    struct Case {
        std::vector<std::string> args;
        bool ok, check, autostart;
        std::string cls, name, logDir;
    } cases[] = {
        {{}, true, false, false, "", "", "ServerLog/"},
        {{"-CheckEurekaActive"}, true, true, false, "", "", "ServerLog/"},
        {{"-checkeurekaactive"}, true, true, false, "", "", "ServerLog/"},
        {{"AutoStart", "Cls", "Wnd"}, true, false, true, "Cls", "Wnd", "ServerLog/"},
        {{"--log-dir", "/var/log/gate", "autostart", "A", "B"},
         true,
         false,
         true,
         "A",
         "B",
         "/var/log/gate/"},
        {{"autostart", "Cls"}, false, false, false, "", "", ""},
        {{"-CheckEurekaActive", "x"}, false, false, false, "", "", ""},
        {{"--log-dir"}, false, false, false, "", "", ""},
        {{"--bogus"}, false, false, false, "", "", ""},
        {{"stray"}, false, false, false, "", "", ""},
    };
    for (const Case& c : cases) {
        // A fresh CommandLine for each case, so no field carries over from the case before.
        gate::CommandLine line;
        std::string error;
        bool ok = gate::ParseCommandLine(c.args, line, error);
        // Failure messages name the case by its first argument, or by "(none)" when there are no
        // arguments.
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        // ASSERT, not EXPECT: when success differs from the case, the field checks below would
        // mean nothing, so the whole test stops.
        ASSERT_EQ(ok, c.ok) << label;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(line.checkCrashHandler, c.check) << label;
        EXPECT_EQ(line.autostart, c.autostart) << label;
        EXPECT_EQ(line.launcherClass, c.cls);
        EXPECT_EQ(line.launcherName, c.name);
        EXPECT_EQ(line.logDir, c.logDir);
    }
}

TEST(EventLoopTest, TimersPostedTasksAndQuit) {
    gate::EventLoop loop;
    int ticks = 0;
    int disabledTicks = 0;
    // A repeating 10 ms timer that runs for about 120 ms before the quit. The test asks for only 3
    // ticks, which leaves room for slow scheduling.
    gate::EventLoop::TimerId fast = loop.addTimer("fast", 10, true, [&] { ++ticks; });
    // Added with the third argument false; the test expects it never to tick during run().
    loop.addTimer("off", 10, false, [&] { ++disabledTicks; });
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        // Posted from another thread; the posted task calls quit(7) inside the loop, and run()
        // returns that code.
        loop.post([&] { loop.quit(7); });
    });
    EXPECT_EQ(loop.run(), 7);
    // Joined only after run() returns; the poster's lambda refers to the loop.
    poster.join();
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(disabledTicks, 0);
    // Ending the loop with quit() leaves the repeating timer enabled.
    EXPECT_TRUE(loop.timerEnabled(fast));
}

TEST(EventLoopTest, ATimerIsNotReenteredFromItsOwnTick) {
    gate::EventLoop loop;
    int depth = 0, maxDepth = 0, ticks = 0;
    // The tick serves the loop for longer than the timer's 5 ms period, so the timer falls due
    // again inside its own tick. maxDepth records whether the loop ran it again before the tick
    // returned.
    loop.addTimer("nested", 5, true, [&] {
        ++depth;
        ++ticks;
        maxDepth = std::max(maxDepth, depth);
        // A long tick that serves the loop meanwhile, as the connect loop does.
        for (int i = 0; i < 5; ++i) loop.processPending(10);
        --depth;
        // quit() is called from inside a tick; run() returns once this tick has finished.
        if (ticks >= 3) loop.quit(0);
    });
    loop.run();
    EXPECT_EQ(maxDepth, 1);
}

TEST(GateSettingsTest, AnEmptyConfigFileGivesEveryDefault) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Config");
    // An empty Config.ini, so every value read must come from a row's declared default.
    std::ofstream(dir / "Config/Config.ini") << "";
    std::string previous = std::filesystem::current_path();
    // OpenSettings takes its files from the current folder, so the test changes into the temporary
    // folder before opening them and changes back afterwards.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    SettingsObject& main = gate::OpenSettings(settings::File::kMain);
    SettingsObject& local = gate::OpenSettings(settings::File::kLocal);
    ASSERT_EQ(chdir(previous.c_str()), 0);

    // Read with fallbacks unlike the defaults: only the declared default can answer.
    for (const settings::Row& s : settings::kRows) {
        // Only the main and local files are opened here, so rows of the error-notice file are
        // skipped.
        if (s.file == settings::File::kErrorNotice) continue;
        // Every row that is not in the main file is read from the local file.
        SettingsObject& object = s.file == settings::File::kMain ? main : local;
        switch (s.kind) {
            case settings::Kind::kText:
                EXPECT_STREQ(object.getString(s.key, "?"), s.text) << s.key;
                break;
            case settings::Kind::kInteger:
                // The fallback is one above the default, for example 19007 for a default of 19006,
                // so a match can only come from the default.
                EXPECT_EQ(object.getInt(s.key, s.number + 1), s.number) << s.key;
                break;
            case settings::Kind::kYesNo:
                // The fallback is the opposite of the default yes-no value.
                EXPECT_EQ(object.getBool(s.key, s.number == 0), s.number != 0) << s.key;
                break;
        }
    }
    // Spot checks of single rows through the typed getters, which apply each row's default and
    // range.
    EXPECT_EQ(settings::GetInt(main, settings::Id::kClientPort), 19006);
    EXPECT_EQ(settings::GetInt(main, settings::Id::kCapacity), 1500);
    EXPECT_EQ(settings::GetInt(main, settings::Id::kRoutePort), 19000);
    EXPECT_EQ(settings::GetString(local, settings::Id::kRouteAddress), "127.0.0.1");
    // The readers' old fallbacks differed from these; the declared defaults always answered.
    EXPECT_TRUE(settings::GetBool(main, settings::Id::kAutoConnect));
    EXPECT_EQ(settings::GetInt(main, settings::Id::kStatusPort), 21888);
}

}  // namespace

namespace {

// Out-of-range settings are clamped into their range; others pass through.
TEST(GateSettingsTest, IntegersOutsideTheirRangeAreClamped) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Config");
    // Five values: three below their range, one above it and one inside it. kCapacity is absent
    // from the file and must answer its default.
    std::ofstream(dir / "Config/Config.ini")
        << "[KestServer]\nlabMinSendInterval=-5\nedt_Port=70000\nedtRecvBufferLen=0\n"
           "edtMaxClientPackPile=0\nlabMaxPack=300\n";
    std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    SettingsObject& main = gate::OpenSettings(settings::File::kMain);
    ASSERT_EQ(chdir(previous.c_str()), 0);
    using settings::Id;
    const std::pair<Id, int> cases[] = {
        {Id::kMinSendInterval, 0},   {Id::kClientPort, 65535},  {Id::kRouteRecvBuffer, 256},
        {Id::kMaxClientPackPile, 1}, {Id::kMaxPackToSend, 300}, {Id::kCapacity, 1500},
    };
    for (auto [id, expected] : cases) {
        // The row's key names the failing setting in the message.
        EXPECT_EQ(settings::GetInt(main, id), expected) << settings::RowOf(id).key;
    }
}

}  // namespace
