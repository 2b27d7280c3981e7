// The console's metrics: one row per metric (name, type, help, labels, source), and the
// registry, sample and exposition made from the rows.
#include "console/console_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/latency_histogram.h"
#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/client_user.h"
#include "client/close_reason.h"
#include "client/connect_static.h"
#include "client/refuse_reason.h"
#include "modules/log_object.h"
#include "packet/packet_pool.h"
#include "route/run_state.h"

namespace console {
namespace {

using netsvc::StatId;
using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;
constexpr MetricType kCounter = MetricType::kCounter;
constexpr MetricType kGauge = MetricType::kGauge;
constexpr MetricType kHistogram = MetricType::kHistogram;

// Names of the log levels, used as the "level" label; the position in the array is the level
// number passed to levelCount, so entry 0 labels level 0 and so on up to 8.
constexpr std::array<const char*, 9> kLevelNames = {"nomal",  "info",  "debug", "pywarn", "warn",
                                                    "design", "pyerr", "error", "fatal"};

// /proc/self/stat fields after the command name (which may hold spaces), from field 3 on.
std::vector<std::string> ProcessStatFields() {
    // An unreadable file leaves the line empty, so no ')' is found and the result is empty.
    std::ifstream file("/proc/self/stat");
    std::string line;
    std::getline(file, line);
    std::vector<std::string> fields;
    // The command name sits in parentheses and may itself hold spaces or ')', so the split starts
    // after the last ')'. The first field then pushed is field 3 of the stat line, so index i
    // holds field i + 3.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Resident memory: the second number of /proc/self/statm is in pages and is scaled by the page
// size. An unreadable file gives 0.
double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Virtual memory: the first number of /proc/self/statm (the total size in pages) times the page
// size, or 0 when it cannot be read.
double VirtualBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    if (!(statm >> pages)) return 0;
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// User plus system CPU time of the whole process. For example, 1 s and 500000 µs of user time with
// 0 of system time gives 1.5. A failing getrusage gives 0.
double CpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds since the epoch at which the process started: the boot time (/proc/stat "btime") plus
// the start time in clock ticks (/proc/self/stat field 22). Read once: it does not change.
double StartTimeSeconds() {
    // The static lambda runs on the first call only; every later call returns the same value,
    // including 0 when the first read failed.
    static const double start = [] {
        std::ifstream stat("/proc/stat");
        double bootTime = 0;
        for (std::string key; stat >> key;) {
            if (key == "btime") {
                stat >> bootTime;
                break;
            }
        }
        const std::vector<std::string> fields = ProcessStatFields();
        // When btime is missing or the stat line has too few fields, the start time is reported as
        // 0.
        if (bootTime == 0 || fields.size() < 20) return 0.0;
        // Index 19 is field 22 because the fields are counted from field 3 (19 + 3). The value is
        // in clock ticks since boot and is turned into seconds with _SC_CLK_TCK.
        const double ticks = std::strtod(fields[19].c_str(), nullptr);  // field 22
        return bootTime + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }();
    return start;
}

// Counts the entries of /proc/self/fd. An error when opening or advancing the iterator stops the
// loop and returns the count reached so far.
double OpenFiles() {
    std::error_code ec;
    double count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

double MaxFiles() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // An unlimited soft limit is reported as 0 rather than as the RLIM_INFINITY value.
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<double>(limit.rlim_cur);
}

// A metric without labels.
MetricSeriesList One(double value) {
    // The series is built as {labels, value, buckets}: no label values and no buckets, so it fits
    // rows with an empty label list.
    return {{{}, value, {}}};
}

// A metric with one label: a series per entry, in the map's order.
MetricSeriesList ByLabel(const std::map<std::string, double>& values) {
    MetricSeriesList out;
    // std::map orders its keys, so the series come out sorted by label. The disconnect row, for
    // example, gives "peer", "service", "socket_error".
    for (const auto& [label, value] : values) out.push_back({{label}, value, {}});
    return out;
}

// Two series by "direction": "received", then "sent".
MetricSeriesList ByDirection(double received, double sent) {
    return {{{"received"}, received, {}}, {{"sent"}, sent, {}}};
}

double Closes(CloseReason reason) {
    // The process-wide close counter of that reason, the same count SessionsEnded and
    // KicksByReason expose.
    return static_cast<double>(CloseCounters::instance().get(reason));
}

MetricSeriesList RefusedByCause(const GateReadings& g) {
    // The gate's own refusals by reason; the network service refuses at its accept for want of
    // a slot (capacity), for its attack check and for its queue limits before the gate sees the
    // connection, and those are added under the same names.
    const RefuseCounters& refusals = RefuseCounters::instance();
    MetricSeriesList out;
    // One series for each refuse reason, in enum order, named by RefuseReasonName. The two
    // network-service counts are added into the matching reasons so a scrape shows one total per
    // cause.
    for (std::size_t i = 0; i < kRefuseReasonCount; ++i) {
        const auto reason = static_cast<RefuseReason>(i);
        double value = static_cast<double>(refusals.get(reason));
        if (reason == RefuseReason::kCapacity) value += g.stat(netsvc::kStatMaxConnectRefuse);
        if (reason == RefuseReason::kAttackCheck) value += g.stat(netsvc::kStatHackRefuse);
        out.push_back({{std::string(RefuseReasonName(reason))}, value, {}});
    }
    // The service's queue-limit refusals have no refuse reason of their own, so they are appended
    // as two extra causes after the enum's reasons.
    out.push_back({{"send_queue"}, g.stat(netsvc::kStatRefuseBySend), {}});
    out.push_back({{"recv_queue"}, g.stat(netsvc::kStatRefuseByRecv), {}});
    return out;
}

// Kicks by origin and reason: the route server's, the operator's (one or a selection, and Kick
// All), the gate's own protocol kicks, and the network service's closes for its time-out and
// its send limits. Each client kicked once per connection (the close counters).
MetricSeriesList KicksByReason(const GateReadings& g) {
    // Each series carries two label values, origin then the reason's name, to match the row's
    // {"origin", "reason"} labels. Three close reasons share the "protocol" origin.
    auto kick = [](const char* origin, CloseReason reason) {
        return MetricSeries{{origin, std::string(CloseReasonName(reason))}, Closes(reason), {}};
    };
    return {kick("route", CloseReason::kKickedByRoute),
            kick("console_one", CloseReason::kKickedByConsole),
            kick("console_all", CloseReason::kConsoleKickAll),
            kick("protocol", CloseReason::kWrongVersion),
            kick("protocol", CloseReason::kTooLong),
            kick("protocol", CloseReason::kPile),
            {{"service", "time_out"}, g.stat(netsvc::kStatTimeKick), {}},
            {{"service", "send_limit"}, g.stat(netsvc::kStatMaxQueueKick), {}}};
}

// What kind of end a close reason is: an ordinary one (the client or the balancer's health check
// left, the service's time-out or limits), a kick, a protocol error, a refusal at accept, or a
// failure of the gate's side (a write, the route link).
const char* CloseClass(CloseReason reason) {
    // Every enum value is listed. The return after the switch covers a value outside the enum and
    // classes it as "failure".
    switch (reason) {
        case CloseReason::kPeerClosed:
        case CloseReason::kClosedByService:
        case CloseReason::kProxyLocal:
            return "ordinary";
        case CloseReason::kKickedByRoute:
        case CloseReason::kKickedByConsole:
        case CloseReason::kConsoleKickAll:
        case CloseReason::kWrongVersion:
        case CloseReason::kTooLong:
        case CloseReason::kPile:
            return "kick";
        case CloseReason::kBadFrame:
        case CloseReason::kBadProxyHeader:
        case CloseReason::kStaleFrame:
        case CloseReason::kHandshakeTimeout:
            return "protocol_error";
        case CloseReason::kRefused:
            return "refused";
        case CloseReason::kSendFailure:
        case CloseReason::kRouteLinkLost:
        case CloseReason::kRouteReconnect:
            return "failure";
    }
    return "failure";
}

MetricSeriesList SessionsEnded(const GateReadings&) {
    MetricSeriesList out;
    // One series for each close reason, labelled by its name and by its class from CloseClass, so
    // a reason's count appears under exactly one class.
    for (std::size_t i = 0; i < kCloseReasonCount; ++i) {
        const auto reason = static_cast<CloseReason>(i);
        out.push_back(
            {{std::string(kCloseReasonNames[i]), CloseClass(reason)}, Closes(reason), {}});
    }
    return out;
}

MetricSeriesList LogLinesByLevel(const GateReadings& g) {
    MetricSeriesList out;
    for (int level = 0; level < static_cast<int>(kLevelNames.size()); ++level)
        out.push_back({{kLevelNames[static_cast<std::size_t>(level)]},
                       static_cast<double>(g.log.levelCount(level)),
                       {}});
    return out;
}

// The network service statistics that are levels, not totals (modules/net_service.h).
constexpr bool IsLevel(int id) {
    // Every statistic id not listed here counts as a total, so each id belongs to exactly one of
    // the two net service rows.
    switch (id) {
        case netsvc::kStatMaxClient:
        case netsvc::kStatOpCount:
        case netsvc::kStatRecvQueue:
        case netsvc::kStatSendQueue:
        case netsvc::kStatSendStreamSize:
        case netsvc::kStatFreeClientPool:
        case netsvc::kStatWaitProcessSend:
        case netsvc::kStatMsgPoolCount:
        case netsvc::kStatMsgPoolFree:
        case netsvc::kStatSendPending:
            return true;
        default:
            return false;
    }
}

// The statistics of one nature, labelled with their names.
MetricSeriesList NetServiceStats(const GateReadings& g, bool levels) {
    MetricSeriesList out;
    // levels = true keeps the gauges and false keeps the totals; each kept id is labelled with its
    // entry in kStatNames.
    for (int id = 0; id < netsvc::kStatCount; ++id) {
        if (IsLevel(id) != levels) continue;
        out.push_back({{netsvc::kStatNames[id]}, g.stat(static_cast<StatId>(id)), {}});
    }
    return out;
}

// Connections that passed every accept check and were admitted: refusals are not among them.
double ConnectionsAccepted(const GateReadings&) {
    // Read from the refuse counters, which count admissions apart from the refusals.
    return static_cast<double>(RefuseCounters::instance().accepted());
}

// Packets waiting in the sessions' queues: route-bound (for the route link's send step) and
// client-bound (grouped for the send pass), plus the gate's own records for the route link.
MetricSeriesList QueueDepths(const GateReadings& g) {
    // The route-bound depth starts from the gate's own records waiting for the route link; each
    // session's route queue is then added to it.
    double toRoute = g.host.routeTraffic().ownQueue;
    double toClients = 0;
    const int pool = g.clients.GetPoolSize();
    for (int i = 0; i < pool; ++i) {
        ClientUser* session = g.clients.GetClientByIndex(i);
        // Pool slots without a session are skipped, so an empty pool gives two zero series.
        if (session == nullptr) continue;
        toRoute += session->GetRouteQueue().GetCount();
        toClients += session->GetSendCount();
    }
    return {{{"to_route"}, toRoute, {}}, {{"to_client"}, toClients, {}}};
}

std::vector<double> LatencyBounds() {
    // One upper bound per histogram bound index, in seconds, in index order. Every histogram row
    // is registered with this list.
    std::vector<double> bounds;
    for (int k = 0; k < latency::Histogram::kBounds; ++k)
        bounds.push_back(latency::Histogram::UpperBoundSeconds(k));
    return bounds;
}

MetricSeriesList Latency(latency::RelayLatency which) {
    const latency::Histogram::Reading reading = latency::RelayHistogram(which).read();
    // The value field carries the sum of observed seconds, and buckets carries the per-bucket
    // counts of the reading; update turns both into growth since the last scrape.
    MetricSeries series{{}, reading.sumSeconds, {}};
    for (std::uint64_t n : reading.counts) series.buckets.push_back(static_cast<double>(n));
    return {series};
}

#ifndef VEVIDOR_BUILD_VERSION
// Builds that do not define the version or build id report "unknown" in the build_info labels.
#define VEVIDOR_BUILD_VERSION "unknown"
#endif
#ifndef VEVIDOR_BUILD_ID
#define VEVIDOR_BUILD_ID "unknown"
#endif

}  // namespace

// Built once on first use. The rows' order is the index that ties everything together:
// TakeMetricsSample yields one series list per row in this order, and the constructor and update
// of ConsoleMetrics match sample.rows[i] and their families to rows[i]. A new row may go anywhere,
// since all three follow this same list.
const std::vector<MetricRow>& MetricRows() {
    using G = const GateReadings&;
    using latency::RelayLatency;
    static const std::vector<MetricRow> rows = {
        {"vevidor_build_info",
         kGauge,
         "Always 1: the gate's version and build (source revision)",
         {"version", "build_id"},
         [](G) {
             // The two label values follow the order of the row's labels: version first, then
             // build id.
             return MetricSeriesList{{{VEVIDOR_BUILD_VERSION, VEVIDOR_BUILD_ID}, 1, {}}};
         }},
        {"vevidor_clients_online",
         kGauge,
         "Client sessions online",
         {},
         [](G g) { return One(g.clients.GetOnlineCount()); }},
        {"vevidor_client_sessions_pooled",
         kGauge,
         "Client session objects in the pool",
         {},
         [](G g) { return One(g.clients.GetPoolSize()); }},
        {"vevidor_capacity_clients",
         kGauge,
         "Client connections the listener takes at most (its capacity at the last start)",
         {},
         [](G g) { return One(g.stat(netsvc::kStatMaxClient)); }},
        {"vevidor_listener_up",
         kGauge,
         "1 while the client listener is running",
         {},
         [](G g) {
             // A null service counts as not running, so the gauge reads 0 before the listener
             // exists.
             INetService* service = g.clients.GetService();
             return One(service != nullptr && service->IsRunning() ? 1 : 0);
         }},
        {"vevidor_draining",
         kGauge,
         "1 while the gate drains: it takes no new clients and stops once they have left",
         {},
         [](G) { return One(server::GetGateRunState().IsDraining() ? 1 : 0); }},
        {"vevidor_connections_accepted_total",
         kCounter,
         "Client connections accepted and admitted (refused ones are not among them)",
         {},
         [](G g) { return One(ConnectionsAccepted(g)); }},
        {"vevidor_connections_refused_total",
         kCounter,
         "Client connections refused, by cause (not_serving, black_list, white_list, capacity, "
         "attack_check, per_address, proxy_header, send_queue, recv_queue)",
         {"cause"},
         RefusedByCause},
        {"vevidor_kicks_total",
         kCounter,
         "Clients kicked, by origin (route, console_one, console_all, protocol, service) and "
         "reason",
         {"origin", "reason"},
         KicksByReason},
        {"vevidor_client_sessions_ended_total",
         kCounter,
         "Client sessions ended, by close reason and its class (ordinary, kick, protocol_error, "
         "refused, failure)",
         {"reason", "class"},
         SessionsEnded},
        {"vevidor_proxy_header_failures_total",
         kCounter,
         "Client connections closed for a malformed, oversized or second PROXY or forwarding "
         "header",
         {},
         [](G) { return One(Closes(CloseReason::kBadProxyHeader)); }},
        {"vevidor_client_bytes_total",
         kCounter,
         "Bytes on the client connections, by direction",
         {"direction"},
         [](G g) {
             // Received first, then sent, matching ByDirection's "received" and "sent" labels.
             return ByDirection(g.stat(netsvc::kStatRecvBytes), g.stat(netsvc::kStatSendBytes));
         }},
        {"vevidor_client_messages_total",
         kCounter,
         "Network service messages of client connections taken by the gate (received: data, "
         "connects, closes), and sends completely written (sent)",
         {"direction"},
         [](G g) {
             return ByDirection(g.stat(netsvc::kStatPopRecvMsg), g.stat(netsvc::kStatPopSendMsg));
         }},
        {"vevidor_client_disconnects_total",
         kCounter,
         "Client connections ended, by who ended them: the peer's orderly close, a socket error "
         "(a reset, most often by the client), the network service (the gate's close, time-out, "
         "limits)",
         {"by"},
         [](G g) {
             return ByLabel({{"peer", g.stat(netsvc::kStatNormalClose)},
                             {"socket_error", g.stat(netsvc::kStatErrorClose)},
                             {"service", g.stat(netsvc::kStatServiceClose)}});
         }},
        {"vevidor_route_received_bytes_total",
         kCounter,
         "Bytes read from the route server link",
         {},
         [](G g) { return One(g.host.routeTraffic().bytesIn); }},
        {"vevidor_route_sent_body_bytes_total",
         kCounter,
         "Packet body bytes written to the route server link (without heads and framing)",
         {},
         [](G g) { return One(g.host.routeTraffic().bytesOut); }},
        {"vevidor_route_packets_total",
         kCounter,
         "Server packets on the route server link, by direction (the gate's own records included)",
         {"direction"},
         [](G g) {
             // Read once so that both directions come from the same RouteTraffic value.
             const IConsoleHost::RouteTraffic traffic = g.host.routeTraffic();
             return ByDirection(traffic.packetsIn, traffic.packetsOut);
         }},
        {"vevidor_route_link_up",
         kGauge,
         "1 while the route server link is connected",
         {},
         [](G) { return One(server::GetGateRunState().IsRouteConnected() ? 1 : 0); }},
        {"vevidor_route_disconnects_total",
         kCounter,
         "Route server link disconnections (each is followed by a reconnect attempt)",
         {},
         [](G) {
             // A count that is not above zero is exposed as 0.
             auto count = server::GetGateRunState().GetDisconnectCount();
             return One(count > 0 ? static_cast<double>(count) : 0);
         }},
        {"vevidor_queued_packets",
         kGauge,
         "Packets waiting in the gate, by direction (to_route: for the route link, to_client: "
         "grouped for the clients)",
         {"direction"},
         QueueDepths},
        {"vevidor_relay_to_route_seconds",
         kHistogram,
         "Time a client packet spends in the gate: from the cut of its received chunk to the "
         "route link's send step that writes it",
         {},
         [](G) { return Latency(RelayLatency::kToRoute); },
         LatencyBounds()},
        {"vevidor_relay_to_client_seconds",
         kHistogram,
         "Time an answer spends in the gate: from the route receive thread taking its chunk to "
         "the send pass writing it to the client (grouping delay included)",
         {},
         [](G) { return Latency(RelayLatency::kToClient); },
         LatencyBounds()},
        {"vevidor_route_round_trip_seconds",
         kHistogram,
         "Route server round trip as the gate sees it: per session, from the send step writing "
         "its packets to the route link to the next packet back for it (a session the route "
         "server does not answer starts no new trip until it does)",
         {},
         [](G) { return Latency(RelayLatency::kRouteTrip); },
         LatencyBounds()},
        {"vevidor_packet_pool_in_use",
         kGauge,
         "Server packets of the pool in use",
         {},
         [](G) { return One(GetPacketPool().InUseCount()); }},
        {"vevidor_packet_pool_in_use_peak",
         kGauge,
         "Most server packets ever in use",
         {},
         [](G) { return One(GetPacketPool().PeakInUse()); }},
        {"vevidor_log_lines_total",
         kCounter,
         "Log lines written, by level",
         {"level"},
         LogLinesByLevel},
        {"vevidor_script_errors_total",
         kCounter,
         "Script errors written to the log",
         {},
         [](G g) { return One(g.log.levelCount(kLevelPyErr)); }},
        {"vevidor_net_service_total",
         kCounter,
         "Cumulative statistics of the client network service, by name",
         {"name"},
         [](G g) { return NetServiceStats(g, false); }},
        {"vevidor_net_service_level",
         kGauge,
         "Current levels of the client network service, by name",
         {"name"},
         [](G g) { return NetServiceStats(g, true); }},
        {"process_cpu_seconds_total",
         kCounter,
         "Total user and system CPU time spent in seconds",
         {},
         [](G) { return One(CpuSeconds()); }},
        {"process_resident_memory_bytes",
         kGauge,
         "Resident memory size in bytes",
         {},
         [](G) { return One(ResidentBytes()); }},
        {"process_virtual_memory_bytes",
         kGauge,
         "Virtual memory size in bytes",
         {},
         [](G) { return One(VirtualBytes()); }},
        {"process_start_time_seconds",
         kGauge,
         "Start time of the process since unix epoch in seconds",
         {},
         [](G) { return One(StartTimeSeconds()); }},
        {"process_open_fds",
         kGauge,
         "Number of open file descriptors",
         {},
         [](G) { return One(OpenFiles()); }},
        {"process_max_fds",
         kGauge,
         "Maximum number of open file descriptors",
         {},
         [](G) { return One(MaxFiles()); }},
    };
    // Each row is {name, type, help, labels, source} plus, for histograms, the bucket bounds. A
    // source's series must each carry exactly as many label values as the row has label names.
    return rows;
}

// A health problem wins. Without one, draining alone makes the gate not ready. For example, ("",
// draining) gives "draining", ("route link down", any) gives that text, and ("", not draining)
// gives "", which means ready.
std::string ReadinessProblem(const std::string& healthProblem) {
    if (!healthProblem.empty()) return healthProblem;
    return server::GetGateRunState().IsDraining() ? "draining" : "";
}

MetricsSample TakeMetricsSample(IConsoleHost& host, ClientProcess& clients, LogObject& log) {
    // The statistics are copied once, so every row of this sample reads the same snapshot. Without
    // a service they stay as GateReadings holds them.
    GateReadings readings{host, clients, log};
    if (INetService* service = clients.GetService()) {
        for (int id = 0; id < netsvc::kStatCount; ++id)
            readings.stats[static_cast<std::size_t>(id)] = service->GetParam(id);
    }
    MetricsSample sample;
    // Each source is called in row order, so sample.rows[i] belongs to MetricRows()[i].
    for (const MetricRow& row : MetricRows()) sample.rows.push_back(row.source(readings));
    return sample;
}

// The family of each row (the one of its type; the other is null).
struct ConsoleMetrics::Families {
    // Three parallel vectors with one entry per row. For each row only the vector of its type
    // holds a family; the other two hold null there.
    std::vector<prometheus::Family<Counter>*> counters;
    std::vector<prometheus::Family<Gauge>*> gauges;
    std::vector<prometheus::Family<Histogram>*> histograms;
};

ConsoleMetrics::ConsoleMetrics()
    : registry_(std::make_shared<prometheus::Registry>()), families_(std::make_unique<Families>()) {
    for (const MetricRow& row : MetricRows()) {
        prometheus::Family<Counter>* counter = nullptr;
        prometheus::Family<Gauge>* gauge = nullptr;
        prometheus::Family<Histogram>* histogram = nullptr;
        // Rows without labels get their single series added at once, so it is exposed from the
        // first scrape. Labelled series are added by update as their label values appear.
        if (row.type == kHistogram) {
            histogram =
                &prometheus::BuildHistogram().Name(row.name).Help(row.help).Register(*registry_);
            if (row.labels.empty()) histogram->Add({}, row.bounds);
        } else if (row.type == kCounter) {
            counter =
                &prometheus::BuildCounter().Name(row.name).Help(row.help).Register(*registry_);
            if (row.labels.empty()) counter->Add({});
        } else {
            gauge = &prometheus::BuildGauge().Name(row.name).Help(row.help).Register(*registry_);
            if (row.labels.empty()) gauge->Add({});
        }
        families_->counters.push_back(counter);
        families_->gauges.push_back(gauge);
        families_->histograms.push_back(histogram);
    }
}

ConsoleMetrics::~ConsoleMetrics() = default;

void ConsoleMetrics::update(const MetricsSample& sample) {
    // Held for the whole update, and text() takes the same lock, so a scrape never sees half of a
    // sample.
    std::lock_guard<std::mutex> guard(lock_);
    const std::vector<MetricRow>& rows = MetricRows();
    // Rows and sample are walked together up to the shorter of the two lengths.
    for (std::size_t i = 0; i < rows.size() && i < sample.rows.size(); ++i) {
        const MetricRow& row = rows[i];
        for (const MetricSeries& series : sample.rows[i]) {
            assert(series.labels.size() == row.labels.size());
            prometheus::Labels labels;
            // The key for a row's previous readings is the name followed by the label values after
            // "{" and ",". For example, "vevidor_client_bytes_total{received" for a labelled row,
            // or the plain name for an unlabelled one.
            std::string key = row.name;
            for (std::size_t l = 0; l < row.labels.size() && l < series.labels.size(); ++l) {
                labels.emplace(row.labels[l], series.labels[l]);
                key += (l == 0 ? "{" : ",") + series.labels[l];
            }
            if (row.type == kGauge) {
                // A gauge takes the reading as it is; Add returns the existing series when the
                // labels were added before.
                families_->gauges[i]->Add(labels).Set(series.value);
                continue;
            }
            if (row.type == kHistogram) {
                // Growth of each bucket and of the sum since the last scrape (a reading that
                // went back adds its new value, as for counters).
                std::vector<double>& last = lastBuckets_[key];
                // last holds the previous bucket counts followed by the previous sum at its back;
                // a key seen for the first time starts at all zeros.
                last.resize(series.buckets.size() + 1, 0.0);
                std::vector<double> growth(series.buckets.size());
                // If the sum or any bucket is below its last value, the whole reading counts as
                // growth. For example, last [2,5] with sum 1.0 and reading [3,5] with sum 1.4 give
                // growth [1,0] and 0.4, while a reading of [1,5] gives [1,5] and its full sum.
                bool wentBack = series.value < last.back();
                for (std::size_t b = 0; b < series.buckets.size(); ++b)
                    wentBack = wentBack || series.buckets[b] < last[b];
                for (std::size_t b = 0; b < series.buckets.size(); ++b)
                    growth[b] = wentBack ? series.buckets[b] : series.buckets[b] - last[b];
                const double sumGrowth = wentBack ? series.value : series.value - last.back();
                std::copy(series.buckets.begin(), series.buckets.end(), last.begin());
                last.back() = series.value;
                // ObserveMultiple needs one count per bound plus one for the bucket above every
                // bound; a reading of any other size updates last but observes nothing.
                if (growth.size() == row.bounds.size() + 1) {
                    families_->histograms[i]
                        ->Add(labels, row.bounds)
                        .ObserveMultiple(growth, sumGrowth);
                }
                continue;
            }
            // Counters only go up, so the reading's rise since the last update is added. For
            // example, last 10 and reading 14 add 4; a reading of 3 after 14 counts as a restart
            // and adds 3.
            Counter& counter = families_->counters[i]->Add(labels);
            auto [last, fresh] = last_.try_emplace(key, 0.0);
            double growth =
                series.value >= last->second ? series.value - last->second : series.value;
            last->second = series.value;
            // Zero growth adds nothing, but last is still updated above, so the next rise is
            // measured from this reading.
            if (growth > 0) counter.Increment(growth);
        }
    }
}

std::string ConsoleMetrics::text() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Serialises the whole registry in the Prometheus text format under the lock that update holds
    // while it writes.
    return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace console
