// CStatusRequestHandler: the gate's answers to the status server, installed in the logic
// process with SetRequestHandler. It answers base information (the gate's 52 figures and its
// texts) and the common command "GetErrorLog" (a file of the log folder, zlib-compressed);
// everything else goes to the common logic module. Runs on the request thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "status/status_records.h"

class ISSLogicProcess;
class INetProcess;
class GameServerProcess;
class SettingsObject;
class SSProcessDLLLoad;

namespace MMORPG {
class MMORPGPacket;
}

class CStatusRequestHandler {
  public:
    // What the answers read; each may be null (its figures are then left out, the online
    // count and limits read 0). All must outlive the handler.
    struct Sources {
        ISSLogicProcess* logic = nullptr;  // sends, line id, server type (required)
        INetProcess* clients = nullptr;
        GameServerProcess* route = nullptr;
        SettingsObject* settings = nullptr;
        SSProcessDLLLoad* commonLogic = nullptr;
    };

    explicit CStatusRequestHandler(const Sources& sources) : sources_(sources) {}

    bool OnStatusServerCommand(MMORPG::MMORPGPacket* packet);
    bool OnSVCCmdGetBaseInfo(MMORPG::MMORPGPacket* packet);
    bool OnSVCCommonCmd(MMORPG::MMORPGPacket* packet);
    bool OnSVCCmdGetErrorLog(MMORPG::MMORPGPacket* packet);
    // Replies to the common command in `request` with the data; SendPack's answer, false (and
    // "Bad data ..." at error level) for a missing request or data.
    bool SendCommonCmdReply(MMORPG::MMORPGPacket* request, const std::uint8_t* data,
                            std::size_t length);

    // The base-information reply as it would be sent now.
    status::tagSVCBaseInfoReply BuildBaseInfo();

  private:
    bool Send(MMORPG::MMORPGPacket* request, const status::Bytes& body);

    Sources sources_;
};
