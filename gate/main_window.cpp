// The main window: the creation, start and stop sequences, the named handlers, the timers and
// the control commands; the work of each concern is done by its collaborator.
#include "gate/main_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "client/client_process.h"
#include "client/client_user.h"
#include "console/operator_console.h"
#include "diag/environment_checks.h"
#include "diag/error_event_notice.h"
#include "diag/iocp_params_view.h"
#include "diag/log.h"
#include "diag/log_cleanup.h"
#include "diag/log_lights.h"
#include "diag/paths.h"
#include "diag/recorder/pack_recorder.h"
#include "diag/settings_read.h"
#include "gate/crash_handler.h"
#include "gate/gate_settings.h"
#include "gate/launch_server_proxy.h"
#include "gate/main_window_console.h"
#include "gate/settings_reload.h"
#include "gate/start_failure.h"
#include "gate/status_labels.h"
#include "gate/thread_policy.h"
#include "packet/packet_pool.h"
#include "route/game_server_process.h"
#include "route/run_state.h"
#include "thread/thread_manager.h"

namespace gate {
namespace {

// The window the launch-control callbacks drive.
TFrmVevIdor* g_window = nullptr;

// The start is posted to the window's loop instead of run here; the result only says whether a
// start applies: false with no window or with the route link already up.
bool LaunchStart() {
    if (g_window == nullptr || server::GetGateRunState().IsRouteConnected()) return false;
    g_window->loop().post([] {
        // The window is checked again when the task runs, since the destructor clears g_window and
        // it may run between the post and the task.
        if (g_window != nullptr) g_window->btn_StartClick();
    });
    return true;
}

// Mirror of LaunchStart: a stop is taken only while the route link is up.
bool LaunchStop() {
    if (g_window == nullptr || !server::GetGateRunState().IsRouteConnected()) return false;
    g_window->loop().post([] {
        if (g_window != nullptr) g_window->btn_StopClick();
    });
    return true;
}

// Shown in the application version box when it is still empty at creation.
constexpr const char* kAppVersionDefaultText = "153518004";

// Why a listener on the port would not start, as the system says it (for the operator).
std::string ListenProblem(int port) {
    // Checked first so the conversion to a 16-bit port below cannot wrap.
    if (port < 1 || port > 65535) return "the port must be 1 to 65535";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    int on = 1;
    // SO_REUSEADDR lets the probe bind even with old connections on the port in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    std::string problem;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        problem = std::strerror(errno);
    } else {
        // A port that binds and listens here points at the network service itself as the cause.
        problem = "the network service refused (see its capacity and settings)";
    }
    close(fd);
    return problem;
}

}  // namespace

// g_window lets the launch-control callbacks, which take no arguments, reach this window.
TFrmVevIdor::TFrmVevIdor(CommandLine commandLine) : commandLine_(std::move(commandLine)) {
    g_window = this;
}

TFrmVevIdor::~TFrmVevIdor() {
    // FormDestroy: the console stops serving, the status link and the launch control go; the
    // guard closes with its member.
    if (console_) console_->close();
    statusLink_.Destroy();
    GetLaunchServerProxy().uninitialise();
    g_window = nullptr;
    if (signalFd_ >= 0) close(signalFd_);
}

