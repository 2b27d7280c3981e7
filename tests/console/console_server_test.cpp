// The console's HTTP server: the token file, access checks on pages and commands, same-origin
// commands, /healthz and /metrics, and a main loop that does not answer.
#include "console/console_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/latency_histogram.h"
#include "client/accept_filter.h"
#include "client/client_process.h"
#include "client/client_user.h"
#include "console/console_commands.h"
#include "console/console_metrics.h"
#include "console/operator_console.h"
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
using Clock = std::chrono::steady_clock;

// A TCP connection from a loopback source address (127.0.0.x) to 127.0.0.1:port; -1 on failure.
int Connect(int port, const char* source = "127.0.0.1") {
    // SOCK_CLOEXEC keeps the socket out of any child process a test starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding the source first makes the server see 127.0.0.x as the peer, which its per-address
    // count uses; port 0 in from lets the kernel pick the local port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Send(int fd, const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE and ending the
    // test process; a short send also counts as failure, which the slow-head loop reads as a cut
    // connection.
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until the peer closes or ms pass; the text read, and whether it was closed.
std::pair<std::string, bool> ReadUntilClosed(int fd, int ms) {
    std::string text;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        // A wait of at least 1 ms keeps the final fraction of a millisecond from spinning with a
        // zero timeout.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A recv of 0 is an orderly close and a negative one an error; both count as closed.
        if (n <= 0) return {text, true};
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return {text, false};
}

// The files of a folder and below (not the Export folder), with their contents.
std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> files;
    // Keyed by full path, so comparing two snapshots catches added, removed and changed files
    // outside Export.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/Export/") != std::string::npos) continue;
        std::ostringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        files[path] = text.str();
    }
    return files;
}

class ConsoleServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)GetPacketPool();
        // The raw service is handed to clients_ and only observed through service_ afterwards.
        service_ = new testing_support::FakeNetService(2);
        clients_ = std::make_unique<ClientProcess>(service_);
        view_ = std::make_unique<console::ViewModel>(host_, *clients_, &recorders_);
        commands_ = std::make_unique<console::ConsoleCommands>(host_, *clients_, recorders_, *view_,
                                                               dir_.path() + "/");
        console::ConsoleProbes probes;
        // Each metrics sample is built from the host, the client process and the log.
        probes.sample = [this] {
            return console::TakeMetricsSample(host_, *clients_, diag::GetLog());
        };
        // An empty string means healthy; the listener is checked before the route link, so with
        // both down the answer names the listener.
        probes.healthProblem = [this]() -> std::string {
            if (!service_->IsRunning()) return "client listener down";
            return host_.routeLinkUp() ? "" : "route link down";
        };
        server_ =
            std::make_unique<console::ConsoleServer>(host_, *view_, *commands_, metrics_, probes);
        // The page title is what /api/state later reports as its caption.
        std::ofstream(dir_.path() + "/index.html") << "<title>VevIdor</title>";
        options_.port = FreePort();
        options_.metricsPort = FreePort();
        options_.sign = "gate-1";
        // Host names accepted besides loopback; the test below shows matching ignores case and
        // port, so "gate.example" is accepted.
        options_.hosts = {"console.example", "Gate.Example:8080"};
        options_.tokenPath = dir_.path() + "/gate.console-token";
        options_.webRoot = dir_.path();
        // loopWaitMs bounds how long a read waits for the main loop before answering 503;
        // requestTimeoutMs is the head and idle deadline tested below.
        options_.loopWaitMs = 500;
        options_.requestTimeoutMs = 1000;
        std::string error;
        ASSERT_TRUE(server_->start(options_, &error)) << error;
        // One refresh on the loop, so the view holds data before any test reads it.
        host_.runOnLoop([this] { view_->refresh(); });
    }
    void TearDown() override {
        // The host is released first so that a loop a test left blocked is freed before the server
        // it serves is destroyed; the server goes before the commands, view and clients it was
        // built on.
        host_.release();
        server_.reset();
        commands_.reset();
        view_.reset();
        clients_.reset();
    }
    // Port 0 picks the main console port; the timeouts are in seconds.
    httplib::Client Client(int port = 0) {
        httplib::Client client("127.0.0.1", port != 0 ? port : options_.port);
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        return client;
    }
    // Requests with this header carry the token that the tests send on reads and commands.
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
    // Only the owner may read or write the token file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string token;
    std::ifstream(options_.tokenPath) >> token;
    EXPECT_EQ(token, server_->token());
    // 64 lowercase hex digits, that is 256 bits.
    EXPECT_EQ(token.size(), 64u) << "256 bits as hex";
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    server_->stop();
    // After stop the file no longer exists.
    EXPECT_NE(stat(options_.tokenPath.c_str(), &info), 0);
}

