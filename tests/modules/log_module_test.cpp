// The log module "Did4Ad.so" loaded for real: counting, formatting, files, fallback, threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "modules/log_object.h"
#include "tests/modules/module_loader.h"

namespace {

using ::testing::HasSubstr;
using testmodules::Export;
using testmodules::TempDir;

// Resolves GetLog once through a function-local static, which C++ initializes exactly once even
// when several threads call Log() first. Every test and thread then shares that one object. If the
// export is missing or answers null, the failure is recorded and the whole binary aborts, because
// no later test could run.
LogObject& Log() {
    static LogObject* log = [] {
        auto getLog = Export<GetLogFn>("Did4Ad.so", "GetLog");
        return getLog != nullptr ? getLog() : nullptr;
    }();
    if (log == nullptr) {
        ADD_FAILURE() << "no log object";
        std::abort();
    }
    return *log;
}

// logV takes a va_list, so this wrapper builds one from its own variadic arguments. va_end must
// follow the call that consumes the list.
void CallLogV(LogObject& log, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log.logV(level, format, args);
    va_end(args);
}

// Every counter the object has, to compare before and after.
struct Counters {
    // One count per level, indexed 0 to kLogLevelCount-1, as read through levelCount.
    int levels[kLogLevelCount];
    int error, fatal, logFatal, secondaryError, secondaryFatal;

    // Tests compare two snapshots rather than absolute values, because the log object lives for
    // the whole process and its counts keep growing across tests.
    static Counters Read(LogObject& log) {
        Counters c{};
        for (int i = 0; i < kLogLevelCount; ++i) c.levels[i] = log.levelCount(i);
        c.error = log.errorCount();
        c.fatal = log.fatalErrorCount();
        c.logFatal = log.logFatalErrorCount();
        c.secondaryError = log.secondaryErrorCount();
        c.secondaryFatal = log.secondaryFatalCount();
        return c;
    }
};

// Collects what the level callback receives.
struct Received {
    // Guards lines, since the module may call Callback from any writing thread.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;

    // A plain function pointer that the module can call. The context it receives is the Received
    // that was registered with it.
    static void Callback(void* context, int level, const char* text) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard lock(self->mutex);
        self->lines.emplace_back(level, text);
    }
};

// Registers a Received for the scope of a test.
class CallbackScope {
  public:
    // The destructor body unregisters before the member received is destroyed, so the module never
    // calls into a Received that is gone.
    CallbackScope() { Log().setLevelCallback(&Received::Callback, &received); }
    ~CallbackScope() { Log().setLevelCallback(nullptr, nullptr); }
    Received received;
};

// Reads the whole file as text. A file that cannot be opened yields an empty string.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Builds the name as the stem, then an underscore, the local date as year-month-day, and ".log".
// This matches the daily file the module writes.
std::string TodayFileName(const std::string& stem) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "_%Y-%m-%d.log", &local);
    return stem + text;
}

// GetLog must hand back the same object on every call, and Log_Free must be exported next to it.
TEST(LogModule, GetLogAnswersTheSameObject) {
    auto getLog = Export<GetLogFn>("Did4Ad.so", "GetLog");
    ASSERT_NE(getLog, nullptr);
    EXPECT_EQ(getLog(), getLog());
    EXPECT_NE(Export<LogFreeFn>("Did4Ad.so", "Log_Free"), nullptr);
}

