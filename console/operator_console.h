// OperatorConsole: the gate's operator console as one object: the view model, the commands,
// the metrics and the HTTP server. The main window owns it and drives it from the main loop.
#pragma once

#include <memory>
#include <string>

#include "console/console_host.h"
#include "console/console_server.h"

class ClientProcess;
class PackRecorderManager;

namespace console {

class ConsoleCommands;
class ConsoleMetrics;
class ViewModel;

class OperatorConsole {
  public:
    // Everything borrowed and outliving the console; exeDir (the work folder) ends in "/" and
    // holds the exports' folder.
    OperatorConsole(IConsoleHost& host, ClientProcess& clients, PackRecorderManager& recorders,
                    const std::string& exeDir);
    ~OperatorConsole();
    OperatorConsole(const OperatorConsole&) = delete;
    OperatorConsole& operator=(const OperatorConsole&) = delete;

    // Starts serving (main loop). False with the reason in *error.
    bool open(const ConsoleOptions& options, std::string* error);
    // Stops serving and removes the token file (main loop).
    void close();
    // The one-second refresh (main loop).
    void tick();
    // A message box of the window, shown as a notice (main loop).
    void notice(const std::string& caption, const std::string& text);

    ViewModel& view() { return *view_; }
    ConsoleServer& server() { return *server_; }

  private:
    IConsoleHost& host_;
    ClientProcess& clients_;
    std::unique_ptr<ViewModel> view_;
    std::unique_ptr<ConsoleCommands> commands_;
    std::unique_ptr<ConsoleMetrics> metrics_;
    std::unique_ptr<ConsoleServer> server_;
};

}  // namespace console
