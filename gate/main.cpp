// vevidor: the gate's entry.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/settings_table.h"
#include "diag/collector_access.h"
#include "diag/log.h"
#include "diag/paths.h"
#include "gate/command_line.h"
#include "gate/config_check.h"
#include "gate/crash_handler.h"
#include "gate/main_window.h"
#include "gate/runtime_dir.h"
#include "gate/version_info.h"

namespace {

// --check-config: every problem on standard output; 0 when there is none.
int CheckConfig() {
    gate::ConfigCheck check(diag::ExecutableDir());
    const std::vector<std::string> problems = check.run();
    for (const std::string& note : check.notes()) std::printf("note: %s\n", note.c_str());
    for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
    for (const std::string& warning : check.warnings())
        std::printf("warning: %s\n", warning.c_str());
    if (problems.empty()) {
        std::printf("vevidor: configuration OK\n");
        return 0;
    }
    std::printf("vevidor: %zu problem(s)\n", problems.size());
    return 1;
}

// Every settings row for the man page: key, file, default, range and what it does.
std::vector<gate::SettingDoc> SettingDocs() {
    std::vector<gate::SettingDoc> docs;
    for (const settings::Row& row : settings::kRows) {
        std::string text = std::string(settings::InfoOf(row.file).name) + "; default ";
        switch (row.kind) {
            case settings::Kind::kText:
                text +=
                    *row.text == '\0' ? std::string("empty") : "\"" + std::string(row.text) + "\"";
                break;
            case settings::Kind::kYesNo:
                text += row.number != 0 ? "yes" : "no";
                break;
            case settings::Kind::kInteger:
                text += std::to_string(row.number) + ", " + std::to_string(row.low) + " to " +
                        std::to_string(row.high);
                break;
        }
        if (row.reload == settings::Reload::kRestart) text += "; needs a restart";
        docs.push_back({row.key, text + ": " + row.description + "."});
    }
    return docs;
}

// A settings file that exists but cannot be read stops the start: running on defaults would
// serve on ports and limits the operator never chose. Said on standard error and in the log.
bool SettingsReadable(const gate::CommandLine& commandLine) {
    const std::vector<std::string> problems = gate::ConfigCheck::UnreadableSettingsFiles();
    if (problems.empty()) return true;
    LogObject& log = diag::GetLog();
    log.setLogPath(commandLine.logDir.c_str(), "");
    log.setServerName("ZadoVezivi");
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "vevidor: settings file %s; the gate does not start\n",
                     problem.c_str());
        log.logFatal("Settings file %s; the gate does not start", problem.c_str());
    }
    log.flush();
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    gate::InstallCrashHandler();

    std::vector<std::string> args(argv + 1, argv + argc);
    gate::CommandLine commandLine;
    std::string error;
    if (!gate::ParseCommandLine(args, commandLine, error)) {
        std::fprintf(stderr, "vevidor: %s\n%s\n", error.c_str(), gate::UsageText());
        return 2;
    }
    if (commandLine.help) {
        std::printf("%s\n", gate::HelpText().c_str());
        return 0;
    }
    if (commandLine.version) {
        std::printf("%s\n", gate::VersionText().c_str());
        return 0;
    }
    if (commandLine.manPage) {
        std::fputs(gate::ManPage(SettingDocs()).c_str(), stdout);
        return 0;
    }
    if (commandLine.checkCrashHandler) return gate::CrashHandlerInstalled() ? 0 : 1;
    // Every client is a file descriptor: take the whole open-file allowance the system grants.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    if (commandLine.checkConfig) return CheckConfig();

    // Large buffers (a slow reader's send queue) always get pages of their own, given back to
    // the system when freed; the default threshold would rise after the first such free and
    // keep later ones in the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // Block the stop, drain and reload signals before any thread exists: the main loop reads them.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!SettingsReadable(commandLine)) return 1;
    if (std::string problem; !gate::CheckRuntimeDir(&problem)) {
        std::fprintf(stderr, "vevidor: %s; the gate does not start\n", problem.c_str());
        LogObject& log = diag::GetLog();
        log.setLogPath(commandLine.logDir.c_str(), "");
        log.setServerName("ZadoVezivi");
        log.logFatal("%s; the gate does not start", problem.c_str());
        log.flush();
        return 1;
    }

    int code = 0;
    {
        gate::TFrmVevIdor window(commandLine);
        code = window.FormCreate() ? window.run() : window.exitCode();
    }
    // The error events still queued (often the ones that explain why the gate ends) are handed
    // to the collector before the process goes, not left to a thread the exit would cut short.
    diag::CollectorAccess::instance().finish();
    return code;
}
