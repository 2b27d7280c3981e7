// The console's HTTP server: the token file, access checks on pages and commands, same-origin
// commands, /healthz and /metrics, and a main loop that does not answer.
#include "console/console_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "client/client_process.h"
#include "console/console_commands.h"
#include "console/console_metrics.h"
#include "console/view_model.h"
#include "diag/log.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/packet_pool.h"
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
          "vevidor_net_service_statistic{name=\"RECV_QUEUE\"}",
          "# TYPE vevidor_process_cpu_seconds_total counter",
          "vevidor_connections_refused_total{cause=\"max_connections\"}",
          "vevidor_route_link_up 1"}) {
        EXPECT_NE(response->body.find(text), std::string::npos) << text;
    }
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
