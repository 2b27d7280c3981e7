// The end of a failed autostart and the route address check made before connecting.
#include "gate/start_failure.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "diag/log.h"
#include "gate/event_loop.h"

namespace gate {

// Without autostart the call returns at once. The log is flushed before the loop is told to quit,
// so the fatal line is written before the process ends.
void EndAfterFailedStart(bool autostart, EventLoop& loop, int& exitCode) {
    if (!autostart) return;
    diag::GetLog().logFatal("Start failed under autostart: the gate ends with exit code 1");
    diag::GetLog().flush();
    exitCode = 1;
    loop.quit(1);
}

// The bind address is checked first and only when one is given. A numeric IPv4 route address is
// accepted without a lookup.
std::string RouteAddressProblem(const std::string& address, const std::string& bindAddress) {
    if (!bindAddress.empty()) {
        in_addr bind{};
        if (inet_pton(AF_INET, bindAddress.c_str(), &bind) != 1) {
            return "the bind address \"" + bindAddress + "\" is not an IPv4 address";
        }
    }
    if (address.empty()) return "no address is set (\"edt_SrvIp\")";
    in_addr numeric{};
    if (inet_pton(AF_INET, address.c_str(), &numeric) == 1) return {};
    // Only IPv4 stream results are asked for, so a name that resolves to IPv6 addresses alone is
    // reported as a problem.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found);
    // The results themselves are not used; only the return code decides, and gai_strerror turns a
    // failure into the text.
    if (found != nullptr) freeaddrinfo(found);
    if (rc == 0) return {};
    return "\"" + address + "\": " + gai_strerror(rc);
}

}  // namespace gate
