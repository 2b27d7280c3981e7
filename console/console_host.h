// IConsoleHost: what the operator console needs from the gate's main window. The gate
// implements it; the console never reaches the window any other way.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace diag {
class CIOCPParamsView;
class LogLights;
}  // namespace diag

namespace console {

// The window's own state below the pages, as the timer last left it.
struct ConsoleWindowState {
    std::string statusText;  // the status bar
    bool startEnabled = true;
    bool startHidden = false;
    bool stopEnabled = false;
    bool closeWarn = false;  // labCloseWarn shown
    // "", "clAqua", "clHotLight"; and on the console only "linkDown" (started, route link
    // down) and "draining".
    std::string statusLight;
    bool packWatchEnabled = false;  // "封包监测", enabled at the first Start
    std::string verNoText;          // the "VerNO:" box
    // Labels and captions of the one-second timer (name -> text).
    std::map<std::string, std::string> labels;
};

class IConsoleHost {
  public:
    virtual ~IConsoleHost() = default;

    // Runs the task on the main loop. Safe from any thread.
    virtual void post(std::function<void()> task) = 0;

    // Everything below: main loop only.
    virtual ConsoleWindowState windowState() = 0;
    // The network service statistics view and the log lights, or null before they exist.
    virtual const diag::CIOCPParamsView* statisticsView() = 0;
    virtual const diag::LogLights* logLights() = 0;
    // Whether the route link is connected (for /healthz).
    virtual bool routeLinkUp() = 0;
    // Whether a drain runs (for /healthz: the balancer takes the gate out of rotation).
    virtual bool draining() { return false; }
    // Bytes read from the route server, and packet body bytes written to it, since the link
    // last connected; server packets read and written since the gate started; packets of the
    // gate's own records waiting for the route link.
    struct RouteTraffic {
        double bytesIn = 0;
        double bytesOut = 0;
        double packetsIn = 0;
        double packetsOut = 0;
        double ownQueue = 0;
    };
    virtual RouteTraffic routeTraffic() = 0;
    // The relay latency of the last second in milliseconds (a client packet's way through the
    // gate and back), NaN while the gate does not measure it; the console's graph shows "no
    // data" then.
    virtual double relayLatencyMs() = 0;

    // The buttons: Start, Stop, Save; "AppVerNo" with the box text. Start and Stop answer false
    // when the button is not available now (disabled or hidden) and nothing was done.
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void save() = 0;
    virtual void applyAppVersion(const std::string& text) = 0;
};

}  // namespace console
