// StatusLink: the main window's steps for the status server link, in the places the creation,
// start, stop and destruction sequences give them. Everything runs on the main loop's thread.
// Without "SSNetCore.so" beside the executable every step does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "status/ss_process_dll_load.h"

class INetProcess;
class GameServerProcess;
class SettingsObject;
class CStatusRequestHandler;

namespace status {

class StatusLink {
  public:
    using StatusText = std::function<void(const std::string&)>;

    StatusLink();
    ~StatusLink();
    StatusLink(const StatusLink&) = delete;
    StatusLink& operator=(const StatusLink&) = delete;

    // Creation: loads the core module and takes the route server's line id from now on.
    void LoadModule();
    // Start: links to the status server (settings::Id::kStatusAddress, kStatusPort), starts the
    // script host, logs in and loads the common logic module. False (status text "Connect to
    // StatusServer failed") when the link did not come up: the start sequence ends there. True at
    // once without the module.
    bool Connect(SettingsObject& settings, INetProcess* clients, GameServerProcess* route,
                 const StatusText& statusText);
    // Start, once the route link is up: lets the request thread run.
    void Resume();
    // Stop: ends the request thread and closes the link.
    void Stop();
    // Destruction: releases the logic process, frees the core and the common logic module.
    void Destroy();

  private:
    std::unique_ptr<CStatusRequestHandler> handler_;
    SSProcessDLLLoad commonLogic_;
};

// Reads the fixed drives into the environment on Windows; there are none on Linux.
void PublishFixedDriveRoots();

}  // namespace status
