// The gate's command line.
#pragma once

#include <string>
#include <vector>

namespace gate {

struct CommandLine {
    bool checkCrashHandler = false;  // "-CheckEurekaActive" alone
    bool autostart = false;          // "autostart CLS WND"
    std::string launcherClass;
    std::string launcherName;
    std::string logDir = "ServerLog/";  // --log-dir DIR
    bool assumeYes = true;              // --no: answer start-up questions with Cancel
    bool help = false;
    bool checkConfig = false;  // --check-config: check the configuration, start nothing
    bool version = false;      // --version
    bool manPage = false;      // --man-page: the roff text of vevidor(8) (used by the build)
};

// Parses the arguments (without the program name). False with `error` set on unknown or
// malformed arguments.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error);

// The synopsis, said with a command-line error.
const char* UsageText();
// The --help text: commands, options, environment, signals and where the settings live.
std::string HelpText();

// One setting as the man page lists it: its key and a line on file, default and meaning.
struct SettingDoc {
    std::string key;
    std::string text;
};
// The man page vevidor(8) in roff, from the same rows as HelpText(), with the settings.
std::string ManPage(const std::vector<SettingDoc>& settings);

}  // namespace gate
