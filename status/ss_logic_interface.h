// ISSLogicProcess: what the gate's other parts (the main window, the script binding, the
// request handlers) may ask of the status logic process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace MMORPG {
class MMORPGPacket;
}

class ISSLogicProcess {
  public:
    // (received packet) -> true when it has been dealt with.
    using RequestHandler = std::function<bool(MMORPG::MMORPGPacket*)>;
    using RequestFunction = bool (*)(MMORPG::MMORPGPacket*);

    // Remembers the script switch (registering the script module when on), creates the
    // request thread suspended and answers the core's Start; 0 when the thread cannot be made.
    virtual int Start(bool useScripts) = 0;
    // Remembers the address and answers whether the core linked to it.
    virtual bool Connect(const std::string& address, int port) = 0;
    // Lets the request thread run; 0 without a thread.
    virtual int Resume() = 0;
    // Ends the request thread (waiting for it) and closes the link; 0 without a thread.
    virtual int Stop() = 0;
    virtual bool IsRunning() = 0;
    virtual void SendServerLogin() = 0;
    // Null name: nothing changes. At most 59 bytes of the name are kept.
    virtual void SetServerInfo(const char* name, int serverType, int lineId) = 0;
    virtual int GetServerType() = 0;
    virtual int GetLineID() = 0;
    virtual void SetLineID(int lineId) = 0;
    // Sends one status packet through the core. Refuses (logError) a missing or empty head or
    // body. Safe from any thread.
    virtual bool SendPack(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                          int bodyLength) = 0;
    // Hands the queued unclaimed requests to the script hook (at most a batch, none once a stop
    // is requested); true when there were any.
    virtual bool ProcessScriptCommands() = 0;
    virtual bool PopScriptCommand(MMORPG::MMORPGPacket* packet) = 0;
    virtual int GetScriptCommandCount() = 0;
    virtual void SetRequestHandler(RequestHandler handler) = 0;
    virtual void SetRequestFunction(RequestFunction function) = 0;
    // Closes and releases the core's link, destroys the object, forgets the singleton.
    virtual void Release() = 0;

  protected:
    virtual ~ISSLogicProcess() = default;
};
