// Status texts sent to the service manager over its notification socket.
#include "gate/service_notifier.h"

#include <cstdlib>

#if defined(VEVIDOR_HAVE_LIBSYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace gate {
namespace {

// An unset variable and an empty one both count as not set.
bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

ServiceNotifier::ServiceNotifier() : listens_(Set("NOTIFY_SOCKET")) {}

void ServiceNotifier::status(const std::string& text) {
    // last_ is updated even in a build without libsystemd, where nothing is sent.
    if (!listens_ || text == last_) return;
    last_ = text;
#if defined(VEVIDOR_HAVE_LIBSYSTEMD)
    sd_notify(0, ("STATUS=" + text).c_str());
#endif
}

std::string LinkingStatusText() {
    return "Linking to the route server";
}

// The singular is used only for exactly one client: (1, 500) gives "Serving 1 client of 500" and
// (0, 500) gives "Serving 0 clients of 500".
std::string ServingStatusText(int clients, int capacity) {
    return "Serving " + std::to_string(clients) + (clients == 1 ? " client" : " clients") + " of " +
           std::to_string(capacity);
}

// Uses the same plural rule, so 3 gives "Draining: listener closed, 3 clients online".
std::string DrainingStatusText(int clients) {
    return "Draining: listener closed, " + std::to_string(clients) +
           (clients == 1 ? " client" : " clients") + " online";
}

std::string StoppedStatusText() {
    return "Stopped: client listener and route link closed";
}

}  // namespace gate
