// The console's HTTP server: the token file, access checks on pages and commands, same-origin
// commands, /healthz and /metrics, and a main loop that does not answer.
#include "console/console_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
