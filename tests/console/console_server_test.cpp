// The console's HTTP server: the token file, access checks on pages and commands, same-origin
// commands, /healthz and /metrics, and a main loop that does not answer.
#include "console/console_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/latency_histogram.h"
#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/client_user.h"
#include "console/console_commands.h"
#include "console/console_metrics.h"
#include "console/view_model.h"
#include "diag/log.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/packet_pool.h"
#include "route/run_state.h"
#include "tests/client/fake_net_service.h"
#include "tests/console/fake_console_host.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace {

using nlohmann::json;

using testing_support::FreePort;

class ConsoleServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)GetPacketPool();
        service_ = new testing_support::FakeNetService(2);
        clients_ = std::make_unique<ClientProcess>(service_);
        view_ = std::make_unique<console::ViewModel>(host_, *clients_, &recorders_);
        commands_ = std::make_unique<console::ConsoleCommands>(host_, *clients_, recorders_, *view_,
                                                               dir_.path() + "/");
        console::ConsoleProbes probes;
        probes.sample = [this] {
            return console::TakeMetricsSample(host_, *clients_, diag::GetLog());
        };
        probes.healthProblem = [this]() -> std::string {
            if (!service_->IsRunning()) return "client listener down";
            return host_.routeLinkUp() ? "" : "route link down";
        };
        server_ =
            std::make_unique<console::ConsoleServer>(host_, *view_, *commands_, metrics_, probes);
        std::ofstream(dir_.path() + "/index.html") << "<title>VevIdor</title>";
        options_.port = FreePort();
        options_.tokenPath = dir_.path() + "/gate.console-token";
        options_.webRoot = dir_.path();
        options_.loopWaitMs = 500;
        std::string error;
        ASSERT_TRUE(server_->start(options_, &error)) << error;
        host_.runOnLoop([this] { view_->refresh(); });
    }
    void TearDown() override {
        host_.release();
        server_.reset();
        commands_.reset();
        view_.reset();
        clients_.reset();
    }
    httplib::Client Client() {
        httplib::Client client("127.0.0.1", options_.port);
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        return client;
    }
    httplib::Headers WithToken(httplib::Headers headers = {}) {
        headers.emplace("X-Console-Token", server_->token());
        return headers;
    }

    testing_support::TempDir dir_;
    testing_support::FakeConsoleHost host_;
    testing_support::FakeNetService* service_ = nullptr;
    std::unique_ptr<ClientProcess> clients_;
    PackRecorderManager recorders_;
    std::unique_ptr<console::ViewModel> view_;
    std::unique_ptr<console::ConsoleCommands> commands_;
    console::ConsoleMetrics metrics_;
    console::ConsoleOptions options_;
    std::unique_ptr<console::ConsoleServer> server_;
};

