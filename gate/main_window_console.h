// MainWindowConsoleHost: the main window as the operator console sees it (IConsoleHost). It
// reads the window's state and runs its buttons, always on the main loop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/console_host.h"

namespace gate {

class TFrmVevIdor;

// "ConsoleHosts": the names of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> ConsoleHostList(const std::string& text);

class MainWindowConsoleHost final : public console::IConsoleHost {
  public:
    explicit MainWindowConsoleHost(TFrmVevIdor& window) : window_(window) {}

    void post(std::function<void()> task) override;
    console::ConsoleWindowState windowState() override;
    const diag::CIOCPParamsView* statisticsView() override;
    const diag::LogLights* logLights() override;
    bool routeLinkUp() override;
    bool draining() override;
    RouteTraffic routeTraffic() override;
    double relayLatencyMs() override;
    bool start() override;
    bool stop() override;
    void save() override;
    void applyAppVersion(const std::string& text) override;

  private:
    // Where the relay latency histograms stood at the last relayLatencyMs (to route, to client).
    struct LatencyMark {
        std::uint64_t count = 0;
        double sumSeconds = 0;
    };
    std::array<LatencyMark, 2> lastLatency_{};
    TFrmVevIdor& window_;
};

}  // namespace gate