// Each row gives an operation, the level it must count under, and the expected change in each of
// the five other counters.
TEST(LogModule, EachOperationCountsAtItsLevelAndInItsCounters) {
    struct Case {
        const char* name;
        std::function<void(LogObject&)> write;
        int level;
        int error, fatal, logFatal, secondaryError, secondaryFatal;
    };
    // Rows tell the operations apart. error counts in error and secondaryError, logError counts
    // only in error, and logFatal counts in fatal and logFatal. Each operation also counts at
    // exactly one level, for example level 7 for error.
    const Case cases[] = {
        {"debug", [](LogObject& l) { l.debug("d %d", 1); }, 2, 0, 0, 0, 0, 0},
        {"info", [](LogObject& l) { l.info("i %d", 1); }, 1, 0, 0, 0, 0, 0},
        {"warn", [](LogObject& l) { l.warn("w %d", 1); }, 4, 0, 0, 0, 0, 0},
        {"error", [](LogObject& l) { l.error("e %d", 1); }, 7, 1, 0, 0, 1, 0},
        {"fatal", [](LogObject& l) { l.fatal("f %d", 1); }, 8, 0, 1, 0, 0, 1},
        {"scriptMessage", [](LogObject& l) { l.scriptMessage(0, "s"); }, 1, 0, 0, 0, 0, 0},
        {"scriptError", [](LogObject& l) { l.scriptError(0, "s"); }, 6, 0, 0, 0, 0, 0},
        {"logNomal", [](LogObject& l) { l.logNomal("n"); }, 0, 0, 0, 0, 0, 0},
        {"logInfo", [](LogObject& l) { l.logInfo("i"); }, 1, 0, 0, 0, 0, 0},
        {"logDebug", [](LogObject& l) { l.logDebug("d"); }, 2, 0, 0, 0, 0, 0},
        {"logPyWarn", [](LogObject& l) { l.logPyWarn("p"); }, 3, 0, 0, 0, 0, 0},
        {"logWarn", [](LogObject& l) { l.logWarn("w"); }, 4, 0, 0, 0, 0, 0},
        {"logDesign", [](LogObject& l) { l.logDesign("d"); }, 5, 0, 0, 0, 0, 0},
        {"logPyErr", [](LogObject& l) { l.logPyErr("p"); }, 6, 0, 0, 0, 0, 0},
        {"logError", [](LogObject& l) { l.logError("e"); }, 7, 1, 0, 0, 0, 0},
        {"logFatal", [](LogObject& l) { l.logFatal("f"); }, 8, 0, 1, 1, 0, 0},
        {"logV 3", [](LogObject& l) { CallLogV(l, 3, "v %d", 3); }, 3, 0, 0, 0, 0, 0},
        {"logV 7", [](LogObject& l) { CallLogV(l, 7, "v %d", 7); }, 7, 1, 0, 0, 0, 0},
        {"logV 8", [](LogObject& l) { CallLogV(l, 8, "v %d", 8); }, 8, 0, 1, 1, 0, 0},
    };
    // Registered once for all rows. The lines are cleared per row so that each operation must
    // produce exactly one callback line.
    CallbackScope scope;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scope.received.lines.clear();
        Counters before = Counters::Read(Log());
        c.write(Log());
        Counters after = Counters::Read(Log());
        // Every level except c.level must stay unchanged, which catches an operation that counts
        // twice or at the wrong level.
        for (int level = 0; level < kLogLevelCount; ++level) {
            EXPECT_EQ(after.levels[level] - before.levels[level], level == c.level ? 1 : 0)
                << "level " << level;
        }
        EXPECT_EQ(after.error - before.error, c.error);
        EXPECT_EQ(after.fatal - before.fatal, c.fatal);
        EXPECT_EQ(after.logFatal - before.logFatal, c.logFatal);
        EXPECT_EQ(after.secondaryError - before.secondaryError, c.secondaryError);
        EXPECT_EQ(after.secondaryFatal - before.secondaryFatal, c.secondaryFatal);
        ASSERT_EQ(scope.received.lines.size(), 1u);
        EXPECT_EQ(scope.received.lines[0].first, c.level);
    }
    // Indices outside 0 to kLogLevelCount-1 must answer 0 rather than read outside the counts.
    EXPECT_EQ(Log().levelCount(-1), 0);
    EXPECT_EQ(Log().levelCount(kLogLevelCount), 0);
}

