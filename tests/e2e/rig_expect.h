// Expectations on the rig's raw clients, shared by the end-to-end suites.
#pragma once

#include <gtest/gtest.h>

#include "tests/e2e/gate_rig.h"

namespace e2e {

// Echo of one packet: the next packet the client gets is exactly `p`.
inline void ExpectEcho(RawClient& c, const Bytes& p, const GateRig& rig) {
    c.send(p);
    RawClient::Event e = c.next(3000);
    ASSERT_EQ(e.kind, RawClient::Event::kPacket) << rig.describe();
    EXPECT_EQ(e.bytes, p);
}

}  // namespace e2e
