// SettingsApplier: puts the settings of "Config/Config.ini" into force — the network service's
// limits, the send grouping, the client-pack limits, the accept filter and the packet filter —
// and saves both settings files. The main window's apply handlers (and a reload) call it on the
// main loop.
#pragma once

#include <functional>
#include <string>

#include "base/settings_table.h"

class ClientProcess;
class GameServerProcess;
class SettingsObject;

namespace gate {

class SettingsApplier {
  public:
    // Told the message boxes the operator should see (the accept filter's notices).
    using Notice = std::function<void(const std::string& caption, const std::string& text)>;

    // Everything given must outlive the applier.
    SettingsApplier(SettingsObject& localSettings, SettingsObject& mainSettings,
                    ClientProcess& clients, Notice notice);
    SettingsApplier(const SettingsApplier&) = delete;
    SettingsApplier& operator=(const SettingsApplier&) = delete;

    // Time-out, largest send, send-queue limits, refusal thresholds and the attack value.
    void ApplyNetService();
    // The send grouping (kMinSendInterval, kMaxPackToSend) to the client process, the receive
    // buffer (kRouteRecvBuffer) to the route link.
    void ApplySendGrouping(GameServerProcess& route);
    // The longest client packet and the pile (kMaxClientPackLen, kMaxClientPackPile).
    void ApplyClientPackLimits();
    // The accept mode and its list file.
    void ApplyAcceptFilter();
    // The packet filter switch and its file.
    void ApplyPackFilter();
    // Writes both settings files; a file that cannot be written is a warning. A restart-only
    // key whose file holds another value than the running one keeps the file's value (logged
    // as pending a restart); the running value stays in memory.
    void Save();

  private:
    void saveFile(SettingsObject& running, settings::File file, SettingsObject*& onDisk);

    SettingsObject& localSettings_;
    SettingsObject& mainSettings_;
    ClientProcess& clients_;
    Notice notice_;
    // Read-only views of the files as they are on disk, made on the first Save.
    SettingsObject* mainOnDisk_ = nullptr;
    SettingsObject* localOnDisk_ = nullptr;
};

}  // namespace gate