TEST(LogModule, FormatsI64ConversionsAndLongMessages) {
    CallbackScope scope;
    // 5000000000 needs more than 32 bits. A conversion cut to 32 bits would print 705032704, which
    // is 5000000000 minus 4294967296.
    const std::uint64_t big = 5000000000ULL;  // above 2^32
    // %012I64u pads to twelve digits, giving 005000000000. %% prints a single %, so "%%I64u" must
    // come out as the literal text %I64u.
    Log().logInfo("u=%I64u d=%I64d x=%I64x X=%I64X w=%012I64u %%I64u %s", big,
                  -static_cast<std::int64_t>(big), big, big, big, "end");
    // A 10000-character argument checks that the formatted text is not cut at any fixed length.
    std::string longText(10000, 'a');
    Log().warn("[%s]", longText.c_str());
    // The scriptMessage text is passed through as it is: "%" and "%d" are not read as conversions.
    // It is logged at the Info level.
    Log().scriptMessage(0, "100% script text %d");
    ASSERT_EQ(scope.received.lines.size(), 3u);
    EXPECT_EQ(scope.received.lines[0].second,
              "u=5000000000 d=-5000000000 x=12a05f200 X=12A05F200 w=005000000000 %I64u end");
    EXPECT_EQ(scope.received.lines[1].second, "[" + longText + "]");
    EXPECT_EQ(scope.received.lines[2].second, "100% script text %d");
    EXPECT_EQ(scope.received.lines[2].first, kLevelInfo);
}

// Setting a new callback replaces the old one, and setting null removes it, so "three" reaches no
// Received.
TEST(LogModule, CallbackIsReplacedAndRemoved) {
    Received first, second;
    Log().setLevelCallback(&Received::Callback, &first);
    Log().logPyErr("one %s", "x");
    Log().setLevelCallback(&Received::Callback, &second);
    Log().logDesign("two");
    Log().setLevelCallback(nullptr, nullptr);
    Log().logDesign("three");
    ASSERT_EQ(first.lines.size(), 1u);
    // logPyErr formats its arguments and reports level 6.
    EXPECT_EQ(first.lines[0], std::make_pair(6, std::string("one x")));
    ASSERT_EQ(second.lines.size(), 1u);
    EXPECT_EQ(second.lines[0], std::make_pair(5, std::string("two")));
}

TEST(LogModule, ConcurrentWritersAreCountedExactly) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::atomic<int> calls{0};
    // A lambda without captures converts to the plain function pointer. The counter is atomic
    // because the writer threads each call it.
    Log().setLevelCallback([](void* c, int, const char*) { ++*static_cast<std::atomic<int>*>(c); },
                           &calls);
    Counters before = Counters::Read(Log());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                // i % 4 rotates through four operations. With 2000 lines per thread, each
                // operation runs exactly 500 times per thread, so quarter is 8 × 2000 / 4 = 4000
                // in total.
                switch (i % 4) {
                    case 0:
                        Log().logError("thread %d line %d %I64u", t, i, 1ULL << 40);
                        break;
                    case 1:
                        Log().error("thread %d line %d", t, i);
                        break;
                    case 2:
                        Log().logFatal("thread %d line %d", t, i);
                        break;
                    default:
                        Log().info("thread %d line %d", t, i);
                        break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Log().setLevelCallback(nullptr, nullptr);
    Counters after = Counters::Read(Log());
    const int quarter = kThreads * kPerThread / 4;
    // Level Error receives logError and error, so 2 × 4000 = 8000. secondaryError rises only from
    // error(), and fatal and logFatal rise only from logFatal, 4000 each.
    EXPECT_EQ(after.levels[kLevelError] - before.levels[kLevelError], 2 * quarter);
    EXPECT_EQ(after.levels[kLevelFatal] - before.levels[kLevelFatal], quarter);
    EXPECT_EQ(after.levels[kLevelInfo] - before.levels[kLevelInfo], quarter);
    EXPECT_EQ(after.error - before.error, 2 * quarter);
    EXPECT_EQ(after.secondaryError - before.secondaryError, quarter);
    EXPECT_EQ(after.logFatal - before.logFatal, quarter);
    EXPECT_EQ(after.fatal - before.fatal, quarter);
    EXPECT_EQ(calls.load(), kThreads * kPerThread);
}

