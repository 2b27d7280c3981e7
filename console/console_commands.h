// ConsoleCommands: the operator's commands of the main window and of the packet recorder
// window, run on the main loop. Each answers a small JSON result for the page; every command is
// written to the log with its parameters and the caller's address.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "console/console_host.h"

class ClientProcess;
class ClientUser;
class OneWayPackRec;
class PackRecorderManager;

namespace console {

class ViewModel;

class ConsoleCommands {
  public:
    // Everything borrowed; exeDir (the gate's work folder) ends in "/": exports are written
    // into its folder "Export/" (made when needed), and only there.
    ConsoleCommands(IConsoleHost& host, ClientProcess& clients, PackRecorderManager& recorders,
                    ViewModel& view, std::string exeDir);
    ConsoleCommands(const ConsoleCommands&) = delete;
    ConsoleCommands& operator=(const ConsoleCommands&) = delete;

    // Runs command `name` with its parameters; caller is the client's address for the log.
    // The result is {"ok": bool, "notice": text?, ...}; an unknown name or bad parameters give
    // ok false with an "error" text. Main loop only.
    nlohmann::json run(const std::string& name, const nlohmann::json& params,
                       const std::string& caller);

    // Reads of the recorder window: the direction's state and its shown rows
    // [first, first + count). Main loop only.
    nlohmann::json recorderView(int recorder, int direction, int first, int count);
    // The shown records' export lines of a direction ("" when there is none).
    std::string recorderExport(int recorder, int direction);
    // The frequent connectors' export text for the threshold.
    std::string connectorsExport(int threshold);
    // Reads a file the export command wrote into Export/ (any thread). "" when read, else why
    // not.
    std::string readExport(const std::string& name, std::string* text) const;
    // Why the name is not one an export may have ("" when it may): a plain name (letters,
    // digits, '.', '_', '-'; no folder, not hidden) ending in kExportExtension.
    static std::string checkExportName(const std::string& name);
    static constexpr const char* kExportFolder = "Export/";
    static constexpr const char* kExportExtension = ".ini";
    // The list, in Export/, of the files this gate's exports wrote (one name a line).
    static constexpr const char* kExportList = ".written";

    // Session keys are "poolIndex:sessionId" as the rows give them; the session at that pool
    // index if it still carries that session id, else null.
    ClientUser* sessionForKey(const std::string& key);

  private:
    nlohmann::json kickSelected(const nlohmann::json& params);
    nlohmann::json kickAll();
    nlohmann::json recordPlayer(const nlohmann::json& params);
    nlohmann::json exportConnectors(const nlohmann::json& params);
    nlohmann::json recorderCommand(const std::string& name, const nlohmann::json& params);
    OneWayPackRec* direction(int recorder, int direction);
    nlohmann::json notice(const std::string& text, bool ok = true);
    // Writes text to Export/<name>: a new file, or one an earlier export wrote. "" when
    // written, else why not.
    std::string writeExport(const std::string& name, const std::string& text);

    IConsoleHost& host_;
    ClientProcess& clients_;
    PackRecorderManager& recorders_;
    ViewModel& view_;
    std::string exeDir_;
};

}  // namespace console
