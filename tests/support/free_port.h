// A loopback port for a test's listener, free when asked for.
#pragma once

namespace testing_support {

// A TCP (or, with udp, datagram) port on 127.0.0.1 that nothing is bound to now. The ports are
// taken below the kernel's ephemeral range, so an outgoing connection of another test running
// at the same time cannot take the port between this call and the listener's bind; each test
// process starts at its own place in the range. 0 when none was found.
int FreePort(bool udp = false);

}  // namespace testing_support
