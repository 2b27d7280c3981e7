// The main window's side of the operator console: state for the pages and the buttons.
#include "gate/main_window_console.h"

#include <charconv>

#include "client/client_process.h"
#include "diag/iocp_params_view.h"
#include "diag/log_lights.h"
#include "gate/gate_settings.h"
#include "gate/main_window.h"
#include "route/game_server_process.h"
#include "route/run_state.h"

namespace gate {

void MainWindowConsoleHost::post(std::function<void()> task) {
    window_.loop().post(std::move(task));
}

console::ConsoleWindowState MainWindowConsoleHost::windowState() {
    console::ConsoleWindowState state;
    state.statusText = window_.statusText_;
    state.startEnabled = window_.startEnabled_;
    state.startHidden = window_.startHidden_;
    state.stopEnabled = window_.stopEnabled_;
    state.closeWarn = window_.stopped_;
    auto light = window_.labels_.find("lblStatusLight");
    if (light != window_.labels_.end()) state.statusLight = light->second;
    state.packWatchEnabled = window_.recordersRegistered_;
    state.verNoText = window_.verNoText_;
    state.labels = window_.labels_;
    state.labels.erase("lblStatusLight");
    state.labels.erase("notice");
    return state;
}

const diag::CIOCPParamsView* MainWindowConsoleHost::statisticsView() {
    return window_.statsView_.get();
}

const diag::LogLights* MainWindowConsoleHost::logLights() {
    return window_.logLights_.get();
}

bool MainWindowConsoleHost::routeLinkUp() {
    return server::GetGateRunState().IsRouteConnected();
}

console::IConsoleHost::RouteTraffic MainWindowConsoleHost::routeTraffic() {
    RouteTraffic traffic;
    if (window_.gameServer_) {
        traffic.bytesIn = static_cast<double>(window_.gameServer_->RecvCounter().totalBytes());
        traffic.bytesOut = static_cast<double>(window_.gameServer_->SendCounter().totalBytes());
        traffic.packetsIn = static_cast<double>(window_.gameServer_->GetPacketsReceived());
        traffic.packetsOut = static_cast<double>(window_.gameServer_->GetPacketsSent());
        traffic.ownQueue = static_cast<double>(window_.gameServer_->GetOwnQueueCount());
    }
    return traffic;
}

bool MainWindowConsoleHost::start() {
    if (!window_.startEnabled_ || window_.startHidden_) return false;
    window_.btn_StartClick();
    return true;
}

bool MainWindowConsoleHost::stop() {
    if (!window_.stopEnabled_) return false;
    window_.btn_StopClick();
    return true;
}

void MainWindowConsoleHost::save() {
    window_.btSaveClick();
}

void MainWindowConsoleHost::applyAppVersion(const std::string& text) {
    // btnAppVerNoClick: the trimmed text as a decimal number (0 when it is not one) becomes the
    // application version number; an empty box is filled with the default again.
    std::string trimmed = Trim(text);
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
    if (ec != std::errc() || end != trimmed.data() + trimmed.size()) number = 0;
    GetClientProcess().SetAppVersion(number);
    window_.verNoText_ = trimmed.empty() ? "153518004" : trimmed;
}

}  // namespace gate