TEST(LogModule, LastErrorAndFatalTimes) {
    // The zero values and empty texts can only be checked if no earlier test in the process has
    // logged an error or a fatal.
    if (Log().errorCount() == 0) {
        EXPECT_EQ(Log().lastErrorTime(), 0.0);
        EXPECT_STREQ(Log().lastErrorTimeText(), "");
    }
    if (Log().fatalErrorCount() == 0) {
        EXPECT_EQ(Log().lastFatalErrorTime(), 0.0);
        EXPECT_STREQ(Log().lastFatalTimeText(), "");
    }
    // The time counts in days, so 1.0/86400 is one second. The bound starts a second early because
    // the stamps hold whole seconds.
    double before = diag::NowDateTime() - 1.0 / 86400.0;
    Log().logError("an error");
    Log().fatal("a fatal");
    // Whole seconds, and a loaded machine (sanitizers): allow a few seconds either side.
    double after = diag::NowDateTime() + 5.0 / 86400.0;
    for (double t : {Log().lastErrorTime(), Log().lastFatalErrorTime()}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    // The text form is date and time to the second, without milliseconds.
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(Log().lastErrorTimeText(), stamp)) << Log().lastErrorTimeText();
    EXPECT_TRUE(std::regex_match(Log().lastFatalTimeText(), stamp)) << Log().lastFatalTimeText();
}

TEST(LogModule, WritesDailyFileNamedByServerNameAndFlushesErrorsAtOnce) {
    TempDir dir;
    // Backslashes are read as "/".
    std::string given = dir.path().string() + "\\ServerLog\\";
    // With an empty name, the file stem comes from the server name set next.
    Log().setLogPath(given.c_str(), "");
    Log().setServerName("ZadoVezivi");
    // The directory is stored with slashes in place of backslashes and one trailing slash.
    EXPECT_EQ(std::string(Log().logDirectory()), dir.path().string() + "/ServerLog/");

    Log().logError("Pack CRC Error! curCRC = %d, packCRC = %d", 1, 2);
    auto file = dir.path() / "ServerLog" / TodayFileName("ZadoVezivi");
    ASSERT_TRUE(std::filesystem::exists(file));
    // No flush() yet: error lines go out at once.
    std::string content = ReadAll(file);
    // Each file line holds the date, the time with milliseconds, the level name, a number in
    // brackets, and then the message, ending in a newline.
    const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Error \[\d+\] Pack CRC Error! curCRC = 1, packCRC = 2\n)");
    EXPECT_TRUE(std::regex_search(content, line)) << content;

    // With the diagnostic flag every line is flushed at once.
    Log().setDiagnosticFlag(1);
    // This file is read without any flush() call in between.
    Log().logInfo("diagnostic line");
    // Reset here, because the object is shared and later tests expect lines other than errors to
    // be buffered.
    Log().setDiagnosticFlag(0);
    EXPECT_THAT(ReadAll(file), HasSubstr(" Info ["));
    EXPECT_THAT(ReadAll(file), HasSubstr("diagnostic line"));

    // A warning is not flushed at once, so flush() must run before the file shows it.
    Log().logWarn("plain warning");
    Log().flush();
    EXPECT_THAT(ReadAll(file), HasSubstr(" Warn ["));

    // A name given to setLogPath is the file stem.
    Log().setLogPath(given.c_str(), "Other");
    // Written to Other_<date>.log in the same directory, no longer to the server-name file.
    Log().logError("to the other file");
    EXPECT_THAT(ReadAll(dir.path() / "ServerLog" / TodayFileName("Other")),
                HasSubstr("to the other file"));
}

TEST(LogModule, UnusableDirectoryFallsBackToStandardError) {
    TempDir dir;
    // A regular file used as a parent folder makes the log directory impossible to create.
    std::ofstream(dir.path() / "plain_file") << "x";
    std::string bad = (dir.path() / "plain_file" / "logs").string();
    Log().setLogPath(bad.c_str(), "");
    Counters before = Counters::Read(Log());

    ::testing::internal::CaptureStderr();
    Log().logError("first line after the bad path");
    Log().logError("second line after the bad path");
    std::string captured = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(captured, HasSubstr("could not be used"));
    // find equal to rfind means the notice appears exactly once, not once per line written after
    // the bad path.
    EXPECT_EQ(captured.find("could not be used"), captured.rfind("could not be used"));
    EXPECT_THAT(captured, HasSubstr("first line after the bad path"));
    EXPECT_THAT(captured, HasSubstr("second line after the bad path"));
    // Lines sent to standard error still count as errors.
    EXPECT_EQ(Log().errorCount() - before.error, 2);
    // The directory is still reported as given, with a trailing slash, even though it cannot be
    // used.
    EXPECT_EQ(std::string(Log().logDirectory()), bad + "/");
}

}  // namespace
