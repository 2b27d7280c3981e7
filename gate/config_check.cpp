// The configuration check: settings values against their ranges, the capacity bound, and the
// packet filter and accept files read as the gate would read them.
#include "gate/config_check.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "client/client_files.h"
#include "client/packet_filter.h"
#include "console/console_server.h"
#include "diag/paths.h"
#include "diag/settings_read.h"
#include "gate/gate_settings.h"

namespace gate {
namespace {

// A whole number the way the settings module reads one (decimal or 0x hexadecimal, optional
// sign, blanks around), or false.
bool ParseWhole(const std::string& text, int& value) {
    // Blanks are trimmed first, so " 42 " reads as 42 and a text of blanks only is not a number.
    const std::string trimmed = client::TrimText(text);
    if (trimmed.empty()) return false;
    const char* p = trimmed.c_str();
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoull would itself skip blanks and take a sign, even negating for '-'. So a second sign
    // or a blank here is refused: "--5", "- 5" and "0x" with no digits all give false.
    if (*p == '\0' || *p == '+' || *p == '-' || *p == ' ') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(p, &end, base);
    // ERANGE means the digits exceed unsigned long long, and any trailing text, as in "12abc" or
    // "1.5", fails the whole read.
    if (errno == ERANGE || *end != '\0') return false;
    // The negative side allows one more: 2147483648 is the magnitude of INT_MIN, while +2147483648
    // is refused.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(INT_MAX) + 1 : INT_MAX;
    if (magnitude > limit) return false;
    // The value is negated as long long, so a magnitude of 2147483648 becomes INT_MIN without
    // overflowing int.
    value = negative ? static_cast<int>(-static_cast<long long>(magnitude))
                     : static_cast<int>(magnitude);
    return true;
}

bool IsYesNo(const std::string& text) {
    // Words are compared without case after trimming, so "Yes" and " ON " pass while "2" or "yes
    // please" do not. Only the spelling is checked, not which value it means.
    static constexpr const char* kWords[] = {"1", "true",  "yes", "on",  "t", "y",
                                             "0", "false", "no",  "off", "f", "n"};
    const std::string word = client::TrimText(text);
    for (const char* w : kWords) {
        if (strcasecmp(word.c_str(), w) == 0) return true;
    }
    return false;
}

// "3 lines: 2, 7, 9" (the first five, "..." when there are more).
std::string LineList(const std::vector<int>& lines) {
    std::string text = std::to_string(lines.size()) + (lines.size() == 1 ? " line: " : " lines: ");
    for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(lines[i]);
    }
    if (lines.size() > 5) text += ", ...";
    return text;
}

// The values of the file's rows: yes/no texts, whole numbers and their ranges.
void CheckValues(SettingsObject& object, settings::File file, std::vector<std::string>& problems) {
    const std::string name = settings::InfoOf(file).name;
    for (const settings::Row& s : settings::kRows) {
        // Only this file's rows are checked. The raw text is read with an empty fallback and
        // judged by the row's kind; rows of kinds other than yes/no or whole number are skipped.
        if (s.file != file) continue;
        const std::string text = object.getString(s.key, "");
        if (s.kind == settings::Kind::kYesNo) {
            if (!IsYesNo(text)) {
                problems.push_back(name + ": \"" + s.key + "\" = \"" + text +
                                   "\" is not yes or no; the default is used");
            }
            continue;
        }
        if (s.kind != settings::Kind::kInteger) continue;
        int value = 0;
        if (!ParseWhole(text, value)) {
            problems.push_back(name + ": \"" + s.key + "\" = \"" + text +
                               "\" is not a whole number; the default " + std::to_string(s.number) +
                               " is used");
            continue;
        }
        // A number that parses is still tested against the row's bounds, both inclusive.
        if (value < s.low || value > s.high) {
            problems.push_back(name + ": \"" + s.key + "\" = " + std::to_string(value) +
                               " is outside " + std::to_string(s.low) + ".." +
                               std::to_string(s.high));
        }
    }
}

}  // namespace