bool TFrmVevIdor::FormCreate() {
    // Settings: every key with its declared default.
    localSettings_ = &OpenSettings(settings::File::kLocal);
    mainSettings_ = &OpenSettings(settings::File::kMain);

    // A second gate with the same sign ends here, before the log is set up or any worker starts,
    // with exit code 0.
    if (!guardSingleInstance()) return false;
    setUpLog();
    // Before any worker starts: they inherit the policy.
    ApplyBatchScheduling(settings::GetBool(*mainSettings_, settings::Id::kBatchScheduling));
    watchSignals();

    initErrorEventNotice();
    runEnvironmentChecks();
    createStatisticsView();
    server::GateRunState& runState = server::GetGateRunState();
    // Gates that share a route server tell themselves apart by their ids: 100000 + offset.
    runState.SetServerIdOffset(settings::GetInt(*mainSettings_, settings::Id::kServerIdOffset));
    diag::GetLog().logInfo("Server id %d", runState.GetServerId());

    // The third argument is whether the timer starts enabled: only tmReconnect and Timer1 run from
    // creation; the start, the drain, the launcher link and a stop switch the others on.
    tmReconnect_ = loop_.addTimer("tmReconnect", 1000, true, [this] { tmReconnectTimer(); });
    tmrRefreshServerState_ = loop_.addTimer("tmrRefreshServerState", 180000, false,
                                            [this] { tmrRefreshServerStateTimer(); });
    tmrRefreshOLCnt_ =
        loop_.addTimer("tmrRefreshOLCnt", 300000, false, [this] { tmrRefreshOLCntTimer(); });
    tmrIOCPRec_ = loop_.addTimer("tmrIOCPRec", 300000, false, [this] { tmrIOCPRecTimer(); });
    tmrProcessLauncher_ =
        loop_.addTimer("tmrProcessLauncher", 500, false, [this] { tmrProcessLauncherTimer(); });
    timer1_ = loop_.addTimer("Timer1", 1000, true, [this] { Timer1Timer(); });
    tmDrain_ = loop_.addTimer("tmDrain", 200, false, [this] { tmDrainTimer(); });
    // Under a service manager a stopped gate ends shortly after the stop (see btn_StopClick).
    tmServiceExit_ =
        loop_.addTimer("tmServiceExit", 300, false, [this] { onControlCommand(kCommandStop, {}); });

    // The packet pool, the route link's two workers and the client process's worker, in this
    // order: their registration order gives the thread indexes 0, 1 and 2.
    GetPacketPool();
    gameServer_ = std::make_unique<GameServerProcess>();
    gameServer_->InitThreads();
    GetClientProcess().InitProcess();
    // The connector reports its progress through setStatusText, so each step lands in the log as
    // "Status: ...".
    connector_ =
        std::make_unique<RouteConnector>(loop_, *gameServer_, *localSettings_, *mainSettings_,
                                         [this](const std::string& text) { setStatusText(text); });
    applier_ = std::make_unique<SettingsApplier>(
        *localSettings_, *mainSettings_, GetClientProcess(),
        [this](const std::string& caption, const std::string& text) {
            // Notices from the settings applier go to the label and the console only; unlike
            // showMessage, nothing is written to standard error or the log.
            labels_["notice"] = text;
            if (console_) console_->notice(caption, text);
        });
    reports_ = std::make_unique<PeriodicReports>(*gameServer_, GetClientProcess(), *mainSettings_);

    // The old log files go before the gate starts serving.
    diag::CleanupOldLogFiles(diag::GetLog().logDirectory(), std::time(nullptr));

    runState.SetRunState(server::kRunStateIdle);
    // Every packet recorder is off at creation.
    GetPackRecorderManager().enableAll(false);

    // Marks the route link as down: Start enabled, Stop disabled, status "Disconnect".
    setRunning(false);

    // Without a local IPv4 address the process ends here with -1; _Exit skips destructors and exit
    // handlers, so the log is freed by hand first.
    if (!reports_->RefreshLocalAddresses()) {
        diag::GetLog().logFatal("TFrmVevIdor::RefreshLocalIPList failed!");
        std::fprintf(stderr, "vevidor: no local IPv4 address; the gate cannot report itself\n");
        diag::LogFree();
        std::_Exit(-1);
    }

    // The packet filter is applied at creation; the accept filter waits for the start
    // (btnApplyClick in startSequence).
    btnApplyPackFilterClick();
    loadStatusModule();

    // The application version box is empty at creation: it shows the default, the number stays 0.
    if (verNoText_.empty()) verNoText_ = kAppVersionDefaultText;

    openConsole();

    // With autostart the launcher names come from the command line and finishCreate runs only when
    // the start has settled, so the launch control is initialised after the start connected or
    // failed.
    if (commandLine_.autostart) {
        launcherClass_ = commandLine_.launcherClass;
        launcherName_ = commandLine_.launcherName;
        // The rest of the creation follows the start, unless a stop ended the process meanwhile.
        startSequence([this] {
            if (!loop_.quitting()) finishCreate();
        });
        return true;
    }
    finishCreate();
    return true;
}

