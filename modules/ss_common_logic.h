// The status common logic module "SSCommonLogic.so", loaded by plain name: an optional module
// that answers status requests the gate does not answer itself. Its exports (each optional):
//
//   SetPackSendFunc(send, context)   the gate's send function, used for every reply
//   SetLogObject(log)                the gate's log object (its folder is logDirectory())
//   OnStatusRequest(packet, length)  a request (9-byte head + body); true when handled
#pragma once

#include <cstddef>
#include <cstdint>

class LogObject;

extern "C" {
// Sends one status packet (head, head length, body, body length); the answer of the gate's
// SendPack. Safe from any thread.
using SSPackSendFunc = bool (*)(void* context, const std::uint8_t* head, int headLength,
                                const std::uint8_t* body, int bodyLength);
using SetPackSendFuncFn = void (*)(SSPackSendFunc send, void* context);
using SetLogObjectFn = void (*)(LogObject* log);
using OnStatusRequestFn = bool (*)(const std::uint8_t* packet, std::size_t length);
}