// The gate's folder stands in for an empty packet filter folder and is the base of the accept
// file's path.
ConfigCheck::ConfigCheck(std::string exeFolder) : exeFolder_(std::move(exeFolder)) {}

std::vector<std::string> ConfigCheck::UnreadableSettingsFiles() {
    // Opens the local file, then the main one, and reports each refused open with the settings
    // module's reason. No values are declared or checked here.
    std::vector<std::string> problems;
    for (settings::File file : {settings::File::kLocal, settings::File::kMain}) {
        const settings::FileInfo& info = settings::InfoOf(file);
        SettingsObject& object = CreateSettings();
        if (!object.open(info.name, info.section)) {
            problems.push_back(std::string(info.name) + ": " + object.lastError());
        }
    }
    return problems;
}

std::vector<std::string> ConfigCheck::run() {
    problems_.clear();
    warnings_.clear();
    // This call must come first: it sets local_ and main_, which every later check dereferences.
    checkSettingsFiles();
    checkCapacity();
    checkPacketFilter();
    checkAcceptFile();
    checkConsole();
    // Only problems are returned; console warnings stay in warnings_ and missing files in notes_.
    return problems_;
}

void ConfigCheck::checkConsole() {
    // Console port 0 leaves the console off, so there is nothing to check.
    if (settings::GetInt(*main_, settings::Id::kConsolePort) == 0) return;
    std::string bind = Trim(settings::GetString(*main_, settings::Id::kConsoleBind));
    if (console::IsLoopbackAddress(bind)) return;
    // A non-loopback bind without ConsoleAllowRemote is a problem. With it, only a warning is
    // kept, which run() does not return.
    if (!settings::GetBool(*main_, settings::Id::kConsoleAllowRemote)) {
        problems_.push_back(std::string(kMainSettingsFile) + ": \"ConsoleBind\" = \"" + bind +
                            "\" is not a loopback address: the console does not start unless "
                            "\"ConsoleAllowRemote\" = 1");
        return;
    }
    warnings_.push_back(std::string(kMainSettingsFile) + ": " +
                        console::RemoteConsoleWarning(bind));
}

namespace {

// A settings object opened and declared like the gate's own, its values checked.
SettingsObject& OpenForCheck(settings::File file, std::vector<std::string>& problems) {
    const settings::FileInfo& info = settings::InfoOf(file);
    SettingsObject& object = CreateSettings();
    // A refused file is reported, but the object is still declared and checked, so the later
    // checks read the declared defaults.
    if (!object.open(info.name, info.section)) {
        problems.push_back(std::string(info.name) + ": " + object.lastError() +
                           " (the gate refuses to start)");
    }
    settings::DeclareSettings(object, file);
    CheckValues(object, file, problems);
    return object;
}

}  // namespace

void ConfigCheck::checkSettingsFiles() {
    notes_.clear();
    char cwd[PATH_MAX];
    const std::string folder = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    for (settings::File file : {settings::File::kLocal, settings::File::kMain}) {
        const settings::FileInfo& info = settings::InfoOf(file);
        // A missing file is only a note, not a problem, because its settings take their defaults.
        if (access(diag::NormalizePath(info.name).c_str(), F_OK) != 0) {
            notes_.push_back(std::string(info.name) + ": not found in " + folder +
                             "; its settings take their defaults");
        }
    }
    local_ = &OpenForCheck(settings::File::kLocal, problems_);
    main_ = &OpenForCheck(settings::File::kMain, problems_);
}

void ConfigCheck::checkCapacity() {
    int wanted = 0;
    using settings::Id;
    if (!ParseWhole(settings::GetRawText(*main_, Id::kCapacity), wanted)) return;  // said already
    const CapacityBound bound = BoundCapacityForThisHost(wanted);
    // bounded is set when this host cannot give the wanted number; the message adds the number it
    // can give and why.
    if (bound.bounded) {
        problems_.push_back(std::string(kMainSettingsFile) + ": \"" +
                            settings::RowOf(Id::kCapacity).key + "\" = " + std::to_string(wanted) +
                            " is more than this host allows: " + std::to_string(bound.capacity) +
                            " connections (bound: " + bound.reason + ")");
    }
}

