// The checks every deciphered client packet passes before it is queued for the route link,
// in this order (client/packet_checks.cpp holds them and their list):
//
//   version        the first packet must be the version record (kick 102); the record itself
//                  is never forwarded
//   filter         the operator's packet filter (drop)
//   record         the recorder and the receive counter see what passed so far (pass)
//   log-in         data before the route server's log-in reply is refused (drop)
//   record chosen  the client the operator follows is recorded (pass)
//   length         longer than the largest packet (kick 108)
//   pile           too many packets waiting for the route link (kick 109)
//
// Each answers pass, drop (the packet goes no further, the client stays) or kick with a close
// reason. The list is a fixed sequence of plain functions, run on the receiving thread.
#pragma once

#include <cstdint>
#include <span>

#include "client/close_reason.h"

class ClientUser;

struct PacketVerdict {
    enum class Kind : std::uint8_t { kPass, kDrop, kKick };
    Kind kind = Kind::kPass;
    CloseReason reason = CloseReason::kPeerClosed;  // for kKick

    static constexpr PacketVerdict Pass() { return {}; }
    static constexpr PacketVerdict Drop() { return {Kind::kDrop, CloseReason::kPeerClosed}; }
    static constexpr PacketVerdict Kick(CloseReason why) { return {Kind::kKick, why}; }
};

// What a check sees of a packet.
struct PacketUnderCheck {
    std::span<const std::uint8_t> plain;  // the deciphered packet
    std::int32_t order;                   // its order number; the first is the version record
};

// Runs the checks in order; the first answer that is not pass is the packet's.
PacketVerdict RunPacketChecks(ClientUser& session, const PacketUnderCheck& packet);
