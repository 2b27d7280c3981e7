// The console's metrics: one row per metric (name, type, help, labels, source), and the
// registry, sample and exposition made from the rows.
#include "console/console_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cassert>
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

using netsvc::StatId;
using prometheus::Counter;
using prometheus::Gauge;
constexpr MetricType kCounter = MetricType::kCounter;
constexpr MetricType kGauge = MetricType::kGauge;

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

// A metric without labels.
MetricSeriesList One(double value) {
    return {{{}, value}};
}

// A metric with one label: a series per entry, in the map's order.
MetricSeriesList ByLabel(const std::map<std::string, double>& values) {
    MetricSeriesList out;
    for (const auto& [label, value] : values) out.push_back({{label}, value});
    return out;
}

// Two series by "direction": "received", then "sent".
MetricSeriesList ByDirection(double received, double sent) {
    return {{{"received"}, received}, {{"sent"}, sent}};
}

MetricSeriesList RefusedByCause(const GateReadings& g) {
    double blackListHits = 0;  // hits of listed addresses, in black-list mode only
    CAcceptFilter& accept = g.clients.GetAcceptFilter();
    if (accept.mode() == CAcceptFilter::kModeBlackList) {
        for (const tagAcceptRec& record : accept.snapshot())
            blackListHits += static_cast<double>(record.hitCount);
    }
    return ByLabel({{"max_connections", g.stat(netsvc::kStatMaxConnectRefuse)},
                    {"send_queue", g.stat(netsvc::kStatRefuseBySend)},
                    {"recv_queue", g.stat(netsvc::kStatRefuseByRecv)},
                    {"hack_check", g.stat(netsvc::kStatHackRefuse)},
                    {"black_list", blackListHits}});
}

// The gate's own kicks ("102", "108", "109" pile, "other", "route" ordered by the route
// server) and the network service's ("time_out", "send_pile", "hack").
MetricSeriesList KicksByReason(const GateReadings& g) {
    KickCounters& kicks = KickCounters::instance();
    auto kicked = [&kicks](KickCause cause) { return static_cast<double>(kicks.get(cause)); };
    return ByLabel({{"102", kicked(KickCause::kWrongVersion)},
                    {"108", kicked(KickCause::kPackTooLong)},
                    {"109", kicked(KickCause::kPackPile)},
                    {"route", kicked(KickCause::kRouteServer)},
                    {"other", kicked(KickCause::kOther)},
                    {"time_out", g.stat(netsvc::kStatTimeKick)},
                    {"send_pile", g.stat(netsvc::kStatMaxQueueKick)},
                    {"hack", g.stat(netsvc::kStatHackerFound)}});
}

MetricSeriesList LogLinesByLevel(const GateReadings& g) {
    MetricSeriesList out;
    for (int level = 0; level < static_cast<int>(kLevelNames.size()); ++level)
        out.push_back({{kLevelNames[static_cast<std::size_t>(level)]},
                       static_cast<double>(g.log.levelCount(level))});
    return out;
}

MetricSeriesList NetServiceByName(const GateReadings& g) {
    MetricSeriesList out;
    for (int id = 0; id < netsvc::kStatCount; ++id)
        out.push_back({{netsvc::kStatNames[id]}, g.stat(static_cast<StatId>(id))});
    return out;
}

double ConnectionsAccepted(const GateReadings& g) {
    double total = 0;
    for (const tagConnectStaticByIP& record : g.clients.GetConnectStatic().snapshot())
        total += static_cast<double>(record.totalConnections);
    return total;
}

}  // namespace