void TFrmVevIdor::finishCreate() {
    startLogLights();
    setStatusText("Wait Click Start...");

    CLaunchServerDLLProxy& launch = GetLaunchServerProxy();
    // initialise returns false quietly when the module is missing or declines; the launcher timer
    // runs only when it took the callbacks.
    if (launch.initialise(LaunchStart, LaunchStop)) {
        loop_.setTimerEnabled(tmrProcessLauncher_, true);
        // After an autostart the gate may already serve: the launcher learns that at once.
        if (serving() && server::GetGateRunState().IsRouteConnected()) {
            launch.instance()->notifyStarted();
            service_.overridden();
        } else {
            launch.instance()->notifyIdle();
        }
    } else {
        diag::GetLog().logWarn("LaunchDLL Init Fail!!");
    }
}

bool TFrmVevIdor::guardSingleInstance() {
    // The trimmed sign names the instance; an empty sign skips the guard but a control socket is
    // still bound under ControlName("").
    std::string sign = Trim(settings::GetString(*localSettings_, settings::Id::kInstanceSign));
    std::string runtimeDir = RuntimeDir();
    if (runtimeDir.empty()) return true;  // said on stderr; run without the guard
    if (!sign.empty() && !instanceGuard_.acquire(runtimeDir, sign)) {
        std::string path = runtimeDir + "/" + sign + ".ctl";
        // The running gate gets a Show command carrying this pid, which it only logs (see
        // onControlCommand).
        bool asked = SendControl(path, kCommandShow, std::to_string(getpid()));
        std::fprintf(stderr,
                     "vevidor: another gate with the sign \"%s\" is running%s; this one ends\n",
                     sign.c_str(), asked ? " and was asked to show itself" : "");
        exitCode_ = 0;
        return false;
    }
    // When the bind fails the gate runs on without control commands.
    if (controlSocket_.bind(runtimeDir + "/" + ControlName(sign) + ".ctl")) {
        // Control messages are read on the loop, when the socket becomes readable, and each goes
        // through onControlCommand.
        loop_.watchFd(controlSocket_.fd(), [this] {
            controlSocket_.drain([this](std::uint32_t command, const std::string& text) {
                onControlCommand(command, text);
            });
        });
    }
    return true;
}

void TFrmVevIdor::setUpLog() {
    LogObject& log = diag::GetLog();
    log.setLogPath(commandLine_.logDir.c_str(), "");
    // Static: the marker file is looked for once per process.
    static const bool diagnostic =
        access((diag::ExecutableDir() + kDiagnosticMarkerFile).c_str(), F_OK) == 0;
    log.setDiagnosticFlag(diagnostic ? 1 : 0);
    log.setServerName("ZadoVezivi");
    // From here on crash reports are written into the log folder.
    SetCrashReportDir(log.logDirectory());
}

void TFrmVevIdor::watchSignals() {
    // SIGTERM and SIGINT take the path of the stop command, SIGUSR1 of the drain command and
    // SIGHUP of the reload. They are blocked in main() before any thread exists, so only the
    // signal descriptor sees them.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGUSR1);
    // Non-blocking, so the read loop below ends when no signal is pending instead of stalling the
    // loop.
    signalFd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) return;
    loop_.watchFd(signalFd_, [this] {
        signalfd_siginfo info{};
        // All pending signals are handled in one wakeup; a read shorter than one record ends the
        // loop.
        while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int number = static_cast<int>(info.ssi_signo);
            if (number == SIGHUP) {
                diag::GetLog().logWarn("Signal %d received: reloading the settings", number);
                onControlCommand(kCommandReload, {});
            } else if (number == SIGUSR1) {
                diag::GetLog().logWarn("Signal %d received: draining", number);
                onControlCommand(kCommandDrain, {});
            } else {
                diag::GetLog().logWarn("Signal %d received: stopping", number);
                onControlCommand(kCommandStop, {});
            }
        }
    });
}

void TFrmVevIdor::setStatusText(const std::string& text) {
    statusText_ = text;
    diag::GetLog().logInfo("Status: %s", text.c_str());
}

void TFrmVevIdor::showMessage(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    diag::GetLog().warn("%s: %s", caption.c_str(), text.c_str());
    // The "notice" label keeps only the latest message.
    labels_["notice"] = text;
    if (console_) console_->notice(caption, text);
}

