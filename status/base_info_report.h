// BaseInfoReport: appends the gate's figures and texts to a base-information reply. Keys carry
// the line id and server type given at construction (the logic process's current ones).
//
//   figures, in order: 56 57 58 62 63 | 92 93 | 98 99 | 0..37 | 46 47 48 49 | 64   (52)
//   texts, in order:   [60] [61] | 90 91 | 95 96
#pragma once

#include <cstdint>

#include "status/status_records.h"

class INetProcess;
class INetService;
class GameServerProcess;
class LogObject;

namespace status {

class ProcessInfo;

class BaseInfoReport {
  public:
    static constexpr std::uint32_t kRouteIndex = 5;

    BaseInfoReport(tagSVCBaseInfoReply& reply, int lineId, int serverType)
        : reply_(reply), lineId_(lineId), serverType_(serverType) {}

    std::uint32_t Key(std::uint32_t item, std::uint32_t index) const;

    // 56 CPU, 57 working set, 58 private memory, [60 error line], [61 fatal line], 62 peak
    // packets, 63 packets in use (index 0).
    void AddProcessInfo(const ProcessInfo& info, LogObject& log);
    // Texts 90, 91 and figures 92, 93 of the process; nothing without one.
    void AddNetProcessInfo(INetProcess* process, std::uint32_t index);
    // Texts 95, 96 and figures 98, 99 of the route link (index 5); nothing without one.
    void AddRouteLinkInfo(GameServerProcess* route);
    // Figures 0..37 = the service's statistics; nothing without one.
    void AddNetServiceStats(INetService* service, std::uint32_t index);
    // Figures 46..49 (unsigned).
    void AddConnectLimits(int maxSendQueue, int refuseBySendQueue, int refuseByRecvQueue,
                          int hackAttackValue, std::uint32_t index);
    // Figure 64 (index 0).
    void AddOnlineCount(std::int32_t online);

  private:
    tagSVCBaseInfoReply& reply_;
    int lineId_;
    int serverType_;
};

}  // namespace status
