// The gate's status request handler: base information, "GetErrorLog" and the common command
// reply.
#include "status/status_request_handler.h"

#include <exception>
#include <vector>

#include "diag/client_text.h"
#include "diag/log.h"
#include "diag/settings_read.h"
#include "modules/settings_object.h"
#include "packet/mmorpg_packet.h"
#include "server/net_process.h"
#include "status/base_info_report.h"
#include "status/error_log_file.h"
#include "status/process_info.h"
#include "status/ss_logic_interface.h"
#include "status/ss_process_dll_load.h"

namespace {

// The reply head carries the request's PoolIndex back and names the status link as both source and
// destination; the other head fields keep their defaults.
std::array<std::uint8_t, tagPackHead::kSize> ReplyHead(const MMORPG::MMORPGPacket& request) {
    tagPackHead head;
    head.PoolIndex = request.m_PackHead.PoolIndex;
    head.DestServerType = stStatusLink;
    head.SrcServerType = stStatusLink;
    return head.Bytes();
}

}  // namespace

// Head and body go to SendPack as two separate buffers, and its result is the answer.
// sources_.logic is used without a null check, as Sources marks it required.
bool CStatusRequestHandler::Send(MMORPG::MMORPGPacket* request, const status::Bytes& body) {
    auto head = ReplyHead(*request);
    return sources_.logic->SendPack(head.data(), static_cast<int>(head.size()), body.data(),
                                    static_cast<int>(body.size()));
}

// A null packet counts as handled. A body too short for a head reads as 0/0 and matches neither
// pair. A pair that matches but whose handler returns false, such as a common command other than
// GetErrorLog, falls through to the common logic module; the result is false when there is none.
bool CStatusRequestHandler::OnStatusServerCommand(MMORPG::MMORPGPacket* packet) {
    if (packet == nullptr) return true;
    status::tagSSCmdHead head;
    head.ReadData(packet->Body());
    if (head.Cmd == status::kCmdBaseInfo && head.SubCmd == status::kSubBaseInfo &&
        OnSVCCmdGetBaseInfo(packet)) {
        return true;
    }
    if (head.Cmd == status::kCmdCommon && head.SubCmd == status::kSubCommon &&
        OnSVCCommonCmd(packet)) {
        return true;
    }
    return sources_.commonLogic != nullptr && sources_.commonLogic->OnStatusRequest(packet);
}

// BaseInfoReport appends figures and texts to reply, with keys built from the line id and server
// type. A null clients source is passed on as a null service, and the online count then reads 0.
status::tagSVCBaseInfoReply CStatusRequestHandler::BuildBaseInfo() {
    status::tagSVCBaseInfoReply reply;
    status::BaseInfoReport report(reply, sources_.logic->GetLineID(),
                                  sources_.logic->GetServerType());
    report.AddProcessInfo(status::GetProcessInfo(), diag::GetLog());
    report.AddNetProcessInfo(sources_.clients, 0);
    report.AddRouteLinkInfo(sources_.route);
    report.AddNetServiceStats(
        sources_.clients != nullptr ? sources_.clients->GetService() : nullptr, 0);
    // The limits the gate applies: clamped to their ranges as the applier takes them.
    SettingsObject* object = sources_.settings;
    auto setting = [object](settings::Id id) {
        return object != nullptr ? settings::GetInt(*object, id) : 0;
    };
    int hack = setting(settings::Id::kAttackValue);
    int byRecv = setting(settings::Id::kRefuseByRecvQueue);
    int bySend = setting(settings::Id::kRefuseBySendQueue);
    int maxSend = setting(settings::Id::kMaxQueuedSends);
    // The argument order differs from the read order: the maximum of queued sends comes first and
    // the attack value fourth, followed by 0.
    report.AddConnectLimits(maxSend, bySend, byRecv, hack, 0);
    report.AddOnlineCount(sources_.clients != nullptr ? sources_.clients->GetOnlineCount() : 0);
    return reply;
}

// True even when the send fails, so a base-information request never goes on to the common logic.
bool CStatusRequestHandler::OnSVCCmdGetBaseInfo(MMORPG::MMORPGPacket* packet) {
    Send(packet, BuildBaseInfo().Write());
    return true;
}

