// The status network core "SSNetCore.so": the transport of the status server link. The gate
// loads it from its own folder and calls GetSSNetCore for every use (the module returns the
// same object each time). Frames on the wire are those of the route link: FF CC | u32 length |
// 9-byte server packet head | body.
#pragma once

#include <cstddef>
#include <cstdint>

class LogObject;

// Receives one status packet from Recv: the 9-byte head followed by the body, valid only
// during the call.
class ISSPacketSink {
  public:
    virtual void Take(const std::uint8_t* packet, std::size_t length) = 0;

  protected:
    ~ISSPacketSink() = default;
};

// Called by the core's own thread when a packet has been queued or the link came up; it must
// return quickly and must not call the core.
using SSNetCoreNotify = void (*)(void* context);

// Every operation is safe from any thread.
class ISSNetCore {
  public:
    // After the gate's request thread exists; the gate passes the result on.
    virtual int Start() = 0;
    // Tries once (within 3 s) to link to the address; true when the link is up. From then on
    // the core keeps the link up by itself (a new try every 2 s while it is down) until Close.
    virtual bool Connect(const char* address, int port) = 0;
    virtual int Resume() = 0;
    // Ends the link and the reconnecting; waits for the core's thread.
    virtual void Close() = 0;
    virtual bool IsConnected() = 0;
    // True after the core has linked again by itself: the gate must log in again.
    virtual bool NeedLogin() = 0;
    virtual void ClearNeedLogin() = 0;
    // Queues one packet (head, then body) for sending; never blocks for long. False when the
    // link is down, the arguments are bad or the send queue is full.
    virtual bool Send(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                      int bodyLength) = 0;
    // Moves the oldest received packet into the sink; false when none is waiting.
    virtual bool Recv(ISSPacketSink* packet) = 0;
    virtual unsigned GetRecvCount() = 0;
    // Closes the link; the object stays usable for a later Connect.
    virtual void Release() = 0;

    // --- positions the gate adds for itself ---
    // Where the core writes its log lines (null: nowhere).
    virtual void SetLog(LogObject* log) = 0;
    // Called when a packet arrives or the link comes up (null: nothing is called).
    virtual void SetNotify(SSNetCoreNotify notify, void* context) = 0;

  protected:
    ~ISSNetCore() = default;
};

extern "C" {
using GetSSNetCoreFn = ISSNetCore* (*)();
}
