// The main window's labels refreshed every second ("Timer1"): online and kick counts, transfer
// rates of both sides, the packet pool, the route link's discards and reconnects, the log's
// error counts and the status light. A read-only view of the running objects.
#pragma once

#include <map>
#include <string>

class ClientProcess;
class GameServerProcess;

namespace gate {

// Refreshes the labels by name ("gbCurrentPlayer", "lab_C2R", ...) in place; other entries of
// the map are left as they are.
void RefreshStatusLabels(std::map<std::string, std::string>& labels, ClientProcess& clients,
                         GameServerProcess& route);

}  // namespace gate