// The page and its files are open; every read needs a session, which only the token buys. The
// cookie holds an id of this gate's own, named after its sign and port, never the token.
TEST_F(ConsoleServerTest, TheTokenBuysASessionWhoseCookieNeverHoldsIt) {
    auto client = Client();
    // Every read without a session is refused with 401 and a JSON body.
    for (const char* path : {"/api/state", "/api/rows?list=pool", "/api/recorder",
                             "/api/export?threshold=1", "/api/session"}) {
        auto response = client.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 401) << path;
        EXPECT_EQ(response->get_header_value("Content-Type"), "application/json") << path;
    }
    // The page is served for a token in the query, but no session cookie is set.
    auto page = client.Get("/?token=" + server_->token());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Set-Cookie")) << "a token in the query buys nothing";
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

    std::string origin = "http://127.0.0.1:" + std::to_string(options_.port);
    // 64 zeros have the length of a token but not its value, so the answer is 401 with no cookie.
    auto wrong = client.Post("/api/session", {{"Origin", origin}},
                             json({{"token", std::string(64, '0')}}).dump(), "application/json");
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    // The right token sent from a foreign Origin is refused with 403.
    auto crossSite = client.Post("/api/session", {{"Origin", "http://evil.example"}},
                                 json({{"token", server_->token()}}).dump(), "application/json");
    EXPECT_EQ(crossSite->status, 403);

    // A form works as well as JSON.
    auto login = client.Post("/api/session", {{"Origin", origin}}, "token=" + server_->token(),
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    std::string cookie = login->get_header_value("Set-Cookie");
    // The cookie name joins "vevidor_console_", the sign with '-' turned to '_' and the port:
    // "gate-1" on port 8080 gives "vevidor_console_gate_1_8080".
    std::string name = "vevidor_console_gate_1_" + std::to_string(options_.port);
    EXPECT_EQ(server_->cookieName(), name);
    EXPECT_EQ(cookie.rfind(name + "=", 0), 0u) << cookie;
    for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute;
    }
    EXPECT_EQ(cookie.find(server_->token()), std::string::npos) << "the cookie holds no token";
    std::string pair = cookie.substr(0, cookie.find(';'));
    // The value after "name=" is 64 characters, the same length as a token but a different value.
    EXPECT_EQ(pair.size(), name.size() + 1 + 64) << "256 random bits";
    // Other cookies before the session pair are ignored.
    auto state = client.Get("/api/state", {{"Cookie", "other=1; " + pair}});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(json::parse(state->body)["caption"], "VevIdor");
    // Putting the token itself in the cookie buys nothing.
    auto tokenAsCookie = client.Get("/api/state", {{"Cookie", name + "=" + server_->token()}});
    EXPECT_EQ(tokenAsCookie->status, 401) << "the token is no session id";

    // A restarted gate knows no session: the page is told why, in JSON it shows.
    server_->stop();
    // After a restart the old session pair is refused, and /api/session says in its JSON error
    // that the gate restarted.
    std::string error;
    ASSERT_TRUE(server_->start(options_, &error)) << error;
    auto stale = Client().Get("/api/session", {{"Cookie", pair}});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 401);
    EXPECT_NE(json::parse(stale->body)["error"].get<std::string>().find("restarted"),
              std::string::npos)
        << stale->body;
    EXPECT_EQ(Client().Get("/api/state", {{"Cookie", pair}})->status, 401);
}

