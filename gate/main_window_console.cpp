// The main window's side of the operator console: state for the pages and the buttons.
#include "gate/main_window_console.h"

#include <charconv>
#include <limits>

#include "base/latency_histogram.h"
#include "client/client_process.h"
#include "diag/iocp_params_view.h"
#include "diag/log_lights.h"
#include "gate/gate_settings.h"
#include "gate/main_window.h"
#include "route/game_server_process.h"
#include "route/run_state.h"

namespace gate {

std::vector<std::string> ConsoleHostList(const std::string& text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string name = Trim(text.substr(at, end - at));
        if (!name.empty()) names.push_back(name);
        at = end + 1;
    }
    return names;
}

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
    // The console's light and status bar also tell what the balancer sees: a drain, and a
    // started gate whose route link is down.
    if (window_.draining()) {
        state.statusLight = "draining";
        if (state.statusText.find("Draining") == std::string::npos) {
            state.statusText += " | Draining...";
        }
    } else if (!state.statusLight.empty() && !routeLinkUp()) {
        state.statusLight = "linkDown";
        if (state.statusText.find("Disconnect") == std::string::npos) {
            state.statusText += " | route link down";
        }
    }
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

bool MainWindowConsoleHost::draining() {
    return window_.draining();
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

double MainWindowConsoleHost::relayLatencyMs() {
    // The mean time a packet spent in the gate since the last call (once a second, from the
    // graphs' sample): on its way to the route link plus an answer's way back to its client.
    // NaN when either way saw no packet.
    double total = 0;
    for (std::size_t i = 0; i < lastLatency_.size(); ++i) {
        const latency::Histogram::Reading now =
            latency::RelayHistogram(static_cast<latency::RelayLatency>(i)).read();
        LatencyMark& last = lastLatency_[i];
        const std::uint64_t packets = now.count - last.count;
        const double seconds = now.sumSeconds - last.sumSeconds;
        last = {now.count, now.sumSeconds};
        if (packets == 0) total = std::numeric_limits<double>::quiet_NaN();
        total += seconds / static_cast<double>(packets) * 1000.0;
    }
    return total;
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