void TFrmVevIdor::setRunning(bool on) {
    server::GateRunState& runState = server::GetGateRunState();
    runState.SetRouteConnected(on);
    // Start and Stop are always enabled opposite to each other here.
    startEnabled_ = !on;
    stopEnabled_ = on;
    runState.SetRunState(on ? server::kRunStateRunning : server::kRunStateDisconnected);
    setStatusText(on ? "Running..." : "Disconnect");
}

void TFrmVevIdor::btn_StartClick() {
    startSequence(nullptr);
}

void TFrmVevIdor::startSequence(std::function<void()> whenSettled) {
    // Captures by reference and is used only on the early returns, before whenSettled is moved
    // into the connect callback below.
    auto settle = [&whenSettled] {
        if (whenSettled) whenSettled();
    };
    if (stopped_) {
        // A start after a stop (only the launcher can ask for one): the stop ended and removed
        // the workers, so they are registered again.
        gameServer_->InitThreads();
        GetClientProcess().InitProcess();
        stopped_ = false;
        stopRequested_ = false;
    }
    CLaunchServerDLLProxy& launch = GetLaunchServerProxy();
    // The launcher hears of the start before anything can fail, so it sees even a failed start as
    // begun.
    if (launch.isInitialised()) launch.instance()->notifyStarting();
    ClientProcess& clients = GetClientProcess();

    btnApplyClick();
    // A status link that does not connect ends the start; started_ stays false, so the reconnect
    // timer does nothing.
    if (!connectStatusLink()) return settle();

    // Created once per process; a start after a stop reuses them.
    if (!recordersRegistered_) {
        // The links look their recorders up by these ids.
        GetPackRecorderManager().createGateRecorders();
        recordersRegistered_ = true;
    }
    // From here on tmReconnectTimer may bring a lost route link back.
    started_ = true;

    btnApplyIOCPSettingsClick();
    btSettingClick();
    btnApplyClientPackSettingsClick();

    // A start after a stop finds the address list freed: read it again.
    if (!reports_->HasLocalAddresses()) reports_->RefreshLocalAddresses();

    ApplyProxySettings(clients, *mainSettings_);
    int port = settings::GetInt(*mainSettings_, settings::Id::kClientPort);
    const int wanted = settings::GetInt(*mainSettings_, settings::Id::kCapacity);
    // Example: a capacity setting of 100000 with an open-file limit of 65536 gives 65472
    // connections and the warning below naming the file bound.
    const CapacityBound bound = BoundCapacityForThisHost(wanted);
    const int capacity = bound.capacity;
    capacity_ = capacity;
    if (bound.bounded) {
        showMessage("Warning", std::string(settings::RowOf(settings::Id::kCapacity).key) + " " +
                                   std::to_string(wanted) +
                                   " is more than this host allows: " + std::to_string(capacity) +
                                   " connections (bound: " + bound.reason + ")");
    }
    // A bad port or capacity, or a listener that did not start, ends the start; ListenProblem then
    // probes the port once more to name the cause for the log.
    if (port < 1 || port > 65535 || capacity < 1 ||
        !clients.StartService(static_cast<std::uint16_t>(port), capacity)) {
        showMessage("Error", "Server Start Fail");
        diag::GetLog().error("Client listener on port %d with %d connections did not start: %s",
                             port, capacity, ListenProblem(port).c_str());
        EndAfterFailedStart(commandLine_.autostart, loop_, exitCode_);
        return settle();
    }
    if (commandLine_.autostart) {
        // Under a launcher a route address that can never be used ends the gate at once
        // instead of leaving it retrying; without autostart the connect loop waits as always.
        std::string problem = RouteAddressProblem(
            settings::GetString(*localSettings_, settings::Id::kRouteAddress),
            settings::GetBool(*mainSettings_, settings::Id::kBindToAddress)
                ? settings::GetString(*mainSettings_, settings::Id::kBindAddress)
                : "");
        if (!problem.empty()) {
            showMessage("Error", "Route server address unusable: " + problem);
            // The listener just started is closed again before the gate ends.
            clients.StopService();
            EndAfterFailedStart(true, loop_, exitCode_);
            return settle();
        }
    }
    diag::GetLog().logInfo("Client listener on port %d, %d connections", port, capacity);

    // finishStart runs only when the link came up and neither a stop nor a quit arrived while
    // connecting; whenSettled runs either way.
    connectProcedure([this, whenSettled = std::move(whenSettled)](bool connected) {
        if (connected && !stopRequested_ && !loop_.quitting()) finishStart();
        if (whenSettled) whenSettled();
    });
}