// Every route, /healthz and /metrics on both listeners included, answers only for the
// loopback names, the bind address and "ConsoleHosts".
TEST_F(ConsoleServerTest, OnlyKnownHostNamesAreAnswered) {
    // Suffixes and prefixes do not count: "127.0.0.1.evil.example" and "localhost.evil" are
    // refused, and "[::2]" is not loopback.
    const std::pair<const char*, bool> hosts[] = {
        {"localhost", true},     {"127.0.0.1:19080", true},         {"[::1]:80", true},
        {"LOCALHOST:1", true},   {"console.example", true},         {"gate.example", true},
        {"evil.example", false}, {"127.0.0.1.evil.example", false}, {"localhost.evil:80", false},
        {"[::2]", false},
    };
    for (int port : {options_.port, server_->metricsPort()}) {
        for (const char* path : {"/metrics", "/healthz", "/"}) {
            // The metrics port does not serve the page, so "/" is only tried on the main port.
            if (port == server_->metricsPort() && std::string(path) == "/") continue;
            for (const auto& [host, allowed] : hosts) {
                auto response = Client(port).Get(path, {{"Host", host}});
                ASSERT_TRUE(response) << host;
                if (allowed) {
                    EXPECT_NE(response->status, 421) << host << path;
                } else {
                    EXPECT_EQ(response->status, 421) << host << " " << path << " port " << port;
                    // A refused Host sees no metric text in the body.
                    EXPECT_EQ(response->body.find("vevidor_"), std::string::npos);
                }
            }
        }
    }
    EXPECT_EQ(Client(server_->metricsPort()).Get("/api/state", WithToken())->status, 404)
        << "the metrics port serves only /healthz and /metrics";
}

TEST_F(ConsoleServerTest, ABindBeyondLoopbackNeedsConsoleAllowRemote) {
    for (const char* address : {"127.0.0.1", "127.0.0.2", "::1", "localhost"}) {
        EXPECT_TRUE(console::IsLoopbackAddress(address)) << address;
        EXPECT_EQ(console::RemoteConsoleWarning(address), "") << address;
    }
    for (const char* address : {"0.0.0.0", "::", "192.168.1.5", "10.127.0.1"}) {
        EXPECT_FALSE(console::IsLoopbackAddress(address)) << address;
        EXPECT_NE(console::RemoteConsoleWarning(address).find("TLS proxy"), std::string::npos);
    }
    console::ConsoleOptions options = options_;
    options.bind = "0.0.0.0";
    // Port 0 lets the server take any free port, which server.port() then reports.
    options.port = 0;
    options.metricsPort = 0;
    options.tokenPath = dir_.path() + "/remote.console-token";
    console::ConsoleServer server(host_, *view_, *commands_, metrics_, {});
    std::string error;
    // The refusal comes before the token file is written, as the stat below shows.
    EXPECT_FALSE(server.start(options, &error));
    EXPECT_NE(error.find("ConsoleAllowRemote=1"), std::string::npos) << error;
    struct stat info {};
    EXPECT_NE(stat(options.tokenPath.c_str(), &info), 0) << "nothing written";

    // IPv6 loopback is loopback: served, and its bracketed name is an allowed Host.
    options.bind = "::1";
    // The same server object starts once its earlier start has failed.
    ASSERT_TRUE(server.start(options, &error)) << error;
    httplib::Client six("::1", server.port());
    six.set_connection_timeout(2);
    auto answer = six.Get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    server.stop();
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
    // A cross-site Sec-Fetch-Site is refused even with no Origin header.
    auto fetchSite =
        client.Post("/api/command/recordPack", WithToken({{"Sec-Fetch-Site", "cross-site"}}), body,
                    "application/json");
    EXPECT_EQ(fetchSite->status, 403);
    // None of the refused commands took effect.
    EXPECT_FALSE(clients_->GetRecordRawPack());

    std::string origin = "http://127.0.0.1:" + std::to_string(options_.port);
    auto own = client.Post("/api/command/recordPack", WithToken({{"Origin", origin}}), body,
                           "application/json");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200) << own->body;
    EXPECT_TRUE(clients_->GetRecordRawPack());
    // With the token and no Origin at all, the request reaches the JSON parse and fails there with
    // 400.
    auto bad = client.Post("/api/command/recordPack", WithToken(), "not json", "application/json");
    EXPECT_EQ(bad->status, 400);
}

