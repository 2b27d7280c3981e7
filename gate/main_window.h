// TFrmVevIdor: the gate's chief object. It owns the settings objects and the route link, runs
// the creation sequence, the start and stop sequences, the timers and the commands of the
// control socket, all on the main event loop (the window thread). It keeps the named handlers
// and delegates the work of one concern each to its collaborators:
//
//   RouteConnector    the connect procedure (a state machine on the loop, retries on a timer)
//   SettingsApplier   the apply handlers and Save
//   PeriodicReports   records 37, 39 and 63 and the local address list
//   RefreshStatusLabels  the once-a-second labels (read-only)
//
//   created ──Start──> connecting ──connected──> running ──link lost──> disconnected
//                          ^                                               │
//                          └──────────── reconnect timer (1 s) ────────────┘
//   any state ──Stop──> stopped (the process is then ended or closed)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gate/command_line.h"
#include "gate/drain_control.h"
#include "gate/event_loop.h"
#include "gate/periodic_reports.h"
#include "gate/route_connector.h"
#include "gate/runtime_dir.h"
#include "gate/service_notifier.h"
#include "gate/settings_applier.h"
#include "modules/settings_object.h"
#include "status/status_link.h"

class GameServerProcess;
namespace console {
class OperatorConsole;
}
namespace diag {
class CIOCPParamsView;
class LogLights;
}  // namespace diag

namespace gate {

class MainWindowConsoleHost;

class TFrmVevIdor {
  public:
    explicit TFrmVevIdor(CommandLine commandLine);
    ~TFrmVevIdor();
    TFrmVevIdor(const TFrmVevIdor&) = delete;
    TFrmVevIdor& operator=(const TFrmVevIdor&) = delete;

    // The creation sequence. False when the process must end now with exitCode()
    // (a second instance).
    bool FormCreate();
    // Runs the main loop until a command ends the process; returns the exit code.
    int run();
    int exitCode() const { return exitCode_; }

    // The start sequence (the Start button, autostart, the launcher's start callback).
    void btn_StartClick();
    // The stop sequence wrapped in launch-control notifications.
    void btn_StopClick();

    // Apply handlers.
    void btSettingClick();
    void btnApplyIOCPSettingsClick();
    void btnApplyClientPackSettingsClick();
    void btnApplyClick();
    void btSaveClick();
    void btnApplyPackFilterClick();

    SettingsObject& localSettings() { return *localSettings_; }
    SettingsObject& mainSettings() { return *mainSettings_; }
    EventLoop& loop() { return loop_; }

    // The status bar text; every text also goes to the log at info level.
    void setStatusText(const std::string& text);
    const std::string& statusText() const { return statusText_; }
    // The labels and captions refreshed every second (name -> text), for the console.
    const std::map<std::string, std::string>& labels() const { return labels_; }

    // Control commands (the control socket, signals).
    void onControlCommand(std::uint32_t command, const std::string& text);
    // Drain (SIGUSR1, command 110): the listener closes, the online clients stay until they
    // leave or "DrainTimeLimit" passes, then the gate stops as on command 101.
    void beginDrain();
    bool draining() const { return drain_.active(); }
    // Started and neither stopped nor stopping: the launch control's watchdog is fed.
    bool serving() const { return started_ && !stopped_ && !stopRequested_; }
    // Reload (SIGHUP, command 111): both settings files, the accept filter and packet filter
    // files read again and applied without dropping a client; restart-only settings are
    // logged as "needs a restart" and keep their running values.
    void reloadSettings();

  private:
    // The operator console reads the window's state and runs its buttons through this host.
    friend class MainWindowConsoleHost;
    void openConsole();

    bool guardSingleInstance();
    void setUpLog();
    void watchSignals();
    // The end of the creation sequence: log lights, "Wait Click Start...", launch control.
    void finishCreate();
    // The start sequence up to the connect procedure; whenSettled runs once the start has
    // finished, failed or been abandoned (on the loop thread).
    void startSequence(std::function<void()> whenSettled);
    // The start sequence once the route link is up: workers, timers, the first records.
    void finishStart();
    // Begins the connect procedure; then(true) once connected, then(false) when abandoned.
    void connectProcedure(std::function<void(bool connected)> then);
    void stopSequence();
    void setRunning(bool on);

    // Timers.
    void tmReconnectTimer();
    void tmrRefreshServerStateTimer();
    void tmrRefreshOLCntTimer();
    void tmrIOCPRecTimer();
    void tmrProcessLauncherTimer();
    void Timer1Timer();
    void tmDrainTimer();

    // Steps that belong to later subsystems (status link, environment checks, statistics
    // view, log lights, error event notice): called where the sequences place them.
    void initErrorEventNotice();
    void runEnvironmentChecks();
    void createStatisticsView();
    void loadStatusModule();
    void startLogLights();
    // Connects the status link when its module is loaded; false ends the start sequence.
    bool connectStatusLink();
    void stopStatusLink();
    void checkErrorEventNotice();

    // A message box: a line on standard error and in the log (warn), and a console notice.
    void showMessage(const std::string& caption, const std::string& text);

    CommandLine commandLine_;
    EventLoop loop_;
    SettingsObject* localSettings_ = nullptr;
    SettingsObject* mainSettings_ = nullptr;
    SingleInstanceGuard instanceGuard_;
    ControlSocket controlSocket_;
    int signalFd_ = -1;
    std::unique_ptr<GameServerProcess> gameServer_;
    std::unique_ptr<RouteConnector> connector_;
    std::unique_ptr<SettingsApplier> applier_;
    std::unique_ptr<PeriodicReports> reports_;
    status::StatusLink statusLink_;
    std::unique_ptr<diag::CIOCPParamsView> statsView_;
    std::unique_ptr<diag::LogLights> logLights_;
    std::unique_ptr<MainWindowConsoleHost> consoleHost_;
    std::unique_ptr<console::OperatorConsole> console_;

    std::string statusText_;
    std::map<std::string, std::string> labels_;
    std::string launcherClass_;
    std::string launcherName_;
    std::string verNoText_;
    bool started_ = false;
    bool startEnabled_ = true;
    bool stopEnabled_ = false;
    bool startHidden_ = false;
    bool recordersRegistered_ = false;
    bool launcherPolled_ = false;
    bool stopRequested_ = false;
    bool stopped_ = false;
    int exitCode_ = 0;
    // The connection capacity the listener was started with.
    int capacity_ = 0;

    EventLoop::TimerId tmReconnect_ = -1;
    EventLoop::TimerId tmrRefreshServerState_ = -1;
    EventLoop::TimerId tmrRefreshOLCnt_ = -1;
    EventLoop::TimerId tmrIOCPRec_ = -1;
    EventLoop::TimerId tmrProcessLauncher_ = -1;
    EventLoop::TimerId timer1_ = -1;
    EventLoop::TimerId tmDrain_ = -1;
    EventLoop::TimerId tmServiceExit_ = -1;
    DrainControl drain_;
    ServiceNotifier service_;
};

// The marker file beside the executable that switches the log's diagnostic flag on.
inline constexpr const char* kDiagnosticMarkerFile = "BBF84B34-357E-435B-B3FF-D60370AAA6ED";

}  // namespace gate