const std::vector<MetricRow>& MetricRows() {
    using G = const GateReadings&;
    static const std::vector<MetricRow> rows = {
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
        {"vevidor_connections_accepted_total",
         kCounter,
         "Client connections accepted",
         {},
         [](G g) { return One(ConnectionsAccepted(g)); }},
        {"vevidor_connections_refused_total",
         kCounter,
         "Client connections refused, by cause",
         {"cause"},
         RefusedByCause},
        {"vevidor_kicks_total", kCounter, "Clients kicked, by reason", {"reason"}, KicksByReason},
        {"vevidor_client_bytes_total",
         kCounter,
         "Bytes on the client connections, by direction",
         {"direction"},
         [](G g) {
             return ByDirection(g.stat(netsvc::kStatRecvBytes), g.stat(netsvc::kStatSendBytes));
         }},
        {"vevidor_client_messages_total",
         kCounter,
         "Network service messages taken by the gate, by direction",
         {"direction"},
         [](G g) {
             return ByDirection(g.stat(netsvc::kStatPopRecvMsg), g.stat(netsvc::kStatPopSendMsg));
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
        {"vevidor_route_link_up",
         kGauge,
         "1 while the route server link is connected",
         {},
         [](G) { return One(server::GetGateRunState().IsRouteConnected() ? 1 : 0); }},
        {"vevidor_route_disconnects_total",
         kCounter,
         "Route server link disconnections",
         {},
         [](G) {
             auto count = server::GetGateRunState().GetDisconnectCount();
             return One(count > 0 ? static_cast<double>(count) : 0);
         }},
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
        {"vevidor_net_service_statistic",
         kGauge,
         "Statistics of the client network service, by name",
         {"name"},
         NetServiceByName},
        {"vevidor_process_cpu_seconds_total",
         kCounter,
         "CPU time of the gate process",
         {},
         [](G) { return One(CpuSeconds()); }},
        {"vevidor_process_resident_memory_bytes",
         kGauge,
         "Resident memory of the gate process",
         {},
         [](G) { return One(ResidentBytes()); }},
    };
    return rows;
}

MetricsSample TakeMetricsSample(IConsoleHost& host, ClientProcess& clients, LogObject& log) {
    GateReadings readings{host, clients, log};
    if (INetService* service = clients.GetService()) {
        for (int id = 0; id < netsvc::kStatCount; ++id)
            readings.stats[static_cast<std::size_t>(id)] = service->GetParam(id);
    }
    MetricsSample sample;
    for (const MetricRow& row : MetricRows()) sample.rows.push_back(row.source(readings));
    return sample;
}

// The family of each row (the one of its type; the other is null).
struct ConsoleMetrics::Families {
    std::vector<prometheus::Family<Counter>*> counters;
    std::vector<prometheus::Family<Gauge>*> gauges;
};

ConsoleMetrics::ConsoleMetrics()
    : registry_(std::make_shared<prometheus::Registry>()), families_(std::make_unique<Families>()) {
    for (const MetricRow& row : MetricRows()) {
        prometheus::Family<Counter>* counter = nullptr;
        prometheus::Family<Gauge>* gauge = nullptr;
        if (row.type == kCounter) {
            counter =
                &prometheus::BuildCounter().Name(row.name).Help(row.help).Register(*registry_);
            if (row.labels.empty()) counter->Add({});
        } else {
            gauge = &prometheus::BuildGauge().Name(row.name).Help(row.help).Register(*registry_);
            if (row.labels.empty()) gauge->Add({});
        }
        families_->counters.push_back(counter);
        families_->gauges.push_back(gauge);
    }
}

ConsoleMetrics::~ConsoleMetrics() = default;

void ConsoleMetrics::update(const MetricsSample& sample) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::vector<MetricRow>& rows = MetricRows();
    for (std::size_t i = 0; i < rows.size() && i < sample.rows.size(); ++i) {
        const MetricRow& row = rows[i];
        for (const MetricSeries& series : sample.rows[i]) {
            assert(series.labels.size() == row.labels.size());
            prometheus::Labels labels;
            std::string key = row.name;
            for (std::size_t l = 0; l < row.labels.size() && l < series.labels.size(); ++l) {
                labels.emplace(row.labels[l], series.labels[l]);
                key += (l == 0 ? "{" : ",") + series.labels[l];
            }
            if (row.type == kGauge) {
                families_->gauges[i]->Add(labels).Set(series.value);
                continue;
            }
            Counter& counter = families_->counters[i]->Add(labels);
            auto [last, fresh] = last_.try_emplace(key, 0.0);
            double growth =
                series.value >= last->second ? series.value - last->second : series.value;
            last->second = series.value;
            if (growth > 0) counter.Increment(growth);
        }
    }
}

std::string ConsoleMetrics::text() const {
    std::lock_guard<std::mutex> guard(lock_);
    return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace console
