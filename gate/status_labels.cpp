// The once-a-second labels of the main window, read from the client process, the route link,
// the packet pool, the run state and the log.
#include "gate/status_labels.h"

#include <cstdio>

#include "base/date_time.h"
#include "client/client_process.h"
#include "diag/log.h"
#include "packet/packet_pool.h"
#include "route/game_server_process.h"
#include "route/run_state.h"

namespace gate {

void RefreshStatusLabels(std::map<std::string, std::string>& labels, ClientProcess& clients,
                         GameServerProcess& route) {
    server::GateRunState& runState = server::GetGateRunState();
    LogObject& log = diag::GetLog();
    char text[256];
    // The online count is read once, so the three labels that show it agree within one refresh.
    int online = clients.GetOnlineCount();
    std::snprintf(text, sizeof text, "Online Count: %d Disconnecting Player: %d", online,
                  clients.GetKickListCount());
    labels["gbCurrentPlayer"] = text;
    std::snprintf(text, sizeof text, "Online Count: %d", online);
    labels["gbCurrentPlayerOnline"] = text;
    labels["lab_C2R"] = clients.GetRecvSpeedText();
    labels["lab_R2C"] = clients.GetSendInfoText();
    labels["lab_R2G"] = route.GetRecvSpeedText();
    labels["lab_G2R"] = route.GetSendSpeedText();
    std::snprintf(text, sizeof text, "ToGameServerSendByte : %d byte", route.GetLastSendBytes());
    labels["labCurSendLen"] = text;
    std::snprintf(text, sizeof text, "TotalConnect : %d", online);
    labels["lab_RClient"] = text;
    // The line joins the packet pool's current and peak use, the route link's dropped count and
    // the run state's disconnect count.
    std::snprintf(text, sizeof text, "TotalPack : %d, Max : %d, Discard : %d, RouterReconnect: %d",
                  GetPacketPool().InUseCount(), GetPacketPool().PeakInUse(),
                  route.GetDroppedCount(), runState.GetDisconnectCount());
    labels["labPackTotal"] = text;
    double lastFatal = log.lastFatalErrorTime();
    // A last fatal time of 0.0 leaves out the ErrorTime part.
    if (lastFatal == 0.0) {
        std::snprintf(text, sizeof text, "FatalError : %d", log.fatalErrorCount());
    } else {
        std::snprintf(text, sizeof text, "FatalError : %d, ErrorTime : %s", log.fatalErrorCount(),
                      diag::TimeOfDayText(lastFatal).c_str());
    }
    labels["labFatalErrorCount"] = text;
    // The light is only ever set here, never cleared. Once any fatal or ordinary error has been
    // counted, the entry keeps "clHotLight" on later refreshes until something else changes it.
    if (log.fatalErrorCount() > 0 || log.errorCount() > 0) labels["lblStatusLight"] = "clHotLight";
    std::snprintf(text, sizeof text, "LogFatalError : %d", log.logFatalErrorCount());
    labels["lblLogErrCount"] = text;
    // Clients relayed by trusted load balancers (PROXY headers), the balancers' health checks,
    // and connections closed for a missing or broken header.
    std::snprintf(text, sizeof text,
                  "ProxyRelayed : %llu, ProxyLocal : %llu, ProxyHeaderFail : %llu",
                  static_cast<unsigned long long>(clients.GetProxyRelayedCount()),
                  static_cast<unsigned long long>(clients.GetProxyLocalCount()),
                  static_cast<unsigned long long>(clients.GetProxyFailureCount()));
    labels["labProxy"] = text;
}

}  // namespace gate
