// The start-up environment checks: memory manager (nothing to check here), the environment dump
// by "DumpRunEnvironmentInfo", the file check by "ResourceCheck", the data-execution check
// (nothing to check here) and the uptime check on the 32-bit millisecond tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace diag {

// The first day count of the uptime warning, or nothing when the tick is outside the warning
// range: the tick plus two days, taken as a signed 32-bit number, is not above 0. That range is
// [2^31 - 172800000, 2^32 - 172800000], about day 23 to day 48 of uptime.
std::optional<int> UptimeWarningDays(std::uint32_t tick);

// Milliseconds since boot (CLOCK_BOOTTIME, suspended time included), cut to 32 bits like the
// tick the gate's timers use.
std::uint32_t BootTick();

class EnvironmentChecks {
  public:
    // Ends the start after the check has logged the text: in the gate it shows the text (as a
    // message box with the caption when there is one), releases the log and ends the process
    // with the exit code. A handler that returns makes the check answer false.
    using FatalHandler =
        std::function<void(const std::string& caption, const std::string& text, int exitCode)>;
    // A message box for the operator: the caption and the text (several lines).
    using MessageHandler = std::function<void(const std::string& caption, const std::string& text)>;

    struct Options {
        // The folder of the tools and the gate's own path ("" for the running executable's).
        std::string executableDir;
        std::string executablePath;
        // The gate's log folder, handed to "ResourceCheck" (VEVIDOR_LOG_DIR) for its report.
        std::string logDir;
        // How long a companion tool may run before it is ended and taken as failed.
        std::chrono::milliseconds toolLimit{std::chrono::seconds(60)};
        // The millisecond tick of the uptime check.
        std::function<std::uint32_t()> tick = BootTick;
        FatalHandler fatal;      // default: the process ends (see DefaultFatal)
        MessageHandler message;  // default: standard error and the log at warn level
    };

    static constexpr const char* kDumpToolName = "DumpRunEnvironmentInfo";
    static constexpr const char* kFileCheckToolName = "ResourceCheck";
    static constexpr const char* kDumpFileName = "EnvInfo.log";

    explicit EnvironmentChecks(Options options);

    // Nothing to check: the process has one heap, owned by the C++ runtime.
    void checkMemoryManager();

    // Creates the log folder, runs "DumpRunEnvironmentInfo" "/ep:<gate>"
    // "/lfp:<folder>/EnvInfo.log" and logs what it reports. True when the tool ended with 0;
    // otherwise the fatal handler ran (missing tool, folder not creatable, start failure, time-out,
    // non-zero exit).
    bool dumpEnvironment(const std::string& logDirectory);

    // Runs "ResourceCheck" from `directory` (empty: the executable's folder; relative: below
    // it) and logs its findings at warn level. A missing tool is a warning; a tool that cannot be
    // started is fatal (exit code -1) and answers false; its exit code is not examined.
    bool checkFiles(const std::string& directory);

    // Writes "DEPCheck()" and answers ServerRunTimeCheck(): execution prevention needs no
    // opt-in here.
    bool DEPCheck();

    // Writes "ServerRunTimeCheck()" and, inside the warning range of the tick, shows the
    // four-line warning. Always true.
    bool ServerRunTimeCheck();

    // The default fatal handler: the text on standard error (with "Press any key to exit!" and a
    // key when standard input is a terminal and there is a caption), Log_Free, then _Exit.
    static void DefaultFatal(const std::string& caption, const std::string& text, int exitCode);

  private:
    // dumpEnvironment's fatal path: logError, then the handler with "Check EvnInfoError", exit 1.
    bool dumpFailed(const std::string& text);

    Options options_;
};

}  // namespace diag