void TFrmVevIdor::finishStart() {
    CLaunchServerDLLProxy& launch = GetLaunchServerProxy();
    // Status link first, then the route link, then every registered worker: the workers start only
    // once their links are enabled.
    statusLink_.Resume();
    gameServer_->Enable();
    ThreadManager::instance().startAll();

    startHidden_ = true;
    loop_.setTimerEnabled(tmrRefreshServerState_, true);
    loop_.setTimerEnabled(tmrRefreshOLCnt_, true);
    loop_.setTimerEnabled(tmrIOCPRec_, true);

    // The gate reports itself as mobile only with the packet filter on and of kind 1.
    reports_->SetMobile(settings::GetBool(*mainSettings_, settings::Id::kPackFilterOn) &&
                        settings::GetInt(*mainSettings_, settings::Id::kPackFilterKind) == 1);
    reports_->SendGateInfo(static_cast<std::uint32_t>(capacity_));
    gameServer_->SendStartRecord();

    SendLauncherMessage(launcherClass_, launcherName_, kLauncherStarted);
    labels_["lblStatusLight"] = "clAqua";
    if (launch.isInitialised()) launch.instance()->notifyStarted();
    service_.status(ServingStatusText(GetClientProcess().GetOnlineCount(), capacity_));
}

void TFrmVevIdor::connectProcedure(std::function<void(bool connected)> then) {
    // A call while a connect is under way is ignored and its callback is never called, so a start
    // asked then does not settle.
    if (connector_->Connecting()) return;
    startEnabled_ = false;
    stopEnabled_ = false;
    // The reconnect timer is paused during the connect and switched on again only when the link
    // came up.
    loop_.setTimerEnabled(tmReconnect_, false);
    service_.status(LinkingStatusText());
    connector_->Begin([this, then = std::move(then)](bool connected) {
        if (connected) {
            setRunning(true);
            loop_.setTimerEnabled(tmReconnect_, true);
        }
        if (then) then(connected);
    });
}

void TFrmVevIdor::tmReconnectTimer() {
    // Reconnects only after a start and before a stop, outside a connect, with AutoConnect on and
    // the route link down.
    if (!started_ || stopped_ || connector_->Connecting()) return;
    if (!settings::GetBool(*mainSettings_, settings::Id::kAutoConnect)) return;
    if (server::GetGateRunState().IsRouteConnected()) return;
    diag::GetLog().warn("Route link lost: reconnecting");
    // A socket still open on the gate's side is closed so the connector starts from scratch.
    if (gameServer_->Socket().IsConnected()) gameServer_->Socket().Close();
    connectProcedure(nullptr);
}

void TFrmVevIdor::stopSequence() {
    // Set even when already stopped, so a connect callback still pending does not finish its
    // start.
    stopRequested_ = true;
    if (stopped_) return;
    // A connect procedure under way ends; its start goes no further.
    connector_->Abandon();
    if (gameServer_->Socket().IsConnected()) gameServer_->Socket().Close();
    stopStatusLink();
    loop_.setTimerEnabled(tmReconnect_, false);
    loop_.setTimerEnabled(tmrIOCPRec_, false);
    loop_.setTimerEnabled(tmrRefreshOLCnt_, false);
    loop_.setTimerEnabled(tmrRefreshServerState_, false);
    // Workers are stopped, the link is marked down, and then the workers end and are removed;
    // startSequence registers them again for a later start.
    ThreadManager::instance().stopAll();
    setRunning(false);
    ThreadManager::instance().exitAll();
    gameServer_->Disable();
    GetClientProcess().StopService();
    diag::GetLog().logInfo("您现在可以安全的关闭程式了");
    // The address list is freed; startSequence reads it again on the next start.
    reports_->ForgetLocalAddresses();
    stopped_ = true;
}

