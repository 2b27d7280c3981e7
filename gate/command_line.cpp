// Command-line parsing: the crash-handler check, autostart and the gate's own options.
#include "gate/command_line.h"

#include <strings.h>

#include <iterator>

namespace gate {
namespace {

// strcasecmp ignores the case of ASCII letters only, so "-checkeurekaactive" and "AUTOSTART"
// match, while ParseCommandLine compares the long options exactly.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

namespace {

// The command line, the environment and the files, described once: --help and the man page
// vevidor(8) (written at build time by "vevidor --man-page") are both made from these rows.
struct DocRow {
    // The left column: padded to 24 columns in --help, and set bold as the tag of a .TP paragraph
    // in the man page.
    const char* term;
    const char* text;
};

// Each table below is one section of both HelpText and ManPage, in the same order, so a row added
// here shows up in both.
constexpr DocRow kCommands[] = {
    {"(none)", "Open the gate and wait for a Start from the operator console or a launcher."},
    {"autostart CLASS NAME",
     "Start at once and report the life cycle to the launcher CLASS/NAME (\"systemd vevidor\" "
     "under the packaged unit). A start that cannot succeed ends the process with exit code 1."},
    {"--check-config",
     "Read both settings files, the packet filter file and the accept file as a start would, "
     "print every problem and every settings file not found, start nothing. Exit 0 when sound."},
    {"--version", "Print the version, the build id, the compiler and the libraries' versions."},
    {"--help, -h", "Print this text."},
    {"-CheckEurekaActive", "Exit 0 when the crash handler is installed (used by launchers)."},
};

constexpr DocRow kOptions[] = {
    {"--log-dir DIR", "Write the daily log files and crash reports into DIR (default ServerLog/)."},
    {"--no", "Answer start-up questions with Cancel instead of OK."},
};

constexpr DocRow kEnvironment[] = {
    {"VEVIDOR_RUNTIME_DIR",
     "Folder of the control socket, the instance lock and the console token (the unit sets "
     "/run/vevidor); else $XDG_RUNTIME_DIR/vevidor, else /tmp/vevidor-UID."},
    {"NOTIFY_SOCKET",
     "Set by systemd (Type=notify): READY=1 once the client listener is up and the route link "
     "is linked, STATUS= texts, STOPPING=1. A Stop from the console then ends the process "
     "(exit 0)."},
    {"WATCHDOG_USEC", "Set by systemd (WatchdogSec=): WATCHDOG=1 every half period while serving."},
};

constexpr DocRow kSignals[] = {
    {"SIGTERM, SIGINT", "Stop: STOPPING=1, the stop sequence, exit 0."},
    {"SIGHUP", "Reload the settings, accept and packet filter files; restart-only keys wait."},
    {"SIGUSR1",
     "Drain: the listener closes, the gate stops once the clients left or DrainTimeLimit passed."},
};

constexpr DocRow kFiles[] = {
    {"KestZadoVezivi.ini", "This gate's instance: route server address, instance sign."},
    {"Config/Config.ini", "Every other setting (ports, capacity, filters, console)."},
    {"BlackList.ini", "The accept file named by edt_AcceptFile (relative to the gate's folder)."},
    {"<gate folder>/*.so",
     "Modules, looked for beside the executable, then in /usr/lib/vevidor; the console page "
     "in <gate folder>/console/."},
};

// One usage form per row: UsageText and HelpText put the first after "usage: " and indent the
// others by seven blanks to line up under it.
constexpr const char* kSynopsis[] = {
    "vevidor [--log-dir DIR] [--no] [autostart CLASS NAME]",
    "vevidor --check-config",
    "vevidor --version | --help | -CheckEurekaActive",
};

constexpr const char* kDescription =
    "vevidor is the gate server of an online role-playing game: it accepts the game clients, "
    "relays their packets to the route server over one link, and serves an operator console "
    "over HTTP. Settings are read from the working directory (the service's is "
    "/var/lib/vevidor); relative paths in them are taken from the gate's folder.";

// `text` broken into lines of at most 100 columns, every line after the first indented by
// `indent` blanks.
std::string Wrapped(const std::string& text, std::size_t indent, std::size_t column) {
    std::string out;
    // The count starts at `column`, where the text begins on its first line: 24 after AddRows has
    // written the padded term, 0 for the description.
    std::size_t lineLength = column;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // A word moves to a new line when the length so far, its separating blank and the word
        // would pass 100. At length 95, a five-letter word gives 95 + 5 + 1 = 101, so it starts a
        // new line at the indent. The second test stops a line that holds only its indent from
        // being broken again, so a word wider than the line stays whole and overruns.
        if (lineLength + word.size() + 1 > 100 && lineLength > indent) {
            out += "\n" + std::string(indent, ' ');
            lineLength = indent;
        } else if (at != 0) {
            out += ' ';
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
        at = end + 1;
    }
    return out;
}

template <std::size_t N>
void AddRows(std::string& text, const char* heading, const DocRow (&rows)[N]) {
    text += "\n";
    text += heading;
    text += ":\n";
    for (const DocRow& row : rows) {
        std::string term = std::string("  ") + row.term;
        // Two blanks and the term are padded to 24 columns: "  --check-config" is 16 characters
        // and gets 8 blanks. A term of 24 or more characters is followed by a line break and 24
        // blanks instead, so its text still starts in column 24.
        if (term.size() < 24) {
            term.resize(24, ' ');
        } else {
            term += "\n" + std::string(24, ' ');
        }
        text += term + Wrapped(row.text, 24, 24) + "\n";
    }
}

// Roff with its special characters escaped ("-" as "\-", a leading "." or "'" guarded).
std::string Roff(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '-') {
            out += "\\-";
        } else if (*p == '\\') {
            // \e makes roff print a backslash instead of reading it as the start of an escape.
            out += "\\e";
        } else {
            out += *p;
        }
    }
    // Only the first character of the whole text is looked at. roff reads a line starting with "."
    // or "'" as a request, and the zero-width \& in front prevents that.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

template <std::size_t N>
void AddManRows(std::string& page, const char* heading, const DocRow (&rows)[N]) {
    page += std::string(".SH ") + heading + "\n";
    for (const DocRow& row : rows) {
        page += ".TP\n.B " + Roff(row.term) + "\n" + Roff(row.text) + "\n";
    }
}

}  // namespace

const char* UsageText() {
    // The text is built on the first call and kept in a function-local static, so the returned
    // pointer stays valid for the rest of the program.
    static const std::string text = [] {
        std::string t = "usage: ";
        for (std::size_t i = 0; i < std::size(kSynopsis); ++i) {
            t += (i == 0 ? "" : "       ") + std::string(kSynopsis[i]) + "\n";
        }
        return t + "(vevidor --help describes them)";
    }();
    return text.c_str();
}

std::string HelpText() {
    std::string text = "usage: ";
    for (std::size_t i = 0; i < std::size(kSynopsis); ++i) {
        text += (i == 0 ? "" : "       ") + std::string(kSynopsis[i]) + "\n";
    }
    text += "\n";
    // With indent 0 and start column 0, the description is reflowed into lines of up to 100
    // columns with no indentation.
    text += Wrapped(kDescription, 0, 0);
    text += "\n";
    AddRows(text, "Commands", kCommands);
    AddRows(text, "Options", kOptions);
    AddRows(text, "Environment", kEnvironment);
    AddRows(text, "Signals", kSignals);
    AddRows(text, "Files (in the working directory unless said)", kFiles);
    text += "\nEvery setting, its file, default and range: man 8 vevidor.";
    return text;
}

std::string ManPage(const std::vector<SettingDoc>& settings) {
    std::string page = ".TH VEVIDOR 8 \"\" \"vevidor\" \"System Administration\"\n";
    page += ".SH NAME\nvevidor \\- gate server of an online role\\-playing game\n";
    page += ".SH SYNOPSIS\n";
    // .br after each usage form forces a line break, so the forms do not run together into one
    // filled paragraph.
    for (const char* line : kSynopsis) page += ".B " + Roff(line) + "\n.br\n";
    page += ".SH DESCRIPTION\n" + Roff(kDescription) + "\n";
    AddManRows(page, "COMMANDS", kCommands);
    AddManRows(page, "OPTIONS", kOptions);
    AddManRows(page, "ENVIRONMENT", kEnvironment);
    AddManRows(page, "SIGNALS", kSignals);
    AddManRows(page, "FILES", kFiles);
    page += ".SH SETTINGS\n";
    for (const SettingDoc& s : settings) {
        page += ".TP\n.B " + Roff(s.key.c_str()) + "\n" + Roff(s.text.c_str()) + "\n";
    }
    page += ".SH SEE ALSO\n/usr/share/doc/vevidor/DEPLOY.md\n";
    return page;
}

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string& error) {
    // The crash-handler check counts only as the sole argument, in any case. Next to anything else
    // it falls through to the positional words and ends in an error.
    if (args.size() == 1 && EqualsIgnoringCase(args[0], "-CheckEurekaActive")) {
        out.checkCrashHandler = true;
        return true;
    }
    std::vector<std::string> positional;
    // Options and positional words may be mixed in any order, and a repeated --log-dir overwrites
    // the earlier one. Fields that no argument sets keep whatever the caller's `out` held.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--log-dir") {
            // An empty value is refused, which is what lets back() below read a character.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = a + " needs a value";
                return false;
            }
            // ++i consumes the value so it is never read as an option; "--log-dir -x" gives "-x/".
            out.logDir = args[++i];
            // A slash is appended so that file names can follow directly: "logs" becomes "logs/",
            // while "logs/" stays as it is.
            if (out.logDir.back() != '/') out.logDir += '/';
        } else if (a == "--check-config") {
            out.checkConfig = true;
        } else if (a == "--no") {
            out.assumeYes = false;
        } else if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a == "--man-page") {
            out.manPage = true;
        } else if (a.size() > 1 && a[0] == '-' && !EqualsIgnoringCase(a, "-CheckEurekaActive")) {
            error = "unknown option " + a;
            return false;
        } else {
            positional.push_back(a);
        }
    }
    if (out.checkConfig && !positional.empty()) {
        error = "--check-config takes no other arguments";
        return false;
    }
    if (positional.empty()) return true;
    // Exactly three words are accepted, the first being "autostart" in any case: "autostart
    // systemd vevidor" gives class "systemd" and name "vevidor". Other counts reach the error,
    // which names only the first word.
    if (positional.size() == 3 && EqualsIgnoringCase(positional[0], "autostart")) {
        out.autostart = true;
        out.launcherClass = positional[1];
        out.launcherName = positional[2];
        return true;
    }
    error = "unexpected argument " + positional[0];
    return false;
}

}  // namespace gate