TEST_F(ConsoleServerTest, HealthFollowsTheListenerTheRouteLinkAndTheMainLoop) {
    auto client = Client();
    auto down = client.Get("/healthz");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(down->body, "client listener down\n");
    // Once the listener runs, the answer turns on the route link alone.
    ASSERT_TRUE(clients_->StartService(19006, 2));
    host_.linkUp = false;
    EXPECT_EQ(client.Get("/healthz")->body, "route link down\n");
    host_.linkUp = true;
    auto up = client.Get("/healthz");
    EXPECT_EQ(up->status, 200);

    // While the host loop is blocked, /healthz reports the silent loop ahead of the other probes.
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
          "vevidor_connections_refused_total{cause=\"capacity\"}",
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
    // The draining flag is global, so it is cleared before any assertion that could fail and leave
    // it set for later tests.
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
    // A fixed tick, so no time-based figure moves between two samples.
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
        // Announcing the slots and processing them once lets every later accept find its slot
        // ready.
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
        // Keys join the family name and each label followed by a comma, e.g.
        // "vevidor_kicks_total{console_all,kicked_by_console_all,}"; gauges, process and log
        // families and script errors are left out because they move on their own.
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
                // A histogram counts as the sum of its bucket entries, which changes whenever
                // observations are added.
                if (row.type == console::MetricType::kHistogram) {
                    value = 0;
                    for (double n : series.buckets) value += n;
                }
                out[key + "}"] = value;
            }
        }
        return out;
    }
    // Processes the net messages at once, so the accept is handled before the next step.
    void Accept(int slot, const std::string& ip) {
        service_->Accept(static_cast<std::uint32_t>(slot), ip);
        clients_->ProcessNetMsg();
    }
    // Fills in the session's id, player index and state directly, with no packets exchanged.
    void LogIn(int slot, std::uint32_t sid) {
        ClientUser& session = *clients_->GetClientByIndex(slot);
        session.SetSessionID(sid);
        session.SetPlayerIndexInGameServer(70 + slot);
        session.SetState(3);
    }
    // "slot:session id", e.g. slot 0 with id 100 gives "0:100", the key form the kick command
    // takes.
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
    // Every counter is judged: a refused connection is not counted as accepted either.
    const std::set<std::string> notJudged = {};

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
             // Closing and resetting every slot frees slot 0 for the white-list accept.
             for (int slot = 0; slot < kSlots; ++slot) service_->PeerClose(slot);
             clients_->ProcessNetMsg();
             for (int slot = 0; slot < kSlots; ++slot) clients_->GetClientByIndex(slot)->ResetObj();
         },
         [&] {
             Accept(0, "10.0.0.7");
             clients_->ProcessNetMsg();
         },
         {{"vevidor_connections_refused_total{white_list,}", 1},
          {"vevidor_client_sessions_ended_total{refused,refused,}", 1}}},
        {"garbage connection",
         [&] {
             clients_->GetAcceptFilter().setMode(CAcceptFilter::kModeNone);
             Accept(1, "10.0.0.8");
         },
         [&] {
             const std::uint8_t garbage[] = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'};
             // Bytes that form no valid frame, sent on slot 1.
             service_->Push(NET_MSG_ON_RECV, 1, garbage);
             clients_->ProcessNetMsg();
             // The second pass handles the close that the first pass caused.
             clients_->ProcessNetMsg();
         },
         {{"vevidor_client_sessions_ended_total{bad_frame,protocol_error,}", 1}}},
    };
    // Events run in order on one fixture and build on each other, e.g. Kick All first clears the
    // slot that the console kick left.
    for (const Event& event : events) {
        SCOPED_TRACE(event.name);
        event.prepare();
        const std::map<std::string, double> before = Counters();
        event.act();
        const std::map<std::string, double> after = Counters();
        // A series seen only after the event counts from 0, so a new series must also match its
        // expected move.
        for (const auto& [key, value] : after) {
            if (notJudged.count(key) != 0) continue;
            const auto was = before.find(key);
            const double moved = value - (was == before.end() ? 0 : was->second);
            const auto expected = event.moves.find(key);
            EXPECT_EQ(moved, expected == event.moves.end() ? 0 : expected->second) << key;
        }
        // Every expected series must be present after the event, so a move of 0 cannot hide a
        // missing series.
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
    // Bucket k holds up to 8·2^k units: 8 is in bucket 0, 9 and 16 in bucket 1, 2^22 = 8·2^19 in
    // bucket 19, and anything above falls into bucket 20.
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
    // Spans are taken modulo 2^32: from 0xfffffff0 to 0x10 is 0x20.
    EXPECT_EQ(latency::Span(0xfffffff0u, 0x10u), 0x20u) << "the stamp wraps";

    Histogram histogram;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&histogram] {
            Histogram::Shard& shard = histogram.local();
            // Each thread writes to its own shard; read adds the shards.
            for (int i = 0; i < 1000; ++i) shard.observe(10);  // bucket 1
        });
    }
    for (std::thread& writer : writers) writer.join();
    // 100000 is above 8·2^13 = 65536 and below 8·2^14 = 131072, so it lands in bucket 14.
    histogram.local().observe(100000);  // bucket 14
    const Histogram::Reading reading = histogram.read();
    EXPECT_EQ(reading.count, 4001u);
    EXPECT_EQ(reading.counts[1], 4000u);
    EXPECT_EQ(reading.counts[14], 1u);
    // 4000 observations of 10 units plus one of 100000, converted to seconds.
    EXPECT_DOUBLE_EQ(reading.sumSeconds, (40000.0 + 100000.0) * latency::kUnitSeconds);
    const std::uint32_t a = latency::Now();
    const std::uint32_t b = latency::Now();
    EXPECT_NE(a, latency::kNoStamp);
    // Two stamps taken back to back are less than 2^20 units apart.
    EXPECT_LT(latency::Span(a, b), 1u << 20) << "monotonic, and close together";
}

