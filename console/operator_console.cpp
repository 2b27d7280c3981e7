// The operator console: wiring of the view model, commands, metrics and HTTP server.
#include "console/operator_console.h"

#include "client/client_process.h"
#include "console/console_commands.h"
#include "console/console_metrics.h"
#include "console/view_model.h"
#include "diag/log.h"

namespace console {

// Members are built in their declaration order: view_ first, because commands_ takes *view_, and
// server_ last, because it borrows the view, the commands and the metrics.
OperatorConsole::OperatorConsole(IConsoleHost& host, ClientProcess& clients,
                                 PackRecorderManager& recorders, const std::string& exeDir)
    : host_(host),
      clients_(clients),
      view_(std::make_unique<ViewModel>(host, clients, &recorders)),
      commands_(std::make_unique<ConsoleCommands>(host, clients, recorders, *view_, exeDir)),
      metrics_(std::make_unique<ConsoleMetrics>()) {
    ConsoleProbes probes;
    // The probes capture this and read host_ and clients_ only when called, so each call sees the
    // gate's state at that moment.
    probes.sample = [this] { return TakeMetricsSample(host_, clients_, diag::GetLog()); };
    // An empty text means healthy; otherwise the first failing check, in this order, is the one
    // reported.
    probes.healthProblem = [this]() -> std::string {
        // First: a draining gate has closed its listener on purpose.
        if (host_.draining()) return "draining";
        INetService* service = clients_.GetService();
        // A missing service counts as a listener that is down.
        if (service == nullptr || !service->IsRunning()) return "client listener down";
        if (!host_.routeLinkUp()) return "route link down";
        return "";
    };
    server_ =
        std::make_unique<ConsoleServer>(host, *view_, *commands_, *metrics_, std::move(probes));
}

OperatorConsole::~OperatorConsole() {
    // Stops the server before the members are destroyed; server_ is declared last, so it is also
    // the first member destroyed, before the objects it borrows.
    close();
}

bool OperatorConsole::open(const ConsoleOptions& options, std::string* error) {
    // Builds a real snapshot before serving, so the first request does not get the initial "{}".
    view_->refresh();
    return server_->start(options, error);
}

void OperatorConsole::close() {
    if (server_) server_->stop();
}

void OperatorConsole::tick() {
    view_->tick();
}

void OperatorConsole::notice(const std::string& caption, const std::string& text) {
    view_->addNotice(caption, text);
}

}  // namespace console