void ConfigCheck::checkPacketFilter() {
    using settings::Id;
    // With the packet filter off, its file is never read, so there is nothing to check.
    if (!settings::GetBool(*main_, Id::kPackFilterOn)) return;
    std::string folder = client::SettingsPath(settings::GetString(*main_, Id::kPackFilterFolder));
    if (folder.empty()) folder = exeFolder_;
    const int kind = settings::GetInt(*main_, Id::kPackFilterKind);
    // Kind picks the file name, 0 for the PC file and 1 for the Mobile one. Any other value leaves
    // the filter off with no file to check.
    if (kind != 0 && kind != 1) {
        problems_.push_back(std::string(kMainSettingsFile) + ": \"" +
                            settings::RowOf(Id::kPackFilterKind).key +
                            "\" = " + std::to_string(kind) +
                            " is neither 0 (PC) nor 1 (Mobile): the packet filter would be off");
        return;
    }
    const std::string path = client::JoinPath(
        folder, kind == 0 ? "PCPacketFilterConfig.txt" : "MobilePacketFilterConfig.txt");
    const PacketFilterFileReport report = CPacketFilter::Check(path);
    const std::string off = ": the packet filter would be off";
    // Every outcome other than a clean kOk is reported as turning the filter off. The filter loads
    // only a file with no bad line, so even one bad record disables it.
    switch (report.status) {
        case PacketFilterFileReport::Status::kMissing:
            problems_.push_back(path + ": no such file" + off);
            break;
        case PacketFilterFileReport::Status::kReadError:
            problems_.push_back(path + ": " + report.error + off);
            break;
        case PacketFilterFileReport::Status::kTooShort:
            problems_.push_back(path + ": " + std::to_string(report.lineCount) +
                                " line(s), a header and at least one record are needed" + off);
            break;
        case PacketFilterFileReport::Status::kOk:
            if (report.badLineCount != 0) {
                problems_.push_back(path + ": " + report.badLinesText() +
                                    " (the header is line 0)" + off);
            }
            break;
    }
}

void ConfigCheck::checkAcceptFile() {
    using settings::Id;
    const int mode = settings::GetInt(*main_, Id::kAcceptMode);
    // Only modes 1 and 2 use the accept file; any other mode skips this check.
    if (mode != 1 && mode != 2) return;
    const std::string name = client::TrimText(settings::GetString(*main_, Id::kAcceptFile));
    if (name.empty()) {
        problems_.push_back(std::string(kMainSettingsFile) + ": \"" +
                            settings::RowOf(Id::kAcceptFile).key + "\" is empty while \"" +
                            settings::RowOf(Id::kAcceptMode).key + "\" is " + std::to_string(mode));
        return;
    }
    // The name is resolved against the gate's folder, not the working directory.
    const std::string path = client::JoinPath(exeFolder_, client::SettingsPath(name));
    std::vector<std::string> lines;
    std::string error;
    switch (client::ReadTextLines(path, &lines, &error)) {
        case client::ReadLinesResult::kMissing:
            problems_.push_back(path + ": no such file (accept mode " + std::to_string(mode) + ")");
            return;
        case client::ReadLinesResult::kReadError:
            problems_.push_back(path + ": " + error);
            return;
        case client::ReadLinesResult::kOk:
            break;
    }
    // A line matches only when it is an address exactly (no blanks, no comments).
    std::vector<int> bad;
    // inet_pton with AF_INET accepts only a dotted IPv4 address with nothing around it, so a line
    // with a blank, a comment or a host name is listed. Numbers count from 1.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        in_addr address{};
        if (inet_pton(AF_INET, lines[i].c_str(), &address) != 1) {
            bad.push_back(static_cast<int>(i) + 1);
        }
    }
    if (!bad.empty()) {
        problems_.push_back(path + ": " + LineList(bad) +
                            " (from 1) that are not an IPv4 address and match no client");
    }
}

}  // namespace gate
