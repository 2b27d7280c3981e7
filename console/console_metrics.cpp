// The console's metric families and the sample they are fed from.
#include "console/console_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/connect_static.h"
#include "client/kick_counters.h"
#include "modules/log_object.h"
#include "packet/packet_pool.h"
#include "route/run_state.h"

namespace console {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::Counter;
using prometheus::Gauge;

constexpr std::array<const char*, 38> kNetServiceNames = {
    "MAX_CLIENT",
    "RECV_TOTAL_BYTE",
    "SEND_TOTAL_BYTE",
    "OPCOUNT",
    "RECV_QUEUE",
    "SEND_QUEUE",
    "SEND_STREAM_SIZE",
    "FREE_CLIENT_POOL",
    "WAIT_PROCESS_SENDCOUNT",
    "ALLOCED_OPCOUNT",
    "PUSH_RECV_MSG_TOTAL",
    "PUSH_SEND_MSG_TOTAL",
    "POP_RECV_MSG_TOTAL",
    "POP_SEND_MSG_TOTAL",
    "COMMIT_SEND_TOTALBYTE",
    "NETMSG_OBJPOOL_COUNT",
    "NETMSG_OBJPOOL_FREE_COUNT",
    "NETMSG_IOCP_SEND_RETRY",
    "NETMSG_WSASEND_RETRY",
    "NETMSG_WSASEND_PENDING",
    "NETMSG_WRITECOUNT",
    "NETMSG_WSASEND_RETURN_ZERO",
    "MAXQUEUE_KICKOUT",
    "REFUSE_CONNECTBYSEND_COUNT",
    "REFUSE_CONNECTBYRECV_COUNT",
    "FIND_HACKER_KICK_OUT",
    "DROP_PACK_COUNT",
    "TIME_KICK_OUT_COUNT",
    "COMKEY_NULL_ERROR_COUNT",
    "IOHANDLE_OLP_NULL_ERROR_COUNT",
    "RET_ERROR_COUNT",
    "CLIENTNORMAL_DIS_COUNT",
    "MAX_CONNECT_REFUSE_COUNT",
    "CHECK_HACKREFUSE_COUNT",
    "INITIATIVE_CLOSESOCKET_COUNT",
    "POST_RECV_ERR_COUNT",
    "POST_SEND_ERR_COUNT",
    "POST_ACCEPT_ERR_COUNT",
};

constexpr std::array<const char*, 9> kLevelNames = {"nomal",  "info",  "debug", "pywarn", "warn",
                                                    "design", "pyerr", "error", "fatal"};

double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double CpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

struct ConsoleMetrics::Families {
    explicit Families(prometheus::Registry& r)
        : online(BuildGauge()
                     .Name("vevidor_clients_online")
                     .Help("Client sessions online")
                     .Register(r)
                     .Add({})),
          pooled(BuildGauge()
                     .Name("vevidor_client_sessions_pooled")
                     .Help("Client session objects in the pool")
                     .Register(r)
                     .Add({})),
          accepted(BuildCounter()
                       .Name("vevidor_connections_accepted_total")
                       .Help("Client connections accepted")
                       .Register(r)
                       .Add({})),
          refused(BuildCounter()
                      .Name("vevidor_connections_refused_total")
                      .Help("Client connections refused, by cause")
                      .Register(r)),
          kicks(BuildCounter()
                    .Name("vevidor_kicks_total")
                    .Help("Clients kicked, by reason")
                    .Register(r)),
          clientBytes(BuildCounter()
                          .Name("vevidor_client_bytes_total")
                          .Help("Bytes on the client connections, by direction")
                          .Register(r)),
          clientMessages(BuildCounter()
                             .Name("vevidor_client_messages_total")
                             .Help("Network service messages taken by the gate, by direction")
                             .Register(r)),
          routeReceived(BuildCounter()
                            .Name("vevidor_route_received_bytes_total")
                            .Help("Bytes read from the route server link")
                            .Register(r)
                            .Add({})),
          routeSentBodies(BuildCounter()
                              .Name("vevidor_route_sent_body_bytes_total")
                              .Help("Packet body bytes written to the route server link (without "
                                    "heads and framing)")
                              .Register(r)
                              .Add({})),
          routeUp(BuildGauge()
                      .Name("vevidor_route_link_up")
                      .Help("1 while the route server link is connected")
                      .Register(r)
                      .Add({})),
          routeDisconnects(BuildCounter()
                               .Name("vevidor_route_disconnects_total")
                               .Help("Route server link disconnections")
                               .Register(r)
                               .Add({})),
          packetsInUse(BuildGauge()
                           .Name("vevidor_packet_pool_in_use")
                           .Help("Server packets of the pool in use")
                           .Register(r)
                           .Add({})),
          packetsPeak(BuildGauge()
                          .Name("vevidor_packet_pool_in_use_peak")
                          .Help("Most server packets ever in use")
                          .Register(r)
                          .Add({})),
          logLines(BuildCounter()
                       .Name("vevidor_log_lines_total")
                       .Help("Log lines written, by level")
                       .Register(r)),
          scriptErrors(BuildCounter()
                           .Name("vevidor_script_errors_total")
                           .Help("Script errors written to the log")
                           .Register(r)
                           .Add({})),
          netService(BuildGauge()
                         .Name("vevidor_net_service_statistic")
                         .Help("Statistics of the client network service, by name")
                         .Register(r)),
          cpu(BuildCounter()
                  .Name("vevidor_process_cpu_seconds_total")
                  .Help("CPU time of the gate process")
                  .Register(r)
                  .Add({})),
          resident(BuildGauge()
                       .Name("vevidor_process_resident_memory_bytes")
                       .Help("Resident memory of the gate process")
                       .Register(r)
                       .Add({})) {}