TEST_F(ConsoleServerTest, TokenFileIsPrivateRandomAndRemovedAtStop) {
    struct stat info {};
    ASSERT_EQ(stat(options_.tokenPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string token;
    std::ifstream(options_.tokenPath) >> token;
    EXPECT_EQ(token, server_->token());
    EXPECT_EQ(token.size(), 64u) << "256 bits as hex";
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    server_->stop();
    EXPECT_NE(stat(options_.tokenPath.c_str(), &info), 0);
}

TEST_F(ConsoleServerTest, EveryPageAndReadNeedsTheToken) {
    auto client = Client();
    for (const char* path : {"/", "/api/state", "/api/rows?list=pool", "/api/recorder",
                             "/console/console.js", "/api/export?threshold=1"}) {
        auto response = client.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 401) << path;
    }
    auto wrong = client.Get("/api/state", {{"X-Console-Token", std::string(64, '0')}});
    EXPECT_EQ(wrong->status, 401);

    auto page = client.Get("/?token=" + server_->token());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    std::string cookie = page->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    auto state = client.Get("/api/state", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(json::parse(state->body)["caption"], "VevIdor");
}

TEST_F(ConsoleServerTest, CommandsNeedTheTokenAndTheConsoleOwnOrigin) {
    auto client = Client();
    std::string body = R"({"on": true})";
    auto anonymous = client.Post("/api/command/recordPack", body, "application/json");
    EXPECT_EQ(anonymous->status, 401);
    auto crossSite =
        client.Post("/api/command/recordPack", WithToken({{"Origin", "http://evil.example"}}), body,
                    "application/json");
    EXPECT_EQ(crossSite->status, 403);
    auto fetchSite =
        client.Post("/api/command/recordPack", WithToken({{"Sec-Fetch-Site", "cross-site"}}), body,
                    "application/json");
    EXPECT_EQ(fetchSite->status, 403);
    EXPECT_FALSE(clients_->GetRecordRawPack());

    std::string origin = "http://127.0.0.1:" + std::to_string(options_.port);
    auto own = client.Post("/api/command/recordPack", WithToken({{"Origin", origin}}), body,
                           "application/json");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << own->body;
    EXPECT_TRUE(clients_->GetRecordRawPack());
    auto bad = client.Post("/api/command/recordPack", WithToken(), "not json", "application/json");
    EXPECT_EQ(bad->status, 400);
}

TEST_F(ConsoleServerTest, HealthFollowsTheListenerTheRouteLinkAndTheMainLoop) {
    auto client = Client();
    auto down = client.Get("/healthz");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(down->body, "client listener down\n");
    ASSERT_TRUE(clients_->StartService(19006, 2));
    host_.linkUp = false;
    EXPECT_EQ(client.Get("/healthz")->body, "route link down\n");
    host_.linkUp = true;
    auto up = client.Get("/healthz");
    EXPECT_EQ(up->status, 200);

    host_.block();
    auto stuck = client.Get("/healthz");
    ASSERT_TRUE(stuck);
    EXPECT_EQ(stuck->status, 503);
    EXPECT_EQ(stuck->body, "main loop not answering\n");
    auto rows = client.Get("/api/rows?list=pool", WithToken());
    EXPECT_EQ(rows->status, 503) << "reads wait a bounded time for the main loop";
    host_.release();
}

TEST_F(ConsoleServerTest, MetricsNeedNoTokenAndUseTheGateNames) {
    auto client = Client();
    auto response = client.Get("/metrics");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    for (const char* text :
         {"# TYPE vevidor_clients_online gauge", "# TYPE vevidor_log_lines_total counter",
          "vevidor_net_service_level{name=\"RECV_QUEUE\"}",
          "vevidor_net_service_total{name=\"RECV_TOTAL_BYTE\"}",
          "# TYPE process_cpu_seconds_total counter", "# TYPE process_open_fds gauge",
          "# TYPE process_max_fds gauge", "# TYPE process_start_time_seconds gauge",
          "vevidor_connections_refused_total{cause=\"max_connections\"}",
          "vevidor_kicks_total{origin=\"console_all\",reason=\"kicked_by_console_all\"}",
          "vevidor_client_sessions_ended_total{class=\"protocol_error\",reason=\"bad_frame\"}",
          "# TYPE vevidor_relay_to_route_seconds histogram",
          "vevidor_route_round_trip_seconds_bucket{le=\"+Inf\"}", "vevidor_build_info{",
          "vevidor_route_link_up 1"}) {
        EXPECT_NE(response->body.find(text), std::string::npos) << text;
    }
    // No cumulative figure is a gauge: every gauge family is a level, a state or an info.
    std::regex gaugeType("# TYPE (\\S+) gauge");
    for (std::sregex_iterator it(response->body.begin(), response->body.end(), gaugeType), end;
         it != end; ++it) {
        EXPECT_EQ((*it)[1].str().find("_total"), std::string::npos) << (*it)[1];
    }

    // promtool lints the exposition where it is installed (scripts/bootstrap.sh installs it).
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return;
    const std::string path = dir_.path() + "/scrape.txt";
    std::ofstream(path) << response->body;
    EXPECT_EQ(std::system(("promtool check metrics < " + path + " >" + path + ".out 2>&1").c_str()),
              0)
        << std::ifstream(path + ".out").rdbuf();
}

TEST_F(ConsoleServerTest, LiveAndReadyFollowTheLoopTheListenerTheRouteLinkAndTheDrain) {
    auto client = Client();
    EXPECT_EQ(client.Get("/livez")->status, 200);
    EXPECT_EQ(client.Get("/readyz")->body, "client listener down\n");
    ASSERT_TRUE(clients_->StartService(19006, 2));
    host_.linkUp = false;
    EXPECT_EQ(client.Get("/readyz")->body, "route link down\n");
    host_.linkUp = true;
    EXPECT_EQ(client.Get("/readyz")->status, 200);
    server::GetGateRunState().SetDraining(true);
    auto draining = client.Get("/readyz");
    server::GetGateRunState().SetDraining(false);
    EXPECT_EQ(draining->status, 503);
    EXPECT_EQ(draining->body, "draining\n");
    EXPECT_EQ(client.Get("/healthz")->status, 200) << "a draining gate is still healthy";

    host_.block();
    auto stuck = client.Get("/livez");
    EXPECT_EQ(stuck->status, 503);
    EXPECT_EQ(stuck->body, "main loop not answering\n");
    EXPECT_EQ(client.Get("/readyz")->status, 503);
    host_.release();
}

// What each operator-visible event does to the figures: a table of events, each with the
// counter series it must move and by how much; every other counter series must stay.
class MetricsMeaningTest : public ::testing::Test {
  protected:
    static constexpr int kSlots = 4;
    static std::uint32_t Tick() { return 1000; }
    static bool LinkUp() { return true; }

    void SetUp() override {
        (void)GetPacketPool();
        service_ = new testing_support::FakeNetService(kSlots);
        clients_ = std::make_unique<ClientProcess>(service_);
        clients_->SetTickSource(&Tick);
        clients_->SetRouteLinkQuery(&LinkUp);
        view_ = std::make_unique<console::ViewModel>(host_, *clients_, &recorders_);
        commands_ = std::make_unique<console::ConsoleCommands>(host_, *clients_, recorders_, *view_,
                                                               dir_.path() + "/");
        ASSERT_TRUE(clients_->StartService(19006, kSlots));
        service_->AnnounceSlots();
        clients_->ProcessNetMsg();
    }
    void TearDown() override {
        commands_.reset();
        view_.reset();
        clients_.reset();
    }
    // Every counter series ("name{label values}") and histogram count of a sample; families that
    // move on their own (the process, the log) are left out.
    std::map<std::string, double> Counters() {
        console::MetricsSample sample =
            console::TakeMetricsSample(host_, *clients_, diag::GetLog());
        std::map<std::string, double> out;
        const auto& rows = console::MetricRows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const console::MetricRow& row = rows[i];
            if (row.type == console::MetricType::kGauge || row.name.starts_with("process_") ||
                row.name.starts_with("vevidor_log_") || row.name == "vevidor_script_errors_total")
                continue;
            for (const console::MetricSeries& series : sample.rows[i]) {
                std::string key = row.name + "{";
                for (const std::string& label : series.labels) key += label + ",";
                double value = series.value;
                if (row.type == console::MetricType::kHistogram) {
                    value = 0;
                    for (double n : series.buckets) value += n;
                }
                out[key + "}"] = value;
            }
        }
        return out;
    }
    void Accept(int slot, const std::string& ip) {
        service_->Accept(static_cast<std::uint32_t>(slot), ip);
        clients_->ProcessNetMsg();
    }
    void LogIn(int slot, std::uint32_t sid) {
        ClientUser& session = *clients_->GetClientByIndex(slot);
        session.SetSessionID(sid);
        session.SetPlayerIndexInGameServer(70 + slot);
        session.SetState(3);
    }
    std::string Key(int slot) {
        return std::to_string(slot) + ":" +
               std::to_string(clients_->GetClientByIndex(slot)->GetSessionID());
    }

    testing_support::TempDir dir_;
    testing_support::FakeConsoleHost host_;
    testing_support::FakeNetService* service_ = nullptr;  // owned by clients_
    std::unique_ptr<ClientProcess> clients_;
    PackRecorderManager recorders_;
    std::unique_ptr<console::ViewModel> view_;
    std::unique_ptr<console::ConsoleCommands> commands_;
};

TEST_F(MetricsMeaningTest, EachEventMovesExactlyItsCounters) {
    const std::string listFile = dir_.path() + "/list.txt";
    std::ofstream(listFile) << "10.0.0.66\n";
    ASSERT_TRUE(clients_->GetAcceptFilter().load(listFile));
    // Counted by the accept path as accepted whatever the filter says, until it counts its
    // refusals apart: not judged here.
    const std::set<std::string> notJudged = {"vevidor_connections_accepted_total{}"};

    struct Event {
        const char* name;
        std::function<void()> prepare;  // not judged
        std::function<void()> act;
        std::map<std::string, double> moves;
    };
    const std::vector<Event> events = {
        {"console kick",
         [&] {
             Accept(0, "10.0.0.1");
             LogIn(0, 100);
         },
         [&] {
             EXPECT_EQ(commands_->run("kick", {{"keys", {Key(0)}}}, "t")["kicked"], 1);
             clients_->ProcessNetMsg();  // the service's close message follows
         },
         {{"vevidor_kicks_total{console_one,kicked_by_console,}", 1},
          {"vevidor_client_sessions_ended_total{kicked_by_console,kick,}", 1}}},
        {"Kick All",
         [&] {
             // The kicked client's connection ends and the route link resets its session.
             service_->PeerClose(0);
             clients_->ProcessNetMsg();
             clients_->GetClientByIndex(0)->ResetObj();
             Accept(1, "10.0.0.2");
             LogIn(1, 101);
             Accept(2, "10.0.0.3");
             LogIn(2, 102);
         },
         [&] {
             EXPECT_EQ(commands_->run("kickAll", json::object(), "t")["kicked"], 2);
             clients_->ProcessNetMsg();
         },
         {{"vevidor_kicks_total{console_all,kicked_by_console_all,}", 2},
          {"vevidor_client_sessions_ended_total{kicked_by_console_all,kick,}", 2}}},
        {"black-list refusal",
         [&] { clients_->GetAcceptFilter().setMode(CAcceptFilter::kModeBlackList); },
         [&] {
             Accept(3, "10.0.0.66");
             clients_->ProcessNetMsg();
         },
         {{"vevidor_connections_refused_total{black_list,}", 1},
          {"vevidor_client_sessions_ended_total{refused,refused,}", 1}}},
        {"white-list refusal",
         [&] {
             clients_->GetAcceptFilter().setMode(CAcceptFilter::kModeWhiteList);
             for (int slot = 0; slot < kSlots; ++slot) service_->PeerClose(slot);
             clients_->ProcessNetMsg();
             for (int slot = 0; slot < kSlots; ++slot) clients_->GetClientByIndex(slot)->ResetObj();
         },
         [&] {
             Accept(0, "10.0.0.7");
             clients_->ProcessNetMsg();
         },
         {{"vevidor_client_sessions_ended_total{refused,refused,}", 1}}},
        {"garbage connection",
         [&] {
             clients_->GetAcceptFilter().setMode(CAcceptFilter::kModeNone);
             Accept(1, "10.0.0.8");
         },
         [&] {
             const std::uint8_t garbage[] = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
             service_->Push(NET_MSG_ON_RECV, 1, garbage);
             clients_->ProcessNetMsg();
             clients_->ProcessNetMsg();
         },
         {{"vevidor_client_sessions_ended_total{bad_frame,protocol_error,}", 1}}},
    };
    for (const Event& event : events) {
        SCOPED_TRACE(event.name);
        event.prepare();
        const std::map<std::string, double> before = Counters();
        event.act();
        const std::map<std::string, double> after = Counters();
        for (const auto& [key, value] : after) {
            if (notJudged.count(key) != 0) continue;
            const auto was = before.find(key);
            const double moved = value - (was == before.end() ? 0 : was->second);
            const auto expected = event.moves.find(key);
            EXPECT_EQ(moved, expected == event.moves.end() ? 0 : expected->second) << key;
        }
        for (const auto& [key, value] : event.moves) EXPECT_EQ(after.count(key), 1u) << key;
    }
}

// The histograms as exposed: buckets cumulative, the sum in seconds, a bucket per bound.
TEST(LatencyHistogramTest, BucketsBoundsAndThreadShardsAddUp) {
    using latency::Histogram;
    struct Case {
        std::uint32_t units;
        int bucket;
    };
    for (const Case& c : {Case{0, 0},
                          {1, 0},
                          {8, 0},
                          {9, 1},
                          {16, 1},
                          {17, 2},
                          {1u << 22, 19},
                          {(1u << 22) + 1, 20},
                          {0xffffffffu, 20}}) {
        EXPECT_EQ(Histogram::BucketOf(c.units), c.bucket) << c.units;
        if (c.bucket < Histogram::kBounds) {
            EXPECT_LE(c.units * latency::kUnitSeconds,
                      Histogram::UpperBoundSeconds(c.bucket) + 1e-12)
                << c.units;
        }
    }
    EXPECT_EQ(latency::Span(0xfffffff0u, 0x10u), 0x20u) << "the stamp wraps";

    Histogram histogram;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&histogram] {
            Histogram::Shard& shard = histogram.local();
            for (int i = 0; i < 1000; ++i) shard.observe(10);  // bucket 1
        });
    }
    for (std::thread& writer : writers) writer.join();
    histogram.local().observe(100000);  // bucket 14
    const Histogram::Reading reading = histogram.read();
    EXPECT_EQ(reading.count, 4001u);
    EXPECT_EQ(reading.counts[1], 4000u);
    EXPECT_EQ(reading.counts[14], 1u);
    EXPECT_DOUBLE_EQ(reading.sumSeconds, (40000.0 + 100000.0) * latency::kUnitSeconds);
    const std::uint32_t a = latency::Now();
    const std::uint32_t b = latency::Now();
    EXPECT_NE(a, latency::kNoStamp);
    EXPECT_LT(latency::Span(a, b), 1u << 20) << "monotonic, and close together";
}