TEST_F(ConsoleServerTest, ASecondServerOnTheSamePortSaysWhy) {
    // A second server on the fixture's port cannot bind, and the test expects no token file left
    // behind.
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
    // /api/state and /metrics answer even when the loop is silent; invalid thresholds are refused
    // before the loop is asked; a silent loop turns the save command into 202, queued; /healthz
    // and /readyz give 503 because the client listener never started; first values past 32 bits
    // still give 200.
    const Case cases[] = {
        {"GET", "/", true, 200, 200},
        {"GET", "/console/console.js", true, 200, 200},
        {"GET", "/api/state", false, 200, 200},
        {"GET", "/api/rows?list=pool", false, 200, 503},
        {"GET", "/api/rows?list=connect&first=2147483647&count=50", false, 200, 503},
        {"GET", "/api/rows?list=accept&first=99999999999&count=50", false, 200, 503},
        {"GET", "/api/recorder?first=2147483600&count=100", false, 200, 503},
        {"GET", "/api/recorder", false, 200, 503},
        {"GET", "/api/recorder/export", false, 200, 503},
        {"GET", "/api/export?threshold=1", false, 200, 503},
        {"GET", "/api/export?threshold=", false, 400, 400},
        {"GET", "/api/export?threshold=1x", false, 400, 400},
        {"POST", "/api/command/save", false, 200, 202},
        {"GET", "/healthz", true, 503, 503},  // the listener is not started
        {"GET", "/livez", true, 200, 503},
        {"GET", "/readyz", true, 503, 503},
        {"GET", "/metrics", true, 200, 200},
    };
    auto client = Client();
    // GETs carry no body and POSTs carry "{}".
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
        EXPECT_EQ(anonymous->get_header_value("Content-Type"), "application/json") << c.path;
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
        // Every token-guarded route the busy loop could not serve gives the same JSON error.
        if (c.loopSilent == 503 && !c.open) {
            EXPECT_EQ(json::parse(silent->body),
                      json({{"ok", false}, {"error", "the gate is busy"}}))
                << c.path;
        }
    }
    // While the loop is busy, /metrics is served from the last figures it took.
    EXPECT_NE(client.Get("/metrics")->body.find("# TYPE vevidor_clients_online gauge"),
              std::string::npos)
        << "the last figures are served while the loop is busy";

    // The command that was not taken in time stays queued and runs once the loop is free.
    host_.release();
    // The promise is shared so that the posted lambda keeps it alive after this scope waits.
    auto saves = std::make_shared<std::promise<int>>();
    std::future<int> counted = saves->get_future();
    host_.post([this, saves] { saves->set_value(host_.saves); });
    ASSERT_EQ(counted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The count is read on the loop after release, by which time both the answered save and the
    // queued one have run.
    EXPECT_EQ(counted.get(), 2) << "the answered save and the queued one";
}

