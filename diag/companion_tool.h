// A companion program run at start-up: started with posix_spawn in a process group of its own,
// its standard output and error collected, and awaited for a bounded time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace diag {

// What became of one run. Exactly one of the outcomes holds.
struct CompanionRun {
    enum Outcome {
        kNotStarted,  // posix_spawn failed; spawnError holds its error number
        kExited,      // ended by itself; exitCode holds its code
        kSignalled,   // ended by a signal it did not ask for; signal holds it
        kTimedOut,    // still running at the limit: it and its group were killed and reaped
    };
    Outcome outcome = kNotStarted;
    int spawnError = 0;
    int exitCode = 0;
    int signal = 0;
    // Standard output and error together, cut at kMaxOutput bytes.
    std::string output;

    // The output split into lines, without line ends and without empty lines.
    std::vector<std::string> outputLines() const;
};

class CompanionTool {
  public:
    static constexpr std::size_t kMaxOutput = 64 * 1024;

    // `program` is the path to run; `args` follow it (argv[0] is the program path).
    // `environment` entries ("NAME=value") replace or add to the inherited environment.
    CompanionTool(std::string program, std::vector<std::string> args,
                  std::vector<std::string> environment = {});

    // Starts the program with standard input from /dev/null and waits at most `limit` for it to
    // end. A program still running then is killed (SIGKILL to its process group) and reaped,
    // so no run outlives this call.
    CompanionRun run(std::chrono::milliseconds limit) const;

  private:
    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::string> environment_;
};

}  // namespace diag
