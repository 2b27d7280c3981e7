// CProcessStatusRequest: the first stop of every received status packet. It offers the packet
// to the installed handler (the gate's request handler) and, when that declines a
// base-information request, answers it with the two CPU and memory figures itself.
#pragma once

#include "status/ss_logic_interface.h"

class CProcessStatusRequest {
  public:
    // `owner` sends the replies and gives the key's line id and server type; it outlives this.
    explicit CProcessStatusRequest(ISSLogicProcess& owner) : owner_(owner) {}
    CProcessStatusRequest(const CProcessStatusRequest&) = delete;
    CProcessStatusRequest& operator=(const CProcessStatusRequest&) = delete;

    void SetHandler(ISSLogicProcess::RequestHandler handler);
    // Replaces the handler by an adapter that calls the function (null: no handler).
    void SetFunction(ISSLogicProcess::RequestFunction function);
    // True when the packet was dealt with (a null packet counts as dealt with).
    bool Process(MMORPG::MMORPGPacket* packet);

  private:
    ISSLogicProcess& owner_;
    ISSLogicProcess::RequestHandler handler_;
};
