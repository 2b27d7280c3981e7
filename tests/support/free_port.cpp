// Ports for the tests' listeners, outside the range the kernel hands to outgoing connections.
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace testing_support {

namespace {

// Below 32768, where Linux's ephemeral range starts by default, and above the ports the
// benchmarks use (19900 on).
constexpr int kFirstPort = 21000;
constexpr int kPortCount = 11000;

bool Bindable(int port, bool udp) {
    const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

int FreePort(bool udp) {
    // Each process walks the range from its own start, so that two test processes started
    // together do not hand out the same ports.
    static std::atomic<int> next{static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) %
                                                  static_cast<unsigned>(kPortCount))};
    for (int tries = 0; tries < kPortCount; ++tries) {
        const int port = kFirstPort + next.fetch_add(1) % kPortCount;
        if (Bindable(port, udp)) return port;
    }
    return 0;
}

}  // namespace testing_support
