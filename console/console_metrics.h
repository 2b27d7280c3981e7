// ConsoleMetrics: the gate's figures as Prometheus metric families ("vevidor_" names, base
// units, counters ending in "_total", no per-player or per-address labels), served at /metrics.
//
// Every metric is one row of MetricRows() (console_metrics.cpp): name, type, help, label names
// and the source that reads its values from the gate. Registration, the scrape's sample and the
// exposition are all made from the rows; a new metric is a new row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/console_host.h"
#include "modules/net_service.h"

class ClientProcess;
class LogObject;

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace console {

// Gauges are set to their source's value; counters move by the growth of their source (a source
// that went back, such as a counter reset at a reconnect, adds its new value); histograms move
// by the growth of each bucket and of the sum, the same way.
enum class MetricType { kCounter, kGauge, kHistogram };

// What the sources read from, on the main loop: the gate's objects and the network service
// statistics taken once for the scrape.
struct GateReadings {
    IConsoleHost& host;
    ClientProcess& clients;
    LogObject& log;
    std::array<std::uint64_t, netsvc::kStatCount> stats{};  // zero while there is no service

    double stat(netsvc::StatId id) const { return static_cast<double>(stats[id]); }
};

// One series of a metric: its label values, in the order of the row's label names.
struct MetricSeries {
    std::vector<std::string> labels;
    double value = 0;  // a histogram's: the sum of the observed values
    // A histogram's counts per bucket since start (not cumulative), one per bound and +Inf.
    std::vector<double> buckets;
};
using MetricSeriesList = std::vector<MetricSeries>;

struct MetricRow {
    std::string name;
    MetricType type;
    std::string help;
    // Label names; none: one series, exposed (at 0) from the start.
    std::vector<std::string> labels;
    // Reads the series on the main loop. Series with labels appear at their first scrape.
    std::function<MetricSeriesList(const GateReadings&)> source;
    // A histogram's bucket upper bounds (without +Inf).
    std::vector<double> bounds = {};
};

// The gate's metrics, in exposition order within each type.
const std::vector<MetricRow>& MetricRows();

// The figures of one scrape: the series of each row, in row order.
struct MetricsSample {
    std::vector<MetricSeriesList> rows;
};

// Reads a sample from the gate (main loop only).
MetricsSample TakeMetricsSample(IConsoleHost& host, ClientProcess& clients, LogObject& log);

// Why the gate should take no new clients ("" when it should): the health problem given, or
// "draining" while the gate drains. For /readyz (main loop).
std::string ReadinessProblem(const std::string& healthProblem);

class ConsoleMetrics {
  public:
    ConsoleMetrics();
    ~ConsoleMetrics();
    ConsoleMetrics(const ConsoleMetrics&) = delete;
    ConsoleMetrics& operator=(const ConsoleMetrics&) = delete;

    // Takes the sample into the families. A sample with no rows (the main loop did not answer)
    // changes nothing. Thread-safe.
    void update(const MetricsSample& sample);
    // The Prometheus text exposition. Thread-safe.
    std::string text() const;

  private:
    struct Families;

    std::shared_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> families_;
    mutable std::mutex lock_;
    // The source's last value of each counter series, by series key; of each histogram series,
    // its buckets then its sum.
    std::map<std::string, double> last_;
    std::map<std::string, std::vector<double>> lastBuckets_;
};

}  // namespace console
