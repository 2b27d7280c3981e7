// The console's commands: kicks, recording switches, version number, export, Start, Stop,
// Save, and the packet recorder window's controls.
#include "console/console_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "client/client_process.h"
#include "client/connect_static.h"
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
    if (auto name = params.find("file"); name != params.end() && name->is_string()) {
        file = name->get<std::string>();
    }
    if (!PlainFileName(file)) {
        return Error(
            "file: a plain file name (letters, digits, '.', '_', '-'); it is written "
            "beside the gate");
    }
    std::string path = exeDir_ + file;
    bool saved = ExportConnectStatic(clients_.GetConnectStatic(), threshold, path,
                                     [this](const std::string& caption, const std::string& text) {
                                         view_.addNotice(caption, text);
                                     });
    if (!saved) return {{"ok", false}, {"error", "the export was not written (see the notice)"}};
    return {{"ok", true}, {"file", path}};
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
    for (int i = first; i < std::min(first + count, shown); ++i) {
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
