// The appends of the base-information report.
#include "status/base_info_report.h"

#include <string>

#include "modules/log_object.h"
#include "modules/net_service.h"
#include "packet/mmorpg_packet.h"
#include "packet/packet_pool.h"
#include "route/game_server_process.h"
#include "server/net_process.h"
#include "status/process_info.h"

namespace status {

// Each key joins the item and index with the line id and server type fixed at construction, so
// every entry of one report carries the same line and server type.
std::uint32_t BaseInfoReport::Key(std::uint32_t item, std::uint32_t index) const {
    return MakeInfoKey(item, index, static_cast<std::uint32_t>(lineId_),
                       static_cast<std::uint32_t>(serverType_));
}

// Reads the values left by the last ProcessInfo refresh, so the first refreshes report zeros. The
// two text lines appear only while the log holds errors or fatals: with error counts 0 and 0, item
// 60 is absent.
void BaseInfoReport::AddProcessInfo(const ProcessInfo& info, LogObject& log) {
    reply_.AddSigned(Key(56, 0), info.CpuUsage());
    reply_.AddUnsigned(Key(57, 0), info.WorkingSet());
    reply_.AddUnsigned(Key(58, 0), info.PageFileUsage());
    // Either counter is enough: an errorCount of 0 with a secondaryErrorCount of 3 still adds the
    // line with the last error time.
    if (log.errorCount() > 0 || log.secondaryErrorCount() > 0) {
        reply_.AddText(Key(60, 0),
                       std::string("C++ Error;LastErrorTime:") + log.lastErrorTimeText());
    }
    if (log.fatalErrorCount() > 0 || log.secondaryFatalCount() > 0) {
        reply_.AddText(Key(61, 0),
                       std::string("C++ Fatal;LastFatalTime:") + log.lastFatalTimeText());
    }
    // Peak and in-use counts come from the packet pool's process-wide counters, not from this
    // report's arguments.
    reply_.AddSigned(Key(62, 0), MMORPG::PeakPackets());
    reply_.AddSigned(Key(63, 0), MMORPG::PacketsInUse());
}

void BaseInfoReport::AddNetProcessInfo(INetProcess* process, std::uint32_t index) {
    // A null process appends nothing, so the reply simply lacks items 90 to 93 at that index.
    if (process == nullptr) return;
    reply_.AddText(Key(90, index), process->GetRecvSpeedText());
    reply_.AddText(Key(91, index), process->GetSendInfoText());
    // The rates are cast to signed 32 bits because AddSigned takes that type.
    reply_.AddSigned(Key(92, index), static_cast<std::int32_t>(process->GetRecvByteRate()));
    reply_.AddSigned(Key(93, index), static_cast<std::int32_t>(process->GetSendByteRate()));
}

void BaseInfoReport::AddRouteLinkInfo(GameServerProcess* route) {
    if (route == nullptr) return;
    // The route link's entries always use kRouteIndex rather than an index from the caller.
    reply_.AddText(Key(95, kRouteIndex), route->RecvCounter().describe());
    reply_.AddText(Key(96, kRouteIndex), route->SendCounter().describe());
    reply_.AddSigned(Key(98, kRouteIndex),
                     static_cast<std::int32_t>(route->RecvCounter().byteRate()));
    reply_.AddSigned(Key(99, kRouteIndex),
                     static_cast<std::int32_t>(route->SendCounter().byteRate()));
}

void BaseInfoReport::AddNetServiceStats(INetService* service, std::uint32_t index) {
    if (service == nullptr) return;
    // Appends 38 figures, ids 0 through 37 inclusive; item n of the key holds GetParam(n), so the
    // item numbers double as the statistic ids.
    for (int id = 0; id <= 37; ++id) {
        reply_.AddUnsigned(Key(static_cast<std::uint32_t>(id), index), service->GetParam(id));
    }
}

void BaseInfoReport::AddConnectLimits(int maxSendQueue, int refuseBySendQueue,
                                      int refuseByRecvQueue, int hackAttackValue,
                                      std::uint32_t index) {
    // The limits arrive as int but are stored unsigned: a negative value reaches the reply as its
    // unsigned wrap, e.g. -1 as 4294967295.
    reply_.AddUnsigned(Key(46, index), static_cast<std::uint32_t>(maxSendQueue));
    reply_.AddUnsigned(Key(47, index), static_cast<std::uint32_t>(refuseBySendQueue));
    reply_.AddUnsigned(Key(48, index), static_cast<std::uint32_t>(refuseByRecvQueue));
    reply_.AddUnsigned(Key(49, index), static_cast<std::uint32_t>(hackAttackValue));
}

// Always at index 0, whatever the process count.
void BaseInfoReport::AddOnlineCount(std::int32_t online) {
    reply_.AddSigned(Key(64, 0), online);
}

}  // namespace status