// The parse result is not checked: a body that fails to parse before its name leaves the name
// empty, so the command is not handled here and goes on to the common logic.
bool CStatusRequestHandler::OnSVCCommonCmd(MMORPG::MMORPGPacket* packet) {
    status::tagCSVCommonCmd request;
    request.ReadData(packet->Body(), packet->BodyLength());
    if (request.NameText() == "GetErrorLog") return OnSVCCmdGetErrorLog(packet);
    return false;
}

// The request's parameter bytes name the file, and Resolve checks them against the log directory.
// An unresolved name is logged and gets no reply. Otherwise the log is flushed, the file
// compressed, and the status server gets the compressed data or, for any failure, an empty reply.
// Every path, a caught exception included, returns true.
bool CStatusRequestHandler::OnSVCCmdGetErrorLog(MMORPG::MMORPGPacket* packet) {
    LogObject& log = diag::GetLog();
    try {
        status::tagCSVCommonCmd request;
        request.ReadData(packet->Body(), packet->BodyLength());
        std::string name(request.Param.begin(), request.Param.end());
        std::optional<std::string> path =
            status::ErrorLogFile::Resolve(log.logDirectory(), request.Param);
        // The path holds the status server's name: in a log line it is escaped and cut.
        const std::string shown = path ? diag::ClientText(*path) : std::string();
        if (!path) {
            // The name as text up to a NUL byte, as the operator would read it.
            log.warn("Invalid filename: %s", diag::ClientText(name.c_str()).c_str());
            return true;
        }
        // The log's own files hold everything written so far.
        log.flush();
        std::vector<std::uint8_t> compressed;
        int error = 0;
        std::uint64_t size = 0;
        using Result = status::ErrorLogFile::Result;
        Result result = status::ErrorLogFile::Compress(*path, compressed, error, size);
        switch (result) {
            case Result::kOk:
                break;
            case Result::kMissing:
                log.warn("Can't find file:%s", shown.c_str());
                break;
            case Result::kOpenFailed:
                log.fatal("Create file failed: errno = %d, file = %s", error, shown.c_str());
                break;
            case Result::kEmpty:
                log.warn("file size is zero : %s", shown.c_str());
                break;
            case Result::kTooLarge:
                log.warn("File too large to send (%llu bytes, the limit is %llu): %s",
                         static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(status::ErrorLogFile::kMaxFileSize),
                         shown.c_str());
                break;
            case Result::kReadFailed:
                log.fatal("Read file failed: errno = %d, file = %s", error, shown.c_str());
                break;
            case Result::kZlibFailed:
                log.fatal("Compress file failed: %s", shown.c_str());
                break;
        }
        static const std::uint8_t kEmpty = 0;
        // Each failure result was already logged by the switch; the empty reply tells the status
        // server that no data comes.
        if (result != Result::kOk) {
            SendCommonCmdReply(packet, &kEmpty, 0);
        } else if (!SendCommonCmdReply(packet, compressed.data(), compressed.size())) {
            // Too large for the link, or the link is gone: the status server still gets an answer.
            log.warn(
                "GetErrorLog: the reply for %s (%zu compressed bytes) was not sent; an "
                "empty reply goes instead",
                shown.c_str(), compressed.size());
            SendCommonCmdReply(packet, &kEmpty, 0);
        }
    } catch (const std::exception& e) {
        log.fatal("Throw exception in OnSVCCmdGetErrorLog");
        log.logDebug("OnSVCCmdGetErrorLog: %s", diag::ClientText(e.what()).c_str());
    }
    return true;
}

// The request is parsed again so that the reply echoes its name and parameter. reply.Data and
// reply.Param only view the caller's data and command.Param, which stay alive until Write has
// copied them.
bool CStatusRequestHandler::SendCommonCmdReply(MMORPG::MMORPGPacket* request,
                                               const std::uint8_t* data, std::size_t length) {
    // The length limit matches the reply's u32 data length field; a null data pointer passes when
    // the length is 0.
    if (request == nullptr || (data == nullptr && length > 0) || length > 0xFFFFFFFFu) {
        diag::GetLog().logError("Bad data : pData = 0x%p, pPack = 0x%p, dwDataLen = %d",
                                static_cast<const void*>(data), static_cast<const void*>(request),
                                static_cast<int>(length));
        return false;
    }
    status::tagCSVCommonCmd command;
    command.ReadData(request->Body(), request->BodyLength());
    status::tagCSVCommonCmdReply reply;
    reply.Name = command.Name;
    reply.Data = std::span<const std::uint8_t>(data, length);
    reply.Param = command.Param;
    return Send(request, reply.Write());
}
