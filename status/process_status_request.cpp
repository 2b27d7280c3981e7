// The request processor: the installed handler first, then the fallback base-information reply.
#include "status/process_status_request.h"

#include "packet/mmorpg_packet.h"
#include "status/process_info.h"
#include "status/status_records.h"

// Replaces any handler or function adapter installed before.
void CProcessStatusRequest::SetHandler(ISSLogicProcess::RequestHandler handler) {
    handler_ = std::move(handler);
}

void CProcessStatusRequest::SetFunction(ISSLogicProcess::RequestFunction function) {
    if (function == nullptr) {
        // Clearing leaves Process with the fallback reply only.
        handler_ = nullptr;
        return;
    }
    handler_ = [function](MMORPG::MMORPGPacket* packet) { return function(packet); };
}

bool CProcessStatusRequest::Process(MMORPG::MMORPGPacket* packet) {
    if (packet == nullptr) return true;
    // The handler sees every packet first; the header is read only when it declines or none is
    // installed.
    if (handler_ && handler_(packet)) return true;
    status::tagSSCmdHead head;
    head.ReadData(packet->Body());
    // Any other command returns false, so the packet is left to the caller.
    if (head.Cmd != status::kCmdBaseInfo || head.SubCmd != status::kSubBaseInfo) return false;
    // Keys use index 0 and the owner's line id and server type as they stand at this request.
    auto key = [this](std::uint32_t item) {
        return status::MakeInfoKey(item, 0, static_cast<std::uint32_t>(owner_.GetLineID()),
                                   static_cast<std::uint32_t>(owner_.GetServerType()));
    };
    status::tagSVCBaseInfoReply reply;
    reply.AddSigned(key(56), status::GetProcessInfo().CpuUsage());
    reply.AddUnsigned(key(57), status::GetProcessInfo().PageFileUsage());
    // The reply reuses the request's head, with both server types set to stStatusLink.
    tagPackHead replyHead = packet->m_PackHead;
    replyHead.DestServerType = stStatusLink;
    replyHead.SrcServerType = stStatusLink;
    auto headBytes = replyHead.Bytes();
    status::Bytes body = reply.Write();
    // The send result is not checked: the packet counts as dealt with either way.
    owner_.SendPack(headBytes.data(), static_cast<int>(headBytes.size()), body.data(),
                    static_cast<int>(body.size()));
    return true;
}