void TFrmVevIdor::btn_StopClick() {
    CLaunchServerDLLProxy& launch = GetLaunchServerProxy();
    if (launch.isInitialised()) launch.instance()->notifyStopping();
    // AutoConnect is switched off so the reconnect timer does not bring the route link back after
    // the stop.
    settings::SetBool(*mainSettings_, settings::Id::kAutoConnect, false);
    stopSequence();
    if (launch.isInitialised()) launch.instance()->notifyStopped();
    service_.status(StoppedStatusText());
    // Under a service manager a stopped gate has nothing left to do: the process ends (exit 0)
    // so that the manager sees the service end instead of a process that no longer serves. The
    // moment before lets the console's reply to its Stop go out.
    if (service_.underManager()) loop_.setTimerEnabled(tmServiceExit_, true);
}

void TFrmVevIdor::btSettingClick() {
    applier_->ApplySendGrouping(*gameServer_);
}

void TFrmVevIdor::btnApplyIOCPSettingsClick() {
    applier_->ApplyNetService();
    // Applying the network service settings also saves them through the applier.
    btSaveClick();
}

void TFrmVevIdor::btnApplyClientPackSettingsClick() {
    applier_->ApplyClientPackLimits();
}

void TFrmVevIdor::btnApplyClick() {
    applier_->ApplyAcceptFilter();
}

void TFrmVevIdor::btnApplyPackFilterClick() {
    applier_->ApplyPackFilter();
}

void TFrmVevIdor::btSaveClick() {
    applier_->Save();
}

void TFrmVevIdor::tmrRefreshServerStateTimer() {
    checkErrorEventNotice();
    // The error event notice is checked on every round, even when there is no address list to
    // report.
    if (!reports_->HasLocalAddresses()) return;
    reports_->SendAddressRefresh();
}

void TFrmVevIdor::tmrRefreshOLCntTimer() {
    if (!reports_->HasLocalAddresses()) return;
    reports_->SendGateInfo(0);
}

void TFrmVevIdor::tmrIOCPRecTimer() {
    reports_->SendNetStatistics();
}

void TFrmVevIdor::tmrProcessLauncherTimer() {
    CLaunchServerDLLProxy& launch = GetLaunchServerProxy();
    if (launch.isInitialised()) {
        // launcherPolled_ remembers that the launcher was up once; when it is gone later, the
        // timer switches itself off.
        launcherPolled_ = true;
        // The watchdog is fed only while the gate serves: a stopped gate is not kept alive.
        if (!serving()) return;
        launch.instance()->poll();
        const int online = GetClientProcess().GetOnlineCount();
        if (draining()) {
            // Draining comes first, then a route link still linking, then normal serving.
            service_.status(DrainingStatusText(online));
        } else if (!server::GetGateRunState().IsRouteConnected()) {
            service_.status(LinkingStatusText());
        } else {
            service_.status(ServingStatusText(online, capacity_));
        }
    } else if (launcherPolled_) {
        loop_.setTimerEnabled(tmrProcessLauncher_, false);
    }
}

void TFrmVevIdor::Timer1Timer() {
    // Runs every second: labels, statistics, log lights and the console's tick.
    RefreshStatusLabels(labels_, GetClientProcess(), *gameServer_);
    if (statsView_) statsView_->refresh();
    if (logLights_) logLights_->refresh();
    if (console_) console_->tick();
}

void TFrmVevIdor::onControlCommand(std::uint32_t command, const std::string& text) {
    switch (command) {
        case kCommandShow:
            diag::GetLog().logInfo("Another instance (pid %s) asked this gate to show itself",
                                   text.c_str());
            break;
        case kCommandStop:
            if (loop_.quitting()) break;  // already on its way out
            // After a Stop from the console the gate is stopped but still running: the command
            // then only ends it.
            if (!stopped_) btn_StopClick();
            // The launcher is told the gate exits, and the log is flushed, before the loop ends.
            SendLauncherMessage(launcherClass_, launcherName_, kLauncherExited);
            diag::GetLog().flush();
            exitCode_ = 0;
            // run() then returns 0 as the process's exit code.
            loop_.quit(0);
            break;
        case kCommandSetLauncher: {
            std::size_t bar = text.find('|');
            // Exactly one '|' is required: "cls|name" gives class "cls" and name "name"; text with
            // no bar or with two bars is ignored.
            if (bar == std::string::npos || text.find('|', bar + 1) != std::string::npos) break;
            launcherClass_ = text.substr(0, bar);
            launcherName_ = text.substr(bar + 1);
            SendLauncherMessage(launcherClass_, launcherName_, kLauncherChanged);
            break;
        }
        case kCommandDrain:
            beginDrain();
            break;
        case kCommandReload:
            reloadSettings();
            break;
        default:
            break;
    }
}