// The listener's bounds: 8 connections from one address and the connection limit in all, the
// rest closed at once while the metrics port still answers; a head trickled a line at a time
// is closed at the deadline, as is an idle keep-alive; oversized heads and bodies are refused.
TEST_F(ConsoleServerTest, ConnectionsHeadsAndBodiesAreBounded) {
    // Held connections are not closed for their silence during this part.
    server_->stop();
    // A long deadline, so the held connections are not closed for their silence while they are
    // counted.
    options_.requestTimeoutMs = 10000;
    std::string error;
    ASSERT_TRUE(server_->start(options_, &error)) << error;
    std::vector<int> held;
    auto closeAll = [&held] {
        for (int fd : held) ::close(fd);
        held.clear();
    };
    // Polls the server's connection count for up to 5 s, because accepts happen on the server's
    // own thread.
    auto accepted = [this](int count) {
        auto until = Clock::now() + std::chrono::seconds(5);
        while (server_->connections() != count && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return server_->connections() == count;
    };
    for (int i = 0; i < 8; ++i) held.push_back(Connect(options_.port));
    ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0);
    ASSERT_TRUE(accepted(8));
    int ninth = Connect(options_.port);
    ASSERT_GE(ninth, 0);
    auto [text, closed] = ReadUntilClosed(ninth, 500);
    EXPECT_TRUE(closed) << "a ninth connection from one address is closed at once";
    ::close(ninth);
    auto other = Client();
    other.set_interface("127.0.0.2");
    EXPECT_EQ(other.Get("/api/state", WithToken())->status, 200) << "another address is served";
    closeAll();
    ASSERT_TRUE(accepted(0));

    // 64 connections from 8 addresses take every console slot; /healthz answers on its own.
    ASSERT_TRUE(clients_->StartService(FreePort(), 2));
    for (int a = 2; a < 10; ++a) {
        std::string source = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 8; ++i) held.push_back(Connect(options_.port, source.c_str()));
    }
    ASSERT_EQ(std::count(held.begin(), held.end(), -1), 0);
    ASSERT_TRUE(accepted(64));
    // A fresh address, so its closing comes from the total limit and not from the per-address one.
    int beyond = Connect(options_.port, "127.0.0.10");
    EXPECT_TRUE(ReadUntilClosed(beyond, 500).second) << "connection 65 is closed at once";
    ::close(beyond);
    auto started = Clock::now();
    // The metrics port answers /healthz within a second while every console slot is taken.
    auto health = Client(server_->metricsPort()).Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << health->body;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    closeAll();
    server_->stop();
    // Back to the 1 s deadline for the slow-head and idle checks.
    options_.requestTimeoutMs = 1000;
    ASSERT_TRUE(server_->start(options_, &error)) << error;

    // A head sent a line every 300 ms is never idle, yet is closed at the 1 s deadline.
    int slow = Connect(options_.port);
    started = Clock::now();
    Send(slow, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n");
    bool cut = false;
    for (int i = 0; i < 10 && !cut; ++i) {
        // Each round waits 300 ms for a close and then sends one more header line; a close or a
        // failed send ends the loop, which allows up to 10 rounds, about 3 s.
        cut = ReadUntilClosed(slow, 300).second || !Send(slow, "X-Slow: 1\r\n");
    }
    EXPECT_TRUE(cut);
    // 2500 ms leaves margin above the 1 s deadline.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    ::close(slow);
    // An idle keep-alive connection is closed after the same time.
    int idle = Connect(options_.port);
    Send(idle, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
    started = Clock::now();
    auto [answer, idleClosed] = ReadUntilClosed(idle, 3000);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_TRUE(idleClosed);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    ::close(idle);

    auto client = Client();
    // A single 17000-byte header line is refused with 431.
    auto bigHead = client.Get("/api/state", WithToken({{"X-Big", std::string(17000, 'a')}}));
    ASSERT_TRUE(bigHead);
    EXPECT_EQ(bigHead->status, 431);
    auto manyLines = WithToken();
    // Each line is 24 to 26 bytes, 10290 in all, less than the single 12000-byte header that fits
    // below, so the refusal does not rest on a byte total alone.
    for (int i = 0; i < 400; ++i) manyLines.emplace("X-L" + std::to_string(i), "0123456789abcdef");
    auto flood = Client().Get("/api/state", manyLines);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->status, 431) << "the head is bounded in all, not per line";
    auto fits = Client().Get("/api/state", WithToken({{"X-Big", std::string(12000, 'a')}}));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
    // A 70000-byte body is refused with 413.
    auto bigBody = Client().Post("/api/command/save", WithToken(), std::string(70000, ' '),
                                 "application/json");
    ASSERT_TRUE(bigBody);
    EXPECT_EQ(bigBody->status, 413);

    // Keep-alive answers are not held back by the peer's delayed acknowledgement.
    started = Clock::now();
    auto keepAlive = Client();
    // Twenty requests on one kept-alive connection must finish within 600 ms.
    keepAlive.set_keep_alive(true);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(keepAlive.Get("/healthz")->status, 200);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(600)) << "TCP_NODELAY";
}

