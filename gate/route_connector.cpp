// RouteConnector: the route link's connect procedure, one try per loop turn, retries on a timer.
#include "gate/route_connector.h"

#include "client/client_process.h"
#include "diag/log.h"
#include "diag/settings_read.h"
#include "gate/gate_settings.h"
#include "modules/settings_object.h"
#include "route/game_server_process.h"
#include "route/run_state.h"

namespace gate {

// Doubles from 200 ms once per attempt and stops doubling once 2 s is reached, so a large attempt
// cannot overflow. Attempt 0 gives 200, 3 gives 1600, and 4 doubles to 3200, which is capped to
// 2000.
std::uint32_t ConnectRetryDelayMs(int attempt) {
    std::uint32_t delay = 200;
    for (int i = 0; i < attempt && delay < 2000; ++i) delay *= 2;
    return delay > 2000 ? 2000 : delay;
}

RouteConnector::RouteConnector(EventLoop& loop, GameServerProcess& route,
                               SettingsObject& localSettings, SettingsObject& mainSettings,
                               StatusText status)
    : loop_(loop),
      route_(route),
      localSettings_(localSettings),
      mainSettings_(mainSettings),
      status_(std::move(status)) {
    // The timer turns itself off on each tick, so each wait yields one try. A tick that comes
    // after Abandon or after a connect finds a state other than waiting and does nothing.
    retryTimer_ = loop_.addTimer("tmConnectRetry", ConnectRetryDelayMs(0), false, [this] {
        loop_.setTimerEnabled(retryTimer_, false);
        if (state_ == State::kWaiting) Try();
    });
}

void RouteConnector::Begin(Done done) {
    if (state_ != State::kIdle) return;
    done_ = std::move(done);
    attempt_ = 0;

    route_.ResetCounters();
    GetClientProcess().ResetAllClients();
    const std::string bindAddress =
        settings::GetBool(mainSettings_, settings::Id::kBindToAddress)
            ? settings::GetString(mainSettings_, settings::Id::kBindAddress)
            : std::string();
    route_.Socket().SetBindIP(bindAddress.c_str());
    route_.PrepareConnect();
    route_.GetOwnQueue().Clear();
    server::GetGateRunState().SetRunState(server::kRunStateConnecting);
    status_("Connecting to RouteServer...");
    Try();
}

void RouteConnector::Try() {
    state_ = State::kTrying;
    const std::string address = settings::GetString(localSettings_, settings::Id::kRouteAddress);
    const int port = settings::GetInt(mainSettings_, settings::Id::kRoutePort);
    // A port outside 1..65535 never reaches Connect and takes the refused path, so it is retried
    // on the timer until the setting changes.
    if (port > 0 && port <= 65535 &&
        route_.Socket().Connect(address.c_str(), static_cast<std::uint16_t>(port))) {
        diag::GetLog().logInfo("Connected to RouteServer %s:%d", address.c_str(), port);
        status_("Connect to RouteServer OK");
        Finish(true);
        return;
    }
    // Warns on the first failure and then on attempts 10, 20 and so on, so a long outage does not
    // fill the log.
    if (attempt_ == 0 || attempt_ % 10 == 0) {
        diag::GetLog().warn("Connect to RouteServer %s:%d failed; trying again", address.c_str(),
                            port);
    }
    state_ = State::kWaiting;
    // attempt_ counts refused tries, and its value before the increment picks the pause, so the
    // first wait is 200 ms.
    loop_.setTimerInterval(retryTimer_, ConnectRetryDelayMs(attempt_++));
    loop_.setTimerEnabled(retryTimer_, true);
}

void RouteConnector::Abandon() {
    if (state_ == State::kIdle) return;
    loop_.setTimerEnabled(retryTimer_, false);
    state_ = State::kIdle;
    // Told after the handler that abandons (a stop) has finished its own work.
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) loop_.post([done = std::move(done)] { done(false); });
}

void RouteConnector::Finish(bool connected) {
    state_ = State::kIdle;
    Done done = std::move(done_);
    done_ = nullptr;
    // On success the callback runs inside Try, on the loop thread. It is not posted, unlike the
    // abandon path.
    if (done) done(connected);
}

}  // namespace gate
