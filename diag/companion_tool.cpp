// Runs a companion program with posix_spawn, collects its output and waits for it with a limit.
#include "diag/companion_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace diag {
namespace {

using Clock = std::chrono::steady_clock;

std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The inherited environment with `extra` replacing entries of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || NameOf(x) == NameOf(entry);
        if (!replaced) merged.push_back(std::move(entry));
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads what the pipe holds now; false at its end or on an error other than "try again".
bool Drain(int fd, std::string& output) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::size_t room =
                CompanionTool::kMaxOutput - std::min(output.size(), CompanionTool::kMaxOutput);
            output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

void Record(int status, CompanionRun& run) {
    if (WIFEXITED(status)) {
        run.outcome = CompanionRun::kExited;
        run.exitCode = WEXITSTATUS(status);
    } else {
        run.outcome = CompanionRun::kSignalled;
        run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
}

}  // namespace

std::vector<std::string> CompanionRun::outputLines() const {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

CompanionTool::CompanionTool(std::string program, std::vector<std::string> args,
                             std::vector<std::string> environment)
    : program_(std::move(program)), args_(std::move(args)), environment_(std::move(environment)) {}

CompanionRun CompanionTool::run(std::chrono::milliseconds limit) const {
    CompanionRun result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        result.spawnError = errno;
        return result;
    }
    // The child's end must block like any standard output.
    fcntl(pipeFds[1], F_SETFL, 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

    // A group of its own, so a time-out ends whatever the tool started; no blocked signals and
    // the default dispositions for those the gate blocks or ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvText{program_};
    argvText.insert(argvText.end(), args_.begin(), args_.end());
    std::vector<std::string> envText = MergedEnvironment(environment_);
    std::vector<char*> argv = Pointers(argvText);
    std::vector<char*> envp = Pointers(envText);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);
    int readFd = pipeFds[0];
    if (rc != 0) {
        close(readFd);
        result.spawnError = rc;
        return result;
    }

    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (readFd >= 0) Drain(readFd, result.output);
            Record(status, result);
            break;
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (readFd >= 0) Drain(readFd, result.output);
            result.outcome = CompanionRun::kTimedOut;
            break;
        }
        // Wake for output, or every 10 ms to look at the child (its end does not show on the
        // pipe when something it started still holds the pipe open).
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        int timeout = static_cast<int>(std::min<long long>(wait.count() + 1, 10));
        if (readFd >= 0) {
            pollfd p{readFd, POLLIN, 0};
            if (poll(&p, 1, timeout) > 0 && !Drain(readFd, result.output)) {
                close(readFd);
                readFd = -1;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
    }
    if (readFd >= 0) close(readFd);
    return result;
}

}  // namespace diag
