// RouteConnector: the connect procedure of the route link as a state machine on the main loop.
// Each try connects the blocking socket once; a refused try schedules the next one (200 ms
// doubling to 2 s) on a loop timer, so that the loop keeps serving commands and timers while the
// route server is away. No nested loop: Begin returns at once and the outcome comes back through
// the callback, on the loop thread.
//
//   idle ──Begin──> preparing ──> trying ──refused──> waiting ──timer──> trying
//                                    └──connected──> idle (done(true))
//   trying / waiting ──Abandon──> idle (done(false))
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gate/event_loop.h"

class GameServerProcess;
class SettingsObject;

namespace gate {

class RouteConnector {
  public:
    // Called once per Begin: true when the link is up, false when the procedure was abandoned.
    using Done = std::function<void(bool connected)>;
    // Told each status-bar text the procedure shows.
    using StatusText = std::function<void(const std::string&)>;

    // Everything given must outlive the connector. The settings are read at every try, so an
    // address changed meanwhile is used by the next one.
    RouteConnector(EventLoop& loop, GameServerProcess& route, SettingsObject& localSettings,
                   SettingsObject& mainSettings, StatusText status);
    RouteConnector(const RouteConnector&) = delete;
    RouteConnector& operator=(const RouteConnector&) = delete;

    // Prepares the link (counters, sessions reset, bind address, pending bytes and the gate's
    // own records dropped, run state "connecting") and makes the first try. Ignored (done is not
    // called) while a procedure is under way.
    void Begin(Done done);
    // Ends a procedure under way; its callback gets false from a task posted to the loop (after
    // the caller's handler). Nothing happens when idle.
    void Abandon();
    bool Connecting() const { return state_ != State::kIdle; }

  private:
    enum class State { kIdle, kTrying, kWaiting };

    void Try();
    void Finish(bool connected);

    EventLoop& loop_;
    GameServerProcess& route_;
    SettingsObject& localSettings_;
    SettingsObject& mainSettings_;
    StatusText status_;
    EventLoop::TimerId retryTimer_;
    State state_ = State::kIdle;
    int attempt_ = 0;
    Done done_;
};

// The pause after the n-th refused connect (n from 0): 200 ms doubling up to 2 s.
std::uint32_t ConnectRetryDelayMs(int attempt);

}  // namespace gate
