// The console's commands: kicks, recording switches, version number, export, Start, Stop,
// Save, and the packet recorder window's controls.
#include "console/console_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "client/client_process.h"
#include "client/connect_static.h"
#include "console/row_range.h"
#include "console/view_model.h"
#include "diag/log.h"
#include "diag/recorder/pack_recorder.h"

namespace console {
namespace {

using nlohmann::json;

json Error(const std::string& text) {
    return {{"ok", false}, {"error", text}};
}

int IntParam(const json& params, const char* key, int fallback) {
    auto it = params.find(key);
    if (it == params.end()) return fallback;
    if (it->is_number_integer()) return it->get<int>();
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        int value = fallback;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return value;
    }
    return fallback;
}

bool BoolParam(const json& params, const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->is_boolean() && it->get<bool>();
}

// A plain file name: no folder, not hidden, a short set of characters.
bool PlainFileName(const std::string& name) {
    if (name.empty() || name.size() > 100 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

ConsoleCommands::ConsoleCommands(IConsoleHost& host, ClientProcess& clients,
                                 PackRecorderManager& recorders, ViewModel& view,
                                 std::string exeDir)
    : host_(host),
      clients_(clients),
      recorders_(recorders),
      view_(view),
      exeDir_(std::move(exeDir)) {}

json ConsoleCommands::notice(const std::string& text, bool ok) {
    view_.addNotice("VevIdor", text);
    return {{"ok", ok}, {"notice", text}};
}

json ConsoleCommands::run(const std::string& name, const json& params, const std::string& caller) {
    diag::GetLog().logInfo("Console command %s %s from %s", name.c_str(), params.dump().c_str(),
                           caller.c_str());
    if (name == "kick") return kickSelected(params);
    if (name == "kickAll") return kickAll();
    if (name == "recordPlayer") return recordPlayer(params);
    if (name == "recordPack") {
        clients_.SetRecordRawPack(BoolParam(params, "on"));
        return {{"ok", true}};
    }
    if (name == "logDecryptedPack") {
        clients_.SetLogDecodedPack(BoolParam(params, "on"));
        return {{"ok", true}};
    }
    if (name == "appVerNo") {
        auto text = params.find("text");
        host_.applyAppVersion(text != params.end() && text->is_string() ? text->get<std::string>()
                                                                        : std::string());
        return {{"ok", true}, {"verNo", host_.windowState().verNoText}};
    }
    if (name == "export") return exportConnectors(params);
    if (name == "start") {
        if (!host_.start()) {
            return Error(
                "Start is not available now (connecting, running, or stopped: a "
                "stopped gate is closed, not started again)");
        }
        return {{"ok", true}};
    }
    if (name == "stop") {
        if (!host_.stop()) return Error("Stop is not available now (the gate is not running)");
        return {{"ok", true}};
    }
    if (name == "save") {
        host_.save();
        return {{"ok", true}};
    }
    if (name.rfind("recorder.", 0) == 0) return recorderCommand(name.substr(9), params);
    return Error("unknown command " + name);
}

ClientUser* ConsoleCommands::sessionForKey(const std::string& key) {
    std::size_t colon = key.find(':');
    if (colon == std::string::npos) return nullptr;
    int index = 0;
    std::uint32_t sessionId = 0;
    auto [e1, c1] = std::from_chars(key.data(), key.data() + colon, index);
    auto [e2, c2] = std::from_chars(key.data() + colon + 1, key.data() + key.size(), sessionId);
    if (c1 != std::errc() || c2 != std::errc() || e1 != key.data() + colon ||
        e2 != key.data() + key.size()) {
        return nullptr;
    }
    ClientUser* session = clients_.GetClientByIndex(index);
    if (session == nullptr || session->GetSessionID() != sessionId) return nullptr;
    return session;
}

json ConsoleCommands::kickSelected(const json& params) {
    auto keys = params.find("keys");
    if (keys == params.end() || !keys->is_array()) return Error("keys: a list of rows");
    int kicked = 0;
    for (const json& key : *keys) {
        if (!key.is_string()) continue;
        // Only a session that still holds the row's connection: the row may be a second old.
        ClientUser* session = sessionForKey(key.get<std::string>());
        if (session == nullptr || session->GetState() == 0) continue;
        session->Close(CloseReason::kKickedByConsole);
        ++kicked;
    }
    return {{"ok", true}, {"kicked", kicked}};
}

json ConsoleCommands::kickAll() {
    int kicked = 0;
    int poolSize = clients_.GetPoolSize();
    for (int i = 0; i < poolSize; ++i) {
        ClientUser* session = clients_.GetClientByIndex(i);
        if (session == nullptr || session->GetSessionID() == 0) continue;
        session->Close(CloseReason::kConsoleKickAll);
        ++kicked;
    }
    return {{"ok", true}, {"kicked", kicked}};
}

json ConsoleCommands::recordPlayer(const json& params) {
    auto key = params.find("key");
    if (key == params.end() || !key->is_string()) return Error("key: the row of the player");
    ClientUser* chosen = sessionForKey(key->get<std::string>());
    if (chosen == nullptr) return Error("that player is no longer online");
    int poolSize = clients_.GetPoolSize();
    for (int i = 0; i < poolSize; ++i) {
        if (ClientUser* session = clients_.GetClientByIndex(i)) session->SetRecordFlag(false);
    }
    chosen->SetRecordFlag(true);
    return {{"ok", true}};
}

json ConsoleCommands::exportConnectors(const json& params) {
    int threshold = IntParam(params, "threshold", -1);
    if (threshold < 0) return Error("threshold: a whole number, 0 or more");
    std::string file = "BlackList.ini";
    if (auto name = params.find("file"); name != params.end()) {
        if (!name->is_string()) return Error("file: a file name");
        file = name->get<std::string>();
    }
    if (std::string why = checkExportName(file); !why.empty()) return Error("file: " + why);
    std::string text = ConnectStaticExportText(clients_.GetConnectStatic(), threshold);
    if (std::string why = writeExport(file, text); !why.empty()) {
        std::string message =
            "Save File " + std::string(kExportFolder) + file + " Exception:" + why;
        view_.addNotice("VevIdor", message);
        return Error(message);
    }
    return {{"ok", true},
            {"file", std::string(kExportFolder) + file},
            {"download", "/api/exports/" + file}};
}

std::string ConsoleCommands::checkExportName(const std::string& name) {
    std::string extension = kExportExtension;
    if (!PlainFileName(name)) {
        return "a plain file name (letters, digits, '.', '_', '-'; not starting with '.')";
    }
    if (name.find("..") != std::string::npos) return "a plain file name (no \"..\")";
    if (name.size() <= extension.size() || !name.ends_with(extension)) {
        return "the name must end in " + extension;
    }
    return "";
}

namespace {

bool Listed(const std::string& listPath, const std::string& name) {
    std::ifstream list(listPath);
    std::string line;
    while (std::getline(list, line)) {
        if (line == name) return true;
    }
    return false;
}

}  // namespace

std::string ConsoleCommands::writeExport(const std::string& name, const std::string& text) {
    std::string folder = exeDir_ + kExportFolder;
    if (::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return std::strerror(errno);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return folder + " is not a folder";
    }
    std::string path = folder + name;
    std::string listPath = folder + kExportList;
    bool exists = ::lstat(path.c_str(), &info) == 0;
    if (exists && (!S_ISREG(info.st_mode) || !Listed(listPath, name))) {
        return "the file exists and was not written by an export of this gate";
    }
    // Written beside it first, then put in place: a reader never sees half a file, and a
    // link planted under the name is replaced, never followed.
    std::string temporary = folder + "." + name + ".tmp";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return std::strerror(errno);
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return saved != 0 ? std::strerror(saved) : "write failed";
    }
    // A new name must still be free: link() refuses to replace a file made in the meantime.
    int placed = exists ? ::rename(temporary.c_str(), path.c_str())
                        : ::link(temporary.c_str(), path.c_str());
    saved = errno;
    if (!exists) ::unlink(temporary.c_str());
    if (placed != 0) {
        if (exists) ::unlink(temporary.c_str());
        return saved == EEXIST ? "the file exists and was not written by an export of this gate"
                               : std::strerror(saved);
    }
    if (!exists) std::ofstream(listPath, std::ios::app) << name << '\n';
    return "";
}

std::string ConsoleCommands::readExport(const std::string& name, std::string* text) const {
    if (std::string why = checkExportName(name); !why.empty()) return "no such export";
    std::string folder = exeDir_ + kExportFolder;
    if (!Listed(folder + kExportList, name)) return "no such export";
    int fd = ::open((folder + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "no such export";
    char buffer[16384];
    ssize_t n = 0;
    text->clear();
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string("read failed: ") + std::strerror(errno) : "";
}

std::string ConsoleCommands::connectorsExport(int threshold) {
    return ConnectStaticExportText(clients_.GetConnectStatic(), threshold);
}

OneWayPackRec* ConsoleCommands::direction(int recorder, int direction) {
    PackRecorder* chosen = recorders_.recorderAt(recorder);
    if (chosen == nullptr || recorder < 0 || recorder >= recorders_.recorderCount()) {
        return nullptr;
    }
    return direction == 0 ? &chosen->recv() : &chosen->send();
}

json ConsoleCommands::recorderCommand(const std::string& name, const json& params) {
    if (name == "enableAll") {
        recorders_.enableAll(BoolParam(params, "on"));
        return {{"ok", true}};
    }
    OneWayPackRec* current =
        direction(IntParam(params, "recorder", -1), IntParam(params, "direction", 0) == 1 ? 1 : 0);
    if (current == nullptr) return Error("no such recorder");
    if (name == "enable") {
        current->setEnabled(BoolParam(params, "on"));
    } else if (name == "filter") {
        bool filter = BoolParam(params, "filter");
        bool converse = filter && BoolParam(params, "converse");
        current->setFilterMode(!filter ? kFilterNone : converse ? kFilterShowOnly : kFilterHide);
    } else if (name == "addWatch") {
        auto text = params.find("text");
        if (text == params.end() || !text->is_string() || text->get<std::string>().empty()) {
            return Error("text: the hex text to watch for");
        }
        current->addWatch(text->get<std::string>());
    } else if (name == "deleteWatch") {
        current->deleteWatch(IntParam(params, "index", -1));
    } else if (name == "clearWatches") {
        current->clearWatches();
    } else if (name == "clear") {
        current->clear();
    } else {
        return Error("unknown recorder command " + name);
    }
    return {{"ok", true}};
}

json ConsoleCommands::recorderView(int recorder, int dir, int first, int count) {
    OneWayPackRec* current = direction(recorder, dir);
    if (current == nullptr) return {{"present", false}};
    json view;
    view["present"] = true;
    view["name"] = current->name();
    view["enabled"] = current->enabled();
    view["mode"] = current->filterMode();
    view["counter"] = current->counter();
    json watches = json::array();
    for (int i = 0; i < current->watchCount(); ++i) watches.push_back(current->watchAt(i));
    view["watches"] = watches;
    int shown = current->rebuildView();
    view["total"] = shown;
    json rows = json::array();
    first = std::max(first, 0);
    count = std::clamp(count, 0, ViewModel::kMaxRowsPerRead);
    for (int i = first; i < RowEnd(first, count, shown); ++i) {
        auto record = current->shownAt(i);
        if (!record) break;
        char sessionId[16];
        std::snprintf(sessionId, sizeof sessionId, "0x%x", record->SessionID);
        rows.push_back({std::to_string(record->Serial), sessionId,
                        std::to_string(record->PackOrder), record->TimeText,
                        std::to_string(record->Data.size()), record->HexText});
    }
    view["rows"] = rows;
    return view;
}

std::string ConsoleCommands::recorderExport(int recorder, int dir) {
    OneWayPackRec* current = direction(recorder, dir);
    if (current == nullptr) return {};
    current->rebuildView();
    return current->exportShown();
}

}  // namespace console