TEST_F(ConsoleServerTest, ASecondServerOnTheSamePortSaysWhy) {
    console::ConsoleServer second(host_, *view_, *commands_, metrics_, {});
    console::ConsoleOptions options = options_;
    options.tokenPath = dir_.path() + "/second.console-token";
    std::string error;
    EXPECT_FALSE(second.start(options, &error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
    struct stat info {};
    EXPECT_NE(stat(options.tokenPath.c_str(), &info), 0) << "no token file is left behind";
}

// Every route of the table: the token it needs (the page refuses in plain text, the rest in
// JSON), its answer when the main loop answers, and its answer when the loop does not.
TEST_F(ConsoleServerTest, EveryRouteChecksTheTokenAndBoundsItsWaitForTheMainLoop) {
    std::ofstream(dir_.path() + "/console.js") << "'use strict';";
    struct Case {
        const char* method;
        const char* path;
        bool open;       // served without the token
        int answered;    // status with the token, the main loop answering
        int loopSilent;  // status with the token, the main loop not answering
    };
    const Case cases[] = {
        {"GET", "/", false, 200, 200},
        {"GET", "/console/console.js", false, 200, 200},
        {"GET", "/api/state", false, 200, 200},
        {"GET", "/api/rows?list=pool", false, 200, 503},
        {"GET", "/api/recorder", false, 200, 503},
        {"GET", "/api/recorder/export", false, 200, 503},
        {"GET", "/api/export?threshold=1", false, 200, 503},
        {"POST", "/api/command/save", false, 200, 202},
        {"GET", "/healthz", true, 503, 503},  // the listener is not started
        {"GET", "/livez", true, 200, 503},
        {"GET", "/readyz", true, 503, 503},
        {"GET", "/metrics", true, 200, 200},
    };
    auto client = Client();
    auto send = [&client](const Case& c, const httplib::Headers& headers) {
        return std::string(c.method) == "GET"
                   ? client.Get(c.path, headers)
                   : client.Post(c.path, headers, "{}", "application/json");
    };
    for (const Case& c : cases) {
        auto anonymous = send(c, {});
        ASSERT_TRUE(anonymous) << c.path;
        if (c.open) {
            EXPECT_EQ(anonymous->status, c.answered) << c.path;
            continue;
        }
        EXPECT_EQ(anonymous->status, 401) << c.path;
        bool page = std::string(c.path) == "/";
        EXPECT_EQ(anonymous->get_header_value("Content-Type"),
                  page ? "text/plain" : "application/json")
            << c.path;
    }
    for (const Case& c : cases) {
        auto answered = send(c, WithToken());
        ASSERT_TRUE(answered) << c.path;
        EXPECT_EQ(answered->status, c.answered) << c.path << ": " << answered->body;
    }

    host_.block();
    for (const Case& c : cases) {
        auto silent = send(c, WithToken());
        ASSERT_TRUE(silent) << c.path;
        EXPECT_EQ(silent->status, c.loopSilent) << c.path;
        if (c.loopSilent == 503 && !c.open) {
            EXPECT_EQ(json::parse(silent->body),
                      json({{"ok", false}, {"error", "the gate is busy"}}))
                << c.path;
        }
    }
    EXPECT_NE(client.Get("/metrics")->body.find("# TYPE vevidor_clients_online gauge"),
              std::string::npos)
        << "the last figures are served while the loop is busy";

    // The command that was not taken in time stays queued and runs once the loop is free.
    host_.release();
    auto saves = std::make_shared<std::promise<int>>();
    std::future<int> counted = saves->get_future();
    host_.post([this, saves] { saves->set_value(host_.saves); });
    ASSERT_EQ(counted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(counted.get(), 2) << "the answered save and the queued one";
}

}  // namespace
