// What a failed Start does under a launcher (autostart): the gate ends with exit code 1 after
// its messages, so that systemd or the launcher can act; and the check of the route address.
#pragma once

#include <string>

namespace gate {

class EventLoop;

// With autostart: a fatal line, the log flushed, exitCode = 1 and the main loop told to end
// (also when it has not run yet). Without autostart nothing happens: the gate waits for the
// operator as before.
void EndAfterFailedStart(bool autostart, EventLoop& loop, int& exitCode);

// Why the route server address (or the local bind address, "" = none) can never be
// connected to: not an IPv4 address and not a name that resolves. "" when usable.
std::string RouteAddressProblem(const std::string& address, const std::string& bindAddress);

}  // namespace gate
