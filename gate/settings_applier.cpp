// SettingsApplier: the apply handlers' work, from the settings objects to the running objects.
#include "gate/settings_applier.h"

#include <string>
#include <utility>
#include <vector>

#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/packet_filter.h"
#include "diag/log.h"
#include "diag/paths.h"
#include "diag/settings_read.h"
#include "gate/gate_settings.h"
#include "modules/net_service.h"
#include "modules/settings_object.h"
#include "route/game_server_process.h"

namespace gate {

SettingsApplier::SettingsApplier(SettingsObject& localSettings, SettingsObject& mainSettings,
                                 ClientProcess& clients, Notice notice)
    : localSettings_(localSettings),
      mainSettings_(mainSettings),
      clients_(clients),
      notice_(std::move(notice)) {}

void SettingsApplier::ApplyNetService() {
    INetService* service = clients_.GetService();
    // Negative settings are clamped to 0 before widening, so -5 cannot wrap to a huge unsigned
    // parameter.
    auto value = [this](settings::Id id) {
        const int v = settings::GetInt(mainSettings_, id);
        return static_cast<std::uint64_t>(v < 0 ? 0 : v);
    };
    using settings::Id;
    // The setting is in seconds and both the service and the client process take milliseconds, so
    // 30 becomes 30000.
    service->SetParam(netsvc::kParamTimeoutMs, value(Id::kClientTimeout) * 1000);
    clients_.SetClientTimeoutMs(static_cast<std::uint32_t>(value(Id::kClientTimeout) * 1000));
    std::uint64_t maxPack = value(Id::kMaxSendKB);
    // 0 selects the 512 KB default: 0 gives 524288 bytes and 64 gives 65536.
    service->SetParam(netsvc::kParamMaxSendLength, (maxPack == 0 ? 512 : maxPack) * 1024);
    service->SetParam(netsvc::kParamMaxQueuedSends, value(Id::kMaxQueuedSends));
    service->SetParam(netsvc::kParamRefuseBySendQueue, value(Id::kRefuseBySendQueue));
    service->SetParam(netsvc::kParamRefuseByRecvQueue, value(Id::kRefuseByRecvQueue));
    service->SetParam(netsvc::kParamAttackValue, value(Id::kAttackValue));
    // Megabytes become bytes by a shift of 20, so 256 becomes 268435456.
    service->SetParam(netsvc::kParamMaxTotalQueuedBytes, value(Id::kMaxSendQueueTotalMB) << 20);
    // Clients relayed by a trusted balancer are judged by the gate, with the same limit.
    clients_.GetAttackGuard().SetLimit(static_cast<std::uint32_t>(value(Id::kAttackValue)));
    clients_.SetMaxConnPerAddress(static_cast<std::uint32_t>(value(Id::kMaxConnPerIP)));
    clients_.SetHandshakeTimeoutMs(static_cast<std::uint32_t>(value(Id::kHandshakeTimeout) * 1000));
    service->SetParam(netsvc::kParamIoThreads, value(Id::kNetIoThreads));
}

// These three pass the raw integers on, without the clamp to 0 that ApplyNetService uses.
void SettingsApplier::ApplySendGrouping(GameServerProcess& route) {
    using settings::Id;
    clients_.SetMinSendInterval(
        static_cast<std::uint32_t>(settings::GetInt(mainSettings_, Id::kMinSendInterval)));
    clients_.SetMaxPackToSend(settings::GetInt(mainSettings_, Id::kMaxPackToSend));
    route.SetRecvBufferLen(settings::GetInt(mainSettings_, Id::kRouteRecvBuffer));
}

void SettingsApplier::ApplyClientPackLimits() {
    clients_.SetMaxClientPackLen(settings::GetInt(mainSettings_, settings::Id::kMaxClientPackLen));
    clients_.SetMaxClientPackPile(
        settings::GetInt(mainSettings_, settings::Id::kMaxClientPackPile));
}

void SettingsApplier::ApplyAcceptFilter() {
    ApplyAcceptFilterSettings(clients_.GetAcceptFilter(), mainSettings_, diag::ExecutableDir(),
                              [this](const std::string& caption, const std::string& text) {
                                  if (notice_) notice_(caption, text);
                              });
}

void SettingsApplier::ApplyPackFilter() {
    ApplyPackFilterSettings(clients_.GetPacketFilter(), mainSettings_, diag::ExecutableDir());
}

void SettingsApplier::Save() {
    // Main is saved before local. A failure writing one is only logged and does not stop the
    // other.
    saveFile(mainSettings_, settings::File::kMain, mainOnDisk_);
    saveFile(localSettings_, settings::File::kLocal, localOnDisk_);
}

void SettingsApplier::saveFile(SettingsObject& running, settings::File file,
                               SettingsObject*& onDisk) {
    // A restart-only key runs on the value read at start, but the file may already hold the
    // operator's newer one (edited, then a reload said "needs a restart"): that one is written.
    static constexpr const char* kAbsent = "\x01(absent)";
    const std::string name = running.fileName();
    // The on-disk reader is created once per file and kept through the pointer reference, so later
    // saves reuse it.
    if (onDisk == nullptr) onDisk = &CreateSettings();
    std::vector<std::pair<std::string, std::string>> held;  // key, running value
    // When the file cannot be opened, no key is held back and the running values are written as
    // they are.
    if (onDisk->open(name.c_str(), settings::InfoOf(file).section)) {
        for (const std::string& key : settings::Keys(file, settings::Reload::kRestart)) {
            const std::string inFile = onDisk->getString(key.c_str(), kAbsent);
            const std::string now = running.getString(key.c_str(), "");
            // Only restart-only keys whose file value differs from the running one are swapped in.
            // For example, a port started as 7000 and edited to 7100 in the file is set to 7100
            // for the save, then 7000 is restored.
            if (inFile == kAbsent || inFile == now) continue;
            held.emplace_back(key, now);
            running.setString(key.c_str(), inFile.c_str());
            diag::GetLog().warn(
                "Setting %s: the file's \"%s\" is kept; \"%s\" runs until a restart (pending)",
                key.c_str(), inFile.c_str(), now.c_str());
        }
    }
    if (!running.save()) {
        diag::GetLog().warn("Settings file \"%s\" could not be written", name.c_str());
    }
    // Restores each held key's running value after the save, whether or not the save succeeded, so
    // the process keeps the value it read at start.
    for (const auto& [key, value] : held) running.setString(key.c_str(), value.c_str());
}

}  // namespace gate