void TFrmVevIdor::beginDrain() {
    // Ignored after a stop request and while a drain runs, so begin below always starts a new one.
    if (stopRequested_ || drain_.active()) return;
    const auto limit =
        static_cast<std::uint32_t>(settings::GetInt(*mainSettings_, settings::Id::kDrainTimeLimit));
    drain_.begin(NowMs(), limit);
    server::GetGateRunState().SetDraining(true);
    ClientProcess& clients = GetClientProcess();
    // New connections are refused and the listener closed, while the online clients stay
    // connected.
    clients.SetRefuseConnect(true);
    clients.GetService()->StopListening();
    const int online = clients.GetOnlineCount();
    diag::GetLog().logWarn(
        "Draining: listener closed, %d clients online; the gate stops when they have left or "
        "in %u s",
        online, limit);
    setStatusText("Draining...");
    service_.status(DrainingStatusText(GetClientProcess().GetOnlineCount()));
    loop_.setTimerEnabled(tmDrain_, true);
    // Checked once at once, so a gate with no client online stops without waiting for the first
    // 200 ms tick.
    tmDrainTimer();
}

void TFrmVevIdor::tmDrainTimer() {
    const int online = GetClientProcess().GetOnlineCount();
    const DrainControl::Verdict verdict = drain_.check(NowMs(), online);
    // kIdle and kWait leave the timer running for the next check.
    if (verdict == DrainControl::Verdict::kIdle || verdict == DrainControl::Verdict::kWait) {
        return;
    }
    loop_.setTimerEnabled(tmDrain_, false);
    if (verdict == DrainControl::Verdict::kEmpty) {
        diag::GetLog().logWarn("Drain over: no client online; stopping");
    } else {
        diag::GetLog().logWarn("Drain time limit reached with %d clients online; stopping", online);
    }
    // Both end verdicts take the stop command's path: full stop, launcher message and loop quit.
    onControlCommand(kCommandStop, {});
}

void TFrmVevIdor::reloadSettings() {
    std::vector<std::string> restart;
    ReloadSettingsFile(*localSettings_, settings::File::kLocal, &restart);
    // The accept mode is read before the main file reloads, so a change of mode can be seen.
    const int modeBefore = settings::GetInt(*mainSettings_, settings::Id::kAcceptMode);
    ReloadSettingsFile(*mainSettings_, settings::File::kMain, &restart);

    // The network service is applied directly instead of through btnApplyIOCPSettingsClick, so a
    // reload does not save the settings.
    applier_->ApplyNetService();
    btSettingClick();
    btnApplyClientPackSettingsClick();
    // The accept filter's "Apply" leaves the filter alone for mode 0; a reload that switches
    // the filter off must switch it off.
    const int mode = settings::GetInt(*mainSettings_, settings::Id::kAcceptMode);
    // Example: mode 2 before and 0 after sets the filter to mode 0; 0 before and 0 after leaves it
    // untouched.
    if ((mode == 0 || mode == -1) && modeBefore != mode)
        GetClientProcess().GetAcceptFilter().setMode(0);
    btnApplyClick();
    btnApplyPackFilterClick();
    ApplyProxySettings(GetClientProcess(), *mainSettings_);
    diag::GetLog().logWarn("Settings reloaded; %d changed settings need a restart",
                           static_cast<int>(restart.size()));
}

// Steps of the other subsystems, in the places the sequences give them (a missing status module
// is the normal case: the status steps then do nothing).
void TFrmVevIdor::initErrorEventNotice() {
    diag::GetErrorLogEventNotice().initialise("ZadoVezivi");
}

void TFrmVevIdor::runEnvironmentChecks() {
    // A failed check ends the process inside the check; the data-execution check cannot fail
    // here (it only runs the uptime check, which warns).
    const std::string logDir = diag::GetLog().logDirectory();
    diag::EnvironmentChecks::Options options;
    options.logDir = logDir;
    options.message = [this](const std::string& caption, const std::string& text) {
        showMessage(caption, text);
    };
    diag::EnvironmentChecks checks(std::move(options));
    checks.checkMemoryManager();
    checks.dumpEnvironment(logDir);
    checks.checkFiles("");
    checks.DEPCheck();
}

