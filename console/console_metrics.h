// ConsoleMetrics: the gate's figures as Prometheus metric families ("vevidor_" names, base
// units, counters ending in "_total", no per-player or per-address labels), served at /metrics.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "console/console_host.h"

class ClientProcess;
class LogObject;

namespace prometheus {
class Registry;
class Counter;
class Gauge;
}  // namespace prometheus

namespace console {

// The figures of one scrape, read on the main loop.
struct MetricsSample {
    double clientsOnline = 0;
    double sessionsPooled = 0;
    double connectionsAccepted = 0;  // connections counted by the connection statistics
    // Refusals by cause: "max_connections", "send_queue", "recv_queue", "hack_check",
    // "black_list" (hits of listed addresses in black-list mode).
    std::map<std::string, double> refused;
    // Kicks by reason: the gate's "102", "108", "109" (pile) and "other", "route" (ordered by
    // the route server), and the network service's "time_out", "send_pile", "hack".
    std::map<std::string, double> kicks;
    double clientBytesIn = 0, clientBytesOut = 0;
    double clientMessagesIn = 0, clientMessagesOut = 0;
    double routeBytesIn = 0, routeBytesOut = 0;
    double routeLinkUp = 0;
    double routeDisconnects = 0;
    double packetsInUse = 0, packetsPeak = 0;
    std::array<double, 9> logLines{};  // by level 0..8
    std::array<std::uint64_t, 38> netService{};
    double cpuSeconds = 0;
    double residentBytes = 0;
};

// Reads a sample from the gate (main loop only).
MetricsSample TakeMetricsSample(IConsoleHost& host, ClientProcess& clients, LogObject& log);

class ConsoleMetrics {
  public:
    // The network service statistic names of ids 0..37, e.g. "RECV_QUEUE" (label values).
    static const std::array<const char*, 38>& NetServiceNames();

    ConsoleMetrics();
    ~ConsoleMetrics();
    ConsoleMetrics(const ConsoleMetrics&) = delete;
    ConsoleMetrics& operator=(const ConsoleMetrics&) = delete;

    // Takes the sample into the families: counters move by the growth of their source (a source
    // that went back, such as a counter reset at a reconnect, adds its new value). Thread-safe.
    void update(const MetricsSample& sample);
    // The Prometheus text exposition. Thread-safe.
    std::string text() const;

  private:
    struct Families;
    void add(prometheus::Counter& counter, const std::string& key, double value);

    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> families_;
    mutable std::mutex lock_;
    std::map<std::string, double> last_;
};

}  // namespace console
