// The start-up environment checks and the two companion tools they run, in the order the main
// window calls them: dumpEnvironment, checkFiles, DEPCheck (which ends with ServerRunTimeCheck).
#include "diag/environment_checks.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "diag/companion_tool.h"
#include "diag/log.h"
#include "diag/paths.h"

namespace diag {
namespace {

namespace fs = std::filesystem;

// Room for the tool path and two argument paths, each up to the system's path limit.
constexpr std::size_t kCommandLineBuffer = 3 * PATH_MAX + 32;
// Two days and one day in milliseconds, used by UptimeWarningDays.
constexpr std::uint32_t kTwoDaysMs = 172800000u;
constexpr std::uint32_t kDayMs = 86400000u;

std::string SelfPath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Empty when /proc/self/exe cannot be read.
    return ec ? std::string() : self.string();
}

bool FileExists(const std::string& path) {
    // Checks only that the path exists, not that it can be run.
    return access(path.c_str(), F_OK) == 0;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[2 * PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    // Longer output is cut to the buffer size.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The tool's own lines in the gate's log, each naming the tool.
void LogToolLines(bool failed, const char* tool, const CompanionRun& run) {
    for (const std::string& line : run.outputLines()) {
        // A failed run's lines go to the log at error level, otherwise at warning level.
        if (failed) {
            GetLog().logError("%s: %s", tool, line.c_str());
        } else {
            GetLog().logWarn("%s: %s", tool, line.c_str());
        }
    }
}

std::string TimeOutText(const char* tool, std::chrono::milliseconds limit,
                        const std::string& commandLine) {
    return Format("%s did not end within %lld ms and was ended; the check failed, CmdLine = %s",
                  tool, static_cast<long long>(limit.count()), commandLine.c_str());
}

}  // namespace

std::optional<int> UptimeWarningDays(std::uint32_t tick) {
    // Read as signed, tick plus two days is non-positive from about 22.9 days of uptime until the
    // sum wraps past zero. Example: 2,000,000,000 + 172,800,000 exceeds INT32_MAX, so it warns
    // with 2,000,000,000 / 86,400,000 = 23, plus 1 = 24 days.
    if (static_cast<std::int32_t>(tick + kTwoDaysMs) > 0) return std::nullopt;
    return static_cast<int>(tick / kDayMs) + 1;
}

std::uint32_t BootTick() {
    timespec ts{};
    // CLOCK_BOOTTIME also counts time spent suspended.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Only the low 32 bits of the milliseconds are kept, so the value wraps about every 49.7 days.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

EnvironmentChecks::EnvironmentChecks(Options options) : options_(std::move(options)) {
    if (options_.executableDir.empty()) options_.executableDir = ExecutableDir();
    // Later paths are built by plain appending, so the directory must end in a separator.
    if (options_.executableDir.back() != '/') options_.executableDir.push_back('/');
    if (options_.executablePath.empty()) options_.executablePath = SelfPath();
    // Each hook left empty gets its default, so the checks call them without null tests.
    if (!options_.tick) options_.tick = BootTick;
    if (!options_.fatal) options_.fatal = DefaultFatal;
    if (!options_.message) {
        options_.message = [](const std::string& caption, const std::string& text) {
            std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
            GetLog().logWarn("%s: %s", caption.c_str(), text.c_str());
        };
    }
}

void EnvironmentChecks::checkMemoryManager() {}

void EnvironmentChecks::DefaultFatal(const std::string& caption, const std::string& text,
                                     int exitCode) {
    // Waits for a key only with a caption and a terminal on stdin; the empty caption from
    // checkFiles takes the other branch and prints "Error".
    if (!caption.empty() && isatty(STDIN_FILENO) == 1) {
        std::fprintf(stderr, "%s\nPress any key to exit!\r\n", text.c_str());
        char key = 0;
        ssize_t n = read(STDIN_FILENO, &key, 1);
        (void)n;
    } else {
        std::fprintf(stderr, "%s: %s\n", caption.empty() ? "Error" : caption.c_str(), text.c_str());
    }
    std::fflush(stderr);
    LogFree();
    // _Exit skips atexit handlers and static destructors, hence the stderr flush and LogFree()
    // first.
    std::_Exit(exitCode);
}

bool EnvironmentChecks::dumpFailed(const std::string& text) {
    GetLog().logError("%s", text.c_str());
    // Flushed before the fatal hook, which by default ends the process; false comes back only when
    // a replacement hook returns.
    GetLog().flush();
    options_.fatal("Check EvnInfoError", text, 1);
    return false;
}

bool EnvironmentChecks::dumpEnvironment(const std::string& logDirectory) {
    const std::string tool = options_.executableDir + kDumpToolName;
    const std::string& exe = options_.executablePath;
    // The folder without its closing separator ("ServerLog/" -> "ServerLog").
    std::string folder = NormalizePath(logDirectory.substr(0, PATH_MAX - 1));
    // Trailing slashes are dropped: "ServerLog//" becomes "ServerLog"; a folder of only slashes
    // becomes "/" and an empty one ".".
    std::size_t end = folder.find_last_not_of('/');
    if (end == std::string::npos) {
        folder = folder.empty() ? std::string(".") : std::string("/");
    } else {
        folder.resize(end + 1);
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    // ENOTDIR is reported when the path is not a directory but ec holds no error.
    if (ec || !fs::is_directory(folder)) {
        return dumpFailed(Format("Create directory failed, path = %s, last err = %d",
                                 folder.c_str(), ec ? ec.value() : ENOTDIR));
    }
    const std::string logFile = folder + "/" + kDumpFileName;

    if (!FileExists(tool)) return dumpFailed(Format("Can't find file: %s", tool.c_str()));

    char buffer[kCommandLineBuffer];
    // The quoted command line serves only the log texts; the tool itself gets the two arguments
    // unquoted through run().
    int length = std::snprintf(buffer, sizeof buffer, "\"%s\" \"/ep:%s\" \"/lfp:%s\"", tool.c_str(),
                               exe.c_str(), logFile.c_str());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return dumpFailed(Format("Format cmdline failed, maybe buff overflow, errno = %d",
                                 length < 0 ? errno : ERANGE));
    }
    const std::string commandLine(buffer, static_cast<std::size_t>(length));

    GetLog().logInfo("Begin dump environment info!");
    CompanionTool dump(tool, {"/ep:" + exe, "/lfp:" + logFile});
    CompanionRun run = dump.run(options_.toolLimit);
    switch (run.outcome) {
        case CompanionRun::kNotStarted:
            return dumpFailed(Format("Create DumpApp failed! GetLastError() = %d, CmdLine = %s",
                                     run.spawnError, commandLine.c_str()));
        case CompanionRun::kTimedOut:
            LogToolLines(true, kDumpToolName, run);
            return dumpFailed(TimeOutText(kDumpToolName, options_.toolLimit, commandLine));
        case CompanionRun::kSignalled:
            LogToolLines(true, kDumpToolName, run);
            return dumpFailed(
                Format("Get process exit code failed, last err = %d (ended by signal %d)", ECHILD,
                       run.signal));
        case CompanionRun::kExited:
            break;
    }
    // An exit code other than 0 fails the check just like a failed start.
    if (run.exitCode != 0) {
        LogToolLines(true, kDumpToolName, run);
        return dumpFailed(
            Format("Check environment faild, DumpRunEnvInfo exit code = %d", run.exitCode));
    }
    LogToolLines(false, kDumpToolName, run);
    // A rule of 91 dashes closes the tool's output in the log.
    GetLog().logInfo("%s", std::string(91, '-').c_str());
    GetLog().logInfo("End dump environment info!");
    return true;
}

bool EnvironmentChecks::checkFiles(const std::string& directory) {
    std::string folder = options_.executableDir;
    // A given directory is resolved against the executable's directory; empty means the
    // executable's own.
    if (!directory.empty()) folder = ResolvePath(options_.executableDir, directory);
    if (folder.back() != '/') folder.push_back('/');
    const std::string tool = folder + kFileCheckToolName;

    if (!FileExists(tool)) {
        GetLog().logWarn("Can't find file: %s", tool.c_str());
        // A missing tool skips the check, which still counts as passed.
        return true;
    }
    std::vector<std::string> environment;
    // Passed only when a log directory is set; it replaces an inherited VEVIDOR_LOG_DIR.
    if (!options_.logDir.empty()) environment.push_back("VEVIDOR_LOG_DIR=" + options_.logDir);
    CompanionTool check(tool, {}, environment);

    // The tool starts inside run(); "Begin" is written first so that a slow check shows in the
    // log while it runs.
    GetLog().logInfo("Begin checking file integrity!");
    CompanionRun run = check.run(options_.toolLimit);
    if (run.outcome == CompanionRun::kNotStarted) {
        std::string text = Format("Create %s failed! GetLastError() = %d, CmdLine = %s",
                                  kFileCheckToolName, run.spawnError, tool.c_str());
        GetLog().logFatal("%s", text.c_str());
        GetLog().flush();
        // With the empty caption, DefaultFatal prints without waiting, and the exit code -1 shows
        // to the parent as 255.
        options_.fatal("", text, -1);
        return false;
    }
    LogToolLines(false, kFileCheckToolName, run);
    // A time-out or a signal is logged but, unlike in dumpEnvironment, does not fail the check.
    if (run.outcome == CompanionRun::kTimedOut) {
        GetLog().logError("%s", TimeOutText(kFileCheckToolName, options_.toolLimit, tool).c_str());
    } else if (run.outcome == CompanionRun::kSignalled) {
        GetLog().logError("%s ended by signal %d; the file check is incomplete", kFileCheckToolName,
                          run.signal);
    }
    GetLog().logInfo("End  checking file integrity!");
    return true;
}

bool EnvironmentChecks::DEPCheck() {
    GetLog().logInfo("DEPCheck()");
    // Nothing happens here beyond the log line.
    return ServerRunTimeCheck();
}

bool EnvironmentChecks::ServerRunTimeCheck() {
    GetLog().logInfo("ServerRunTimeCheck()");
    std::optional<int> days = UptimeWarningDays(options_.tick());
    // Returns true in every case; the uptime only decides whether the message is shown.
    if (!days) return true;
    std::string text = "---Kest Server Max RunTime = 24 Days---!\n";
    text += Format("Server Already Run %d Days, Need To Restart Windows To Run Safely!\n", *days);
    text += Format("服务器已经运行了 %d 天, 需要重启Windows之后才可以正常运行!\n", *days);
    text += Format("服務器已經運行了 %d 天, 需要重啟Windows之后才可以正常運行!", *days);
    options_.message("Warning", text);
    return true;
}

}  // namespace diag