    Gauge& online;
    Gauge& pooled;
    Counter& accepted;
    prometheus::Family<Counter>& refused;
    prometheus::Family<Counter>& kicks;
    prometheus::Family<Counter>& clientBytes;
    prometheus::Family<Counter>& clientMessages;
    Counter& routeReceived;
    Counter& routeSentBodies;
    Gauge& routeUp;
    Counter& routeDisconnects;
    Gauge& packetsInUse;
    Gauge& packetsPeak;
    prometheus::Family<Counter>& logLines;
    Counter& scriptErrors;
    prometheus::Family<Gauge>& netService;
    Counter& cpu;
    Gauge& resident;
};

const std::array<const char*, 38>& ConsoleMetrics::NetServiceNames() {
    return kNetServiceNames;
}

MetricsSample TakeMetricsSample(IConsoleHost& host, ClientProcess& clients, LogObject& log) {
    MetricsSample s;
    s.clientsOnline = clients.GetOnlineCount();
    s.sessionsPooled = clients.GetPoolSize();
    for (const tagConnectStaticByIP& record : clients.GetConnectStatic().snapshot()) {
        s.connectionsAccepted += static_cast<double>(record.totalConnections);
    }
    if (INetService* service = clients.GetService()) {
        for (int id = 0; id < 38; ++id)
            s.netService[static_cast<std::size_t>(id)] = service->GetParam(id);
    }
    auto stat = [&s](int id) {
        return static_cast<double>(s.netService[static_cast<std::size_t>(id)]);
    };
    s.refused["max_connections"] = stat(32);
    s.refused["send_queue"] = stat(23);
    s.refused["recv_queue"] = stat(24);
    s.refused["hack_check"] = stat(33);
    double blackListHits = 0;
    CAcceptFilter& accept = clients.GetAcceptFilter();
    if (accept.mode() == CAcceptFilter::kModeBlackList) {
        for (const tagAcceptRec& record : accept.snapshot())
            blackListHits += static_cast<double>(record.hitCount);
    }
    s.refused["black_list"] = blackListHits;
    KickCounters& kicks = KickCounters::instance();
    auto kicked = [&kicks](KickCause cause) { return static_cast<double>(kicks.get(cause)); };
    s.kicks["102"] = kicked(KickCause::kWrongVersion);
    s.kicks["108"] = kicked(KickCause::kPackTooLong);
    s.kicks["109"] = kicked(KickCause::kPackPile);
    s.kicks["route"] = kicked(KickCause::kRouteServer);
    s.kicks["other"] = kicked(KickCause::kOther);
    s.kicks["time_out"] = stat(27);
    s.kicks["send_pile"] = stat(22);
    s.kicks["hack"] = stat(25);
    s.clientBytesIn = stat(1);
    s.clientBytesOut = stat(2);
    s.clientMessagesIn = stat(12);
    s.clientMessagesOut = stat(13);
    IConsoleHost::RouteTraffic route = host.routeTraffic();
    s.routeBytesIn = route.bytesIn;
    s.routeBytesOut = route.bytesOut;
    server::GateRunState& runState = server::GetGateRunState();
    s.routeLinkUp = runState.IsRouteConnected() ? 1 : 0;
    s.routeDisconnects = runState.GetDisconnectCount() > 0 ? runState.GetDisconnectCount() : 0;
    s.packetsInUse = GetPacketPool().InUseCount();
    s.packetsPeak = GetPacketPool().PeakInUse();
    for (int level = 0; level < 9; ++level)
        s.logLines[static_cast<std::size_t>(level)] = log.levelCount(level);
    s.cpuSeconds = CpuSeconds();
    s.residentBytes = ResidentBytes();
    return s;
}

ConsoleMetrics::ConsoleMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      families_(std::make_unique<Families>(*registry_)) {}

ConsoleMetrics::~ConsoleMetrics() = default;

void ConsoleMetrics::add(Counter& counter, const std::string& key, double value) {
    auto [it, fresh] = last_.try_emplace(key, 0.0);
    double growth = value >= it->second ? value - it->second : value;
    it->second = value;
    if (growth > 0) counter.Increment(growth);
}

void ConsoleMetrics::update(const MetricsSample& s) {
    std::lock_guard<std::mutex> guard(lock_);
    Families& f = *families_;
    f.online.Set(s.clientsOnline);
    f.pooled.Set(s.sessionsPooled);
    add(f.accepted, "accepted", s.connectionsAccepted);
    for (const auto& [cause, value] : s.refused)
        add(f.refused.Add({{"cause", cause}}), "refused." + cause, value);
    for (const auto& [reason, value] : s.kicks)
        add(f.kicks.Add({{"reason", reason}}), "kicks." + reason, value);
    add(f.clientBytes.Add({{"direction", "received"}}), "cb.in", s.clientBytesIn);
    add(f.clientBytes.Add({{"direction", "sent"}}), "cb.out", s.clientBytesOut);
    add(f.clientMessages.Add({{"direction", "received"}}), "cm.in", s.clientMessagesIn);
    add(f.clientMessages.Add({{"direction", "sent"}}), "cm.out", s.clientMessagesOut);
    add(f.routeReceived, "rb.in", s.routeBytesIn);
    add(f.routeSentBodies, "rb.out", s.routeBytesOut);
    f.routeUp.Set(s.routeLinkUp);
    add(f.routeDisconnects, "route.disconnects", s.routeDisconnects);
    f.packetsInUse.Set(s.packetsInUse);
    f.packetsPeak.Set(s.packetsPeak);
    for (std::size_t level = 0; level < s.logLines.size(); ++level) {
        add(f.logLines.Add({{"level", kLevelNames[level]}}),
            std::string("log.") + kLevelNames[level], s.logLines[level]);
    }
    add(f.scriptErrors, "script.errors", s.logLines[kLevelPyErr]);
    for (std::size_t id = 0; id < s.netService.size(); ++id) {
        f.netService.Add({{"name", kNetServiceNames[id]}})
            .Set(static_cast<double>(s.netService[id]));
    }
    add(f.cpu, "cpu", s.cpuSeconds);
    f.resident.Set(s.residentBytes);
}

std::string ConsoleMetrics::text() const {
    std::lock_guard<std::mutex> guard(lock_);
    return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace console