TEST_F(ConsoleServerTest, HealthSaysDrainingWhileTheGateDrains) {
    // The operator console opens its own server, on ports picked by the system.
    console::OperatorConsole gate(host_, *clients_, recorders_, dir_.path() + "/");
    console::ConsoleOptions options = options_;
    options.port = 0;
    options.metricsPort = 0;
    options.tokenPath = dir_.path() + "/operator.console-token";
    std::string error;
    ASSERT_TRUE(gate.open(options, &error)) << error;
    ASSERT_TRUE(clients_->StartService(FreePort(), 2));
    auto client = Client(gate.server().port());
    EXPECT_EQ(client.Get("/healthz")->status, 200);
    // The host's draining flag turns /healthz into 503 with "draining".
    host_.drainingNow = true;
    auto draining = client.Get("/healthz");
    EXPECT_EQ(draining->status, 503);
    EXPECT_EQ(draining->body, "draining\n");
    host_.drainingNow = false;
    gate.close();
}

// The export writes into Export/ only: a plain name ending in .ini, never over a file that an
// export of this gate did not write; an empty or non-numeric threshold is refused.
TEST_F(ConsoleServerTest, ExportsStayInTheirFolder) {
    // Files beside the gate that no export may touch or overwrite.
    for (const char* name : {"REVedArivuzi.so", "vevidor", "BlackList.ini", "x.ini"}) {
        std::ofstream(dir_.path() + "/" + name) << "the gate's own " << name;
    }
    const auto before = Files(dir_.path());
    // Commands run on the main loop, so the export goes through runOnLoop.
    auto run = [this](const json& params) {
        json result;
        host_.runOnLoop([&] { result = commands_->run("export", params, "test"); });
        return result;
    };
    // Refused: names not ending in .ini, traversal, absolute paths, dot names, a bare ".ini",
    // "a..ini", a non-string name, and a threshold that is empty, not a number, fractional or
    // absent.
    const json refused[] = {
        {{"threshold", 0}, {"file", "REVedArivuzi.so"}},
        {{"threshold", 0}, {"file", "vevidor"}},
        {{"threshold", 0}, {"file", "../x.ini"}},
        {{"threshold", 0}, {"file", "/tmp/x.ini"}},
        {{"threshold", 0}, {"file", ".written"}},
        {{"threshold", 0}, {"file", ".ini"}},
        {{"threshold", 0}, {"file", "a..ini"}},
        {{"threshold", 0}, {"file", 7}},
        {{"threshold", ""}, {"file", "list.ini"}},
        {{"threshold", "ten"}, {"file", "list.ini"}},
        {{"threshold", 1.5}, {"file", "list.ini"}},
        {{"file", "list.ini"}},
    };
    for (const json& params : refused) {
        json result = run(params);
        EXPECT_FALSE(result["ok"].get<bool>()) << params;
        EXPECT_TRUE(result.contains("error")) << params;
    }
    EXPECT_EQ(Files(dir_.path()), before) << "nothing beside the gate changed";
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/Export/list.ini"));

    // A threshold given as numeric text is taken.
    json written = run({{"threshold", "0"}, {"file", "BlackList.ini"}});
    ASSERT_TRUE(written["ok"].get<bool>()) << written;
    EXPECT_EQ(written["file"], "Export/BlackList.ini");
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/Export/BlackList.ini"));
    // With no file named, the export still succeeds.
    EXPECT_TRUE(run({{"threshold", 3}})["ok"].get<bool>()) << "its own file is written again";
    // A plain file and a symlink that no export wrote are placed in Export; writing to either must
    // be refused.
    std::ofstream(dir_.path() + "/Export/planted.ini") << "not the gate's";
    std::filesystem::create_symlink(dir_.path() + "/vevidor", dir_.path() + "/Export/link.ini");
    for (const char* name : {"planted.ini", "link.ini"}) {
        EXPECT_FALSE(run({{"threshold", 0}, {"file", name}})["ok"].get<bool>()) << name;
    }
    EXPECT_EQ(Files(dir_.path()), before);
    std::stringstream planted;
    planted << std::ifstream(dir_.path() + "/Export/planted.ini").rdbuf();
    EXPECT_EQ(planted.str(), "not the gate's");

    // The page downloads what the export wrote, with the token; nothing else is served.
    auto client = Client();
    // The download link from the export needs the token.
    EXPECT_EQ(client.Get(written["download"].get<std::string>())->status, 401);
    auto download = client.Get(written["download"].get<std::string>(), WithToken());
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_NE(download->get_header_value("Content-Disposition").find("BlackList.ini"),
              std::string::npos);
    // Only files the export wrote are served; planted files, escapes and names outside Export give
    // 404.
    for (const char* path : {"/api/exports/planted.ini", "/api/exports/..%2Fvevidor",
                             "/api/exports/.written", "/api/exports/vevidor"}) {
        EXPECT_EQ(client.Get(path, WithToken())->status, 404) << path;
    }
}

}  // namespace
