// SettingsApplier: the apply handlers' work, from the settings objects to the running objects.
#include "gate/settings_applier.h"

#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/packet_filter.h"
#include "diag/log.h"
#include "diag/paths.h"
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
    auto value = [this](const char* key) {
        int v = GetCheckedInt(mainSettings_, key);
        return static_cast<std::uint64_t>(v < 0 ? 0 : v);
    };
    service->SetParam(netsvc::kParamTimeoutMs, value("cbb_TimeOut") * 1000);
    clients_.SetClientTimeoutMs(static_cast<std::uint32_t>(value("cbb_TimeOut") * 1000));
    std::uint64_t maxPack = value("edtMaxPackSize");
    service->SetParam(netsvc::kParamMaxSendLength, (maxPack == 0 ? 512 : maxPack) * 1024);
    service->SetParam(netsvc::kParamMaxQueuedSends, value("edtMaxSendMsgQueueCount"));
    service->SetParam(netsvc::kParamRefuseBySendQueue, value("edtRefuseConnectBySendQueue"));
    service->SetParam(netsvc::kParamRefuseByRecvQueue, value("edtRefuseConnectByRecvQueue"));
    service->SetParam(netsvc::kParamAttackValue, value("edtHackAttackValue"));
    service->SetParam(netsvc::kParamMaxTotalQueuedBytes, value("edtMaxSendQueueTotalMB") << 20);
    // Clients relayed by a trusted balancer are judged by the gate, with the same limit.
    clients_.GetAttackGuard().SetLimit(static_cast<std::uint32_t>(value("edtHackAttackValue")));
    service->SetParam(netsvc::kParamIoThreads, value("edtNetIoThreads"));
}

void SettingsApplier::ApplySendGrouping(GameServerProcess& route) {
    clients_.SetMinSendInterval(
        static_cast<std::uint32_t>(GetCheckedInt(mainSettings_, "labMinSendInterval")));
    clients_.SetMaxPackToSend(GetCheckedInt(mainSettings_, "labMaxPack"));
    route.SetRecvBufferLen(GetCheckedInt(mainSettings_, "edtRecvBufferLen"));
}

void SettingsApplier::ApplyClientPackLimits() {
    clients_.SetMaxClientPackLen(GetCheckedInt(mainSettings_, "edtMaxClientPackLen"));
    clients_.SetMaxClientPackPile(GetCheckedInt(mainSettings_, "edtMaxClientPackPile"));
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
    if (!mainSettings_.save()) {
        diag::GetLog().warn("Settings file \"%s\" could not be written", kMainSettingsFile);
    }
    if (!localSettings_.save()) {
        diag::GetLog().warn("Settings file \"%s\" could not be written", kLocalSettingsFile);
    }
}

}  // namespace gate