void TFrmVevIdor::createStatisticsView() {
    // The view reads its figures from the client process's network service.
    statsView_ = std::make_unique<diag::CIOCPParamsView>(GetClientProcess().GetService());
}
void TFrmVevIdor::loadStatusModule() {
    statusLink_.LoadModule();
}
void TFrmVevIdor::startLogLights() {
    logLights_ = std::make_unique<diag::LogLights>(&diag::GetLog());
    logLights_->build();
}

void TFrmVevIdor::openConsole() {
    int port = settings::GetInt(*mainSettings_, settings::Id::kConsolePort);
    // Port 0 switches the console off; nothing else is checked then.
    if (port == 0) {
        diag::GetLog().logInfo("Operator console off (ConsolePort 0)");
        return;
    }
    std::string runtimeDir = RuntimeDir();
    if (runtimeDir.empty()) {
        diag::GetLog().warn("Operator console off: no runtime folder for its token file");
        return;
    }
    std::string sign = Trim(settings::GetString(*localSettings_, settings::Id::kInstanceSign));
    console::ConsoleOptions options;
    options.bind = Trim(settings::GetString(*mainSettings_, settings::Id::kConsoleBind));
    options.port = port;
    options.metricsPort = settings::GetInt(*mainSettings_, settings::Id::kMetricsPort);
    options.maxConnections = settings::GetInt(*mainSettings_, settings::Id::kConsoleMaxConnections);
    options.hosts =
        ConsoleHostList(settings::GetString(*mainSettings_, settings::Id::kConsoleHosts));
    options.allowRemote = settings::GetBool(*mainSettings_, settings::Id::kConsoleAllowRemote);
    options.sign = sign;
    // The token file is named like the control socket: the runtime folder, ControlName(sign), then
    // ".console-token".
    options.tokenPath = runtimeDir + "/" + ControlName(sign) + ".console-token";
    // The console's web files are looked for in "console" beside the executable.
    options.webRoot = diag::ExecutableDir() + "console";
    consoleHost_ = std::make_unique<MainWindowConsoleHost>(*this);
    // Exports go into Export/ of the work folder (where Config/ is read), never beside the
    // gate's own files.
    std::error_code noFolder;
    // When the working folder cannot be read, current_path gives an empty path and workDir becomes
    // "/".
    std::string workDir = std::filesystem::current_path(noFolder).string() + "/";
    console_ = std::make_unique<console::OperatorConsole>(*consoleHost_, GetClientProcess(),
                                                          GetPackRecorderManager(), workDir);
    std::string error;
    if (!console_->open(options, &error)) {
        diag::GetLog().warn("Operator console did not start: %s", error.c_str());
        std::fprintf(stderr, "vevidor: operator console did not start: %s\n", error.c_str());
        // A console that did not open is dropped, so every later "if (console_)" check skips it.
        console_.reset();
        return;
    }
    diag::GetLog().logInfo("Operator console on http://%s:%d/ (token in %s)", options.bind.c_str(),
                           port, options.tokenPath.c_str());
    // A metrics port of 0 means no separate health and metrics listener.
    if (console_->server().metricsPort() != 0) {
        diag::GetLog().logInfo("Health checks and metrics also on http://%s:%d/healthz",
                               options.bind.c_str(), console_->server().metricsPort());
    }
    if (std::string warning = console::RemoteConsoleWarning(options.bind); !warning.empty()) {
        diag::GetLog().warn("Operator console: %s", warning.c_str());
        std::fprintf(stderr, "vevidor: warning: %s\n", warning.c_str());
    }
}
bool TFrmVevIdor::connectStatusLink() {
    // The status link gets the client process and the route link; a false result ends
    // startSequence early.
    return statusLink_.Connect(*mainSettings_, &GetClientProcess(), gameServer_.get(),
                               [this](const std::string& text) { setStatusText(text); });
}
void TFrmVevIdor::stopStatusLink() {
    statusLink_.Stop();
}
void TFrmVevIdor::checkErrorEventNotice() {
    diag::GetErrorLogEventNotice().periodicCheck();
}

int TFrmVevIdor::run() {
    // Blocks until loop_.quit is called and returns the code given to it.
    int code = loop_.run();
    return code;
}

}  // namespace gate
