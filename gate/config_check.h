// ConfigCheck: reads the gate's configuration the way a start would (both settings files, the
// packet filter file and the accept file) and lists every problem, without starting anything
// and without writing to the log. Used by "vevidor --check-config" and by the entry, which
// refuses to start when a settings file cannot be read.
#pragma once

#include <string>
#include <vector>

class SettingsObject;

namespace gate {

class ConfigCheck {
  public:
    // exeFolder: where the packet filter files (unless settings::Id::kPackFilterFolder says
    // otherwise) and the accept file are found, with a trailing "/".
    explicit ConfigCheck(std::string exeFolder);

    // The settings files that exist but cannot be read, one text each:
    // "Config\Config.ini: line 3: not a key=value line, a [section] or a comment".
    static std::vector<std::string> UnreadableSettingsFiles();

    // Every problem found, one line each, prefixed with the file it is in; empty when the
    // configuration is sound.
    std::vector<std::string> run();
    // After run(): the settings files that were not found (the gate runs on their defaults),
    // one text each naming the folder looked in. Not problems.
    const std::vector<std::string>& notes() const { return notes_; }
    // What run() found that does not stop a start but the operator should know, one line
    // each (a console served over plain HTTP beyond loopback).
    const std::vector<std::string>& warnings() const { return warnings_; }

  private:
    void checkSettingsFiles();
    void checkCapacity();
    void checkPacketFilter();
    void checkAcceptFile();
    void checkConsole();

    std::string exeFolder_;
    // The check's own settings objects (they live as long as the process, as all do).
    SettingsObject* local_ = nullptr;
    SettingsObject* main_ = nullptr;
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;
    std::vector<std::string> warnings_;
};

}  // namespace gate
