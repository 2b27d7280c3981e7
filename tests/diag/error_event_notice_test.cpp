// The error event notice with a recording reporter (settings, immediate and periodic events,
// one immediate event under concurrent first errors), and with the real "MarloCollector.so"
// posting to a small HTTP receiver on loopback, or writing events.jsonl.
#include "diag/error_event_notice.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "diag/collector_access.h"
#include "diag/log.h"
#include "modules/collector/event_sender.h"
#include "modules/event_collector.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using diag::CErrorLogEventNotice;
using diag::CollectorAccess;
using testing_support::BinDir;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitUntil;
using namespace std::chrono_literals;

// One recorded reportEvent call. The fields follow the order of reportEvent's parameters, so the
// brace list in reportEvent fills them by position.
struct Event {
    std::string sessionId, productId, zoneName, operatorId;
    int eventId;
    std::string text;
};

// Stands in for the collector: it keeps each setReportParam and reportEvent call instead of
// sending anything. The mutex guards both vectors because the concurrency test reports from
// several logging threads at once. Tests read params and events directly, without the lock, only
// after all logging has finished.
class RecordingReporter : public diag::IEventReporter {
  public:
    void setReportParam(const std::string& appId, const std::string& secret) override {
        std::lock_guard<std::mutex> lock(mutex);
        params.emplace_back(appId, secret);
    }
    // The six arguments land in Event in the same order, so the braced push_back needs no field
    // names.
    void reportEvent(const std::string& s, const std::string& p, const std::string& z,
                     const std::string& o, int id, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({s, p, z, o, id, text});
    }
    // Takes the lock so that polling while other threads may still report sees a consistent size.
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<Event> events;
};

// The text an event carries now: the server name and the counts of levels 6, 7 and 8.
std::string CountsText() {
    // Callers build this right after the log call that sends the event, so the counts match those
    // the notice read when it sent it; any later log call at these levels would change them.
    LogObject& log = diag::GetLog();
    return "ZadoVezivi," + std::to_string(log.levelCount(kLevelPyErr)) + "," +
           std::to_string(log.levelCount(kLevelError)) + "," +
           std::to_string(log.levelCount(kLevelFatal));
}

// Forwards a printf-style call to logV at a numeric level, so a test can walk through a range of
// levels; va_start and va_end must stay paired around the one use of args.
void LogAt(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    diag::GetLog().logV(level, format, args);
    va_end(args);
}

// Splits on newlines and drops empty lines, so a trailing newline adds no line and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Each test runs in a fresh working folder (the notice and the collector read their file from
// there) with the log in its "logs" folder.
class NoticeTest : public ::testing::Test {
  protected:
    // The collector path is made absolute before the chdir so that it names the same file
    // afterwards. The log goes under the fresh folder so each test finds only its own log and
    // events.jsonl.
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        previousDir_ = buffer;
        collectorPath = fs::absolute(BinDir() + "MarloCollector.so").string();
        ASSERT_EQ(chdir(work.path().c_str()), 0);
        diag::GetLog().setLogPath((work / "logs").c_str(), "");
    }
    void TearDown() override {
        // RTLD_NOLOAD returns a handle only if a test already loaded the module, so this never
        // loads it. Calling EventReportEasyCleanup stops its sender before the next test, and
        // dlclose drops only the reference this dlopen added.
        if (void* collector = dlopen(collectorPath.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            auto cleanup = reinterpret_cast<EventReportEasyCleanupFn>(
                dlsym(collector, "EventReportEasyCleanup"));
            if (cleanup != nullptr) cleanup();
            dlclose(collector);
        }
        ASSERT_EQ(chdir(previousDir_.c_str()), 0);
    }

    // The ofstream truncates, so each call replaces the whole file. The strings are appended as
    // they are, so every key line passed in must end with a newline, or the next section header
    // would join it.
    void writeSettings(const std::string& notice, const std::string& collector = "") {
        std::ofstream out(work / CErrorLogEventNotice::kSettingsFile);
        out << "[ErrorLogEventNotice]\n" << notice;
        if (!collector.empty()) out << "[MarloCollector]\n" << collector;
    }

    // The clock lambda captures the pointer, not the value, so a test that advances *clock moves
    // the time the notice reads; the variable must outlive the notice.
    std::unique_ptr<CErrorLogEventNotice> notice(diag::IEventReporter* reporter,
                                                 std::uint32_t* clock = nullptr) {
        CErrorLogEventNotice::Options options;
        options.reporter = reporter;
        if (clock != nullptr) options.clock = [clock] { return *clock; };
        return std::make_unique<CErrorLogEventNotice>(options);
    }

    // Every key the notice reads, with distinct values, so each event field can be checked against
    // its source.
    static constexpr const char* kFields =
        "IsOpen=1\nAppId=app-7\nSecret=s3cret\nSessionID=S-1\nProductID=P-2\nZoneName=Zone "
        "3\nOperatorID=O-4\nEventID=4242\n";

    TempDir work;
    std::string collectorPath;  // absolute: the tests change the working folder

  private:
    std::string previousDir_;
};

// Covers two cases, no settings file and IsOpen=0. On the first pass remove finds no file and
// returns false without throwing.
TEST_F(NoticeTest, OffWithoutTheFileOrWithIsOpen0AndNoModuleIsLoaded) {
    for (const char* settings : {static_cast<const char*>(nullptr), "IsOpen=0\nAppId=a\n"}) {
        fs::remove(work / CErrorLogEventNotice::kSettingsFile);
        if (settings != nullptr) writeSettings(settings);
        // The default-constructed notice uses the process-wide CollectorAccess, which is why the
        // end of the test asks CollectorAccess::instance() whether a load was tried.
        CErrorLogEventNotice off;  // the process-wide collector access
        off.initialise("ZadoVezivi");
        EXPECT_FALSE(off.isInitialised());
        diag::GetLog().logError("an error while the notice is off");
        off.report();
        off.periodicCheck();
    }
    // Together with the NOLOAD probe, this shows that neither case mapped the module.
    EXPECT_FALSE(CollectorAccess::instance().loadTried());
    EXPECT_EQ(dlopen(collectorPath.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(NoticeTest, FirstErrorSendsOneEventWithTheThreeCountsAndLowerLevelsNone) {
    writeSettings(kFields);
    RecordingReporter reporter;
    auto n = notice(&reporter);
    n->initialise("ZadoVezivi");
    ASSERT_TRUE(n->isInitialised());
    ASSERT_EQ(reporter.params.size(), 1u);
    EXPECT_EQ(reporter.params[0], std::make_pair(std::string("app-7"), std::string("s3cret")));

    LogObject& log = diag::GetLog();
    // Every level from kLevelNomal through kLevelDesign, plus warn and info, must leave the
    // reporter empty, because only the error levels count.
    for (int level = kLevelNomal; level <= kLevelDesign; ++level) {
        LogAt(level, "level %d", level);  // never an event
    }
    log.warn("general warn");
    log.info("general info");
    EXPECT_EQ(reporter.count(), 0u);

    // Only this first error reports at once. CountsText is taken right after it, so its error
    // count already includes this line.
    log.logError("the first error");
    std::string expected = CountsText();
    ASSERT_EQ(reporter.count(), 1u);
    const Event& e = reporter.events[0];
    EXPECT_EQ(e.sessionId, "S-1");
    EXPECT_EQ(e.productId, "P-2");
    EXPECT_EQ(e.zoneName, "Zone 3");
    EXPECT_EQ(e.operatorId, "O-4");
    EXPECT_EQ(e.eventId, 4242);
    EXPECT_EQ(e.text, expected);

    // One call at each error level after the first: none of them reaches the reporter until a
    // periodic check or report runs.
    log.logPyErr("later");
    log.logFatal("later");
    log.error("later");
    EXPECT_EQ(reporter.count(), 1u);  // later ones wait for the periodic check
}

// With only IsOpen set, the interval falls back to 60000 ms, the event id to 22222 and the session
// to an empty string. report() sends an event even though no error was logged.
TEST_F(NoticeTest, DefaultsApplyForMissingKeys) {
    writeSettings("IsOpen=1\n");
    RecordingReporter reporter;
    auto n = notice(&reporter);
    n->initialise("ZadoVezivi");
    ASSERT_TRUE(n->isInitialised());
    EXPECT_EQ(n->interval(), 60000u);
    n->report();
    ASSERT_EQ(reporter.count(), 1u);
    EXPECT_EQ(reporter.events[0].eventId, 22222);
    EXPECT_EQ(reporter.events[0].sessionId, "");
}

TEST_F(NoticeTest, PeriodicEventsFollowTheIntervalOnTheThreeMinuteTimer) {
    writeSettings(std::string(kFields) + "Interval=600000\n");
    RecordingReporter reporter;
    // The start is 0x100000 = 1048576 ms below the wrap, and 6 × 180000 = 1080000 passes it, so
    // the clock wraps on tick 6. The elapsed time must therefore be found by unsigned subtraction,
    // or the events at ticks 8 and 12 would be missed.
    std::uint32_t clock = 0xFFF00000u;  // close to the wrap of the 32-bit tick
    auto n = notice(&reporter, &clock);
    n->initialise("ZadoVezivi");
    diag::GetLog().logError("first error");
    ASSERT_EQ(reporter.count(), 1u);
    // The server-state timer ticks every 180000 ms: events at the ticks 10 minutes or more after
    // the last one, that is every fourth tick (12 minutes), across the wrap.
    std::vector<int> eventTicks;
    // Tick 3 is 540000 ms after the first error, below the 600000 interval, so there is no event
    // yet. Tick 4 is 720000 ms after it, so an event goes out, and the count restarts from there.
    for (int tick = 1; tick <= 12; ++tick) {
        clock += 180000u;
        std::size_t before = reporter.count();
        n->periodicCheck();
        if (reporter.count() > before) eventTicks.push_back(tick);
    }
    EXPECT_EQ(eventTicks, (std::vector<int>{4, 8, 12}));
}

// Twenty rounds raise the chance that the threads really overlap. Each round has a fresh notice
// and reporter, so the first-error state starts over every time.
TEST_F(NoticeTest, ConcurrentFirstErrorsSendOneImmediateEvent) {
    writeSettings(kFields);
    for (int round = 0; round < 20; ++round) {
        RecordingReporter reporter;
        auto n = notice(&reporter);
        n->initialise("ZadoVezivi");
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                // A busy wait on the atomic holds all six threads back until go is stored, so
                // their logError calls start as close together as possible.
                while (!go.load()) {
                }
                diag::GetLog().logError("simultaneous first error");
            });
        }
        go.store(true);
        for (auto& t : threads) t.join();
        ASSERT_EQ(reporter.count(), 1u) << "round " << round;
    }
}

// An HTTP receiver on loopback in this process; each request is recorded, then answered
// after `delay`.
class Receiver {
  public:
    // The handler records the request before it sleeps, so requests() sees the request while its
    // answer is still held back by delay.
    explicit Receiver(std::chrono::milliseconds delay = 0ms) {
        server_.Post("/events",
                     [this, delay](const httplib::Request& request, httplib::Response& response) {
                         {
                             std::lock_guard<std::mutex> lock(mutex_);
                             requests_.push_back(request);
                         }
                         std::this_thread::sleep_for(delay);
                         response.status = 204;
                     });
        // The kernel picks a free loopback port. Tests check that port is positive before relying
        // on it.
        port = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the server runs would not reach it: wait until it listens.
        WaitUntil([this] { return server_.is_running(); }, 5000);
    }
    // stop makes listen_after_bind return, so the join cannot hang.
    ~Receiver() {
        server_.stop();
        thread_.join();
    }
    // Returns a copy taken under the lock, so callers can look at it while the server thread keeps
    // appending.
    std::vector<httplib::Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/events"; }
    int port = 0;

  private:
    httplib::Server server_;
    std::mutex mutex_;
    std::vector<httplib::Request> requests_;
    std::thread thread_;
};

// DefaultCandidates loads the module by its bare name, found from the working folder where the
// settings file also lies. The post is sent asynchronously, hence the wait of up to ten seconds.
TEST_F(NoticeTest, CollectorPostsTheEventAsJsonWithTheAppIdAndSecret) {
    Receiver receiver;
    ASSERT_GT(receiver.port, 0);
    writeSettings(kFields, "URL=" + receiver.url() + "\n");
    CollectorAccess collector(CollectorAccess::DefaultCandidates());
    auto n = notice(&collector);
    n->initialise("ZadoVezivi");
    EXPECT_EQ(collector.loadedPath(), "MarloCollector.so");
    diag::GetLog().logError("the first error");
    std::string expected = CountsText();
    ASSERT_TRUE(WaitUntil([&] { return !receiver.requests().empty(); }, 10000));
    httplib::Request request = receiver.requests()[0];
    EXPECT_EQ(request.get_header_value("X-App-Id"), "app-7");
    EXPECT_EQ(request.get_header_value("X-App-Secret"), "s3cret");
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/json");
    nlohmann::json event = nlohmann::json::parse(request.body);
    EXPECT_EQ(event["SessionID"], "S-1");
    EXPECT_EQ(event["ProductID"], "P-2");
    EXPECT_EQ(event["ZoneName"], "Zone 3");
    EXPECT_EQ(event["OperatorID"], "O-4");
    EXPECT_EQ(event["EventID"], 4242);
    EXPECT_EQ(event["text"], expected);
    // The zeroed buffer and the size minus one keep the name terminated even if gethostname cuts
    // it short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(event["host"], host);
    EXPECT_EQ(event["time"].get<std::string>().size(), 24u);  // 2026-12-12T16:32:10.123Z
    // The log is flushed first, so buffered lines reach the files. Every file in the folder is
    // searched, because the test does not know the log file's name.
    diag::GetLog().flush();
    bool loggedLoad = false;
    for (auto& entry : fs::directory_iterator(work / "logs")) {
        loggedLoad =
            loggedLoad ||
            ReadFile(entry.path().string()).find("LoadCollecterDll Ok!  path: MarloCollector.so") !=
                std::string::npos;
    }
    EXPECT_TRUE(loggedLoad);
}

// With no URL the collector writes events to the file instead of posting them. The immediate fatal
// and the explicit report make two lines, and neither carries undelivered, because writing to the
// file is the normal path here.
TEST_F(NoticeTest, WithoutAUrlEventsAreAppendedToEventsJsonlInTheLogFolder) {
    writeSettings(kFields);
    CollectorAccess collector(CollectorAccess::DefaultCandidates());
    auto n = notice(&collector);
    n->initialise("ZadoVezivi");
    diag::GetLog().logFatal("the first fatal");
    n->report();
    std::string path = work / "logs/events.jsonl";
    ASSERT_TRUE(WaitUntil([&] { return Lines(ReadFile(path)).size() == 2; }, 10000))
        << ReadFile(path);
    for (const std::string& line : Lines(ReadFile(path))) {
        nlohmann::json event = nlohmann::json::parse(line);
        EXPECT_EQ(event["EventID"], 4242);
        EXPECT_EQ(event.count("undelivered"), 0u);
    }
}

// The receiver answers after 1500 ms, well past the 300 ms timeout, so no post succeeds. The 51
// events are the first error plus the 50 reports; the extra logError calls add none, because only
// the first error reports at once.
TEST_F(NoticeTest, ASlowReceiverNeverSlowsTheLoggingThreadsAndNoEventIsLost) {
    Receiver receiver(1500ms);
    writeSettings(kFields, "URL=" + receiver.url() + "\nTimeoutMs=300\nTries=2\n");
    CollectorAccess collector(CollectorAccess::DefaultCandidates());
    auto n = notice(&collector);
    n->initialise("ZadoVezivi");
    auto slowest = 0ns;
    // Keeps the longest single call seen, so one blocked report or logError is enough to fail the
    // bound below.
    auto timed = [&](auto action) {
        auto begin = std::chrono::steady_clock::now();
        action();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
    };
    timed([] { diag::GetLog().logError("the first error"); });
    ASSERT_TRUE(WaitUntil([&] { return !receiver.requests().empty(); }, 10000));
    for (int i = 0; i < 50; ++i) {
        timed([&] { n->report(); });
        timed([] { diag::GetLog().logError("more errors"); });
    }
    // One post waits 300 ms for its answer; a blocked caller would show it.
    EXPECT_LT(slowest, 250ms);

    // Stopping the collector ends the try in flight and keeps every event in the file.
    void* module = dlopen(collectorPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto cleanup =
        reinterpret_cast<EventReportEasyCleanupFn>(dlsym(module, "EventReportEasyCleanup"));
    auto begin = std::chrono::steady_clock::now();
    // The cleanup must end the waiting try within 5 s and write each of the 51 events, including
    // the one the receiver did get, as an undelivered line.
    cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    dlclose(module);
    std::vector<std::string> lines = Lines(ReadFile(work / "logs/events.jsonl"));
    EXPECT_EQ(lines.size(), 51u);
    for (const std::string& line : lines) {
        EXPECT_EQ(nlohmann::json::parse(line).count("undelivered"), 1u) << line;
    }
}

// The port came from a receiver that has since been destroyed, so a connection to it is refused
// rather than left waiting.
TEST_F(NoticeTest, AReceiverThatIsDownGetsTheEventIntoTheFileAfterTheRetries) {
    int port = 0;
    {
        Receiver closed;  // a port that was just free and has no listener now
        port = closed.port;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/events";
    writeSettings(kFields, "URL=" + url + "\nTimeoutMs=300\nTries=3\n");
    CollectorAccess collector(CollectorAccess::DefaultCandidates());
    auto n = notice(&collector);
    n->initialise("ZadoVezivi");
    auto begin = std::chrono::steady_clock::now();
    diag::GetLog().logError("the first error");
    // Three tries of up to 300 ms each happen off the logging thread, so the first error still
    // returns in under 250 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 250ms);
    std::string path = work / "logs/events.jsonl";
    ASSERT_TRUE(WaitUntil([&] { return !Lines(ReadFile(path)).empty(); }, 10000));
    nlohmann::json event = nlohmann::json::parse(Lines(ReadFile(path))[0]);
    EXPECT_NE(event["undelivered"].get<std::string>().find("POST " + url), std::string::npos)
        << event.dump();
    EXPECT_EQ(event["EventID"], 4242);
}

// A real gate whose client port is taken logs an Error line at Start: the collector it loaded
// posts one event to the receiver.
TEST(GateNoticeTest, ARealGatePostsItsFirstErrorToTheCollector) {
    TempDir work;
    Receiver receiver;
    // Binding to port 0 lets the kernel pick one; getsockname reads it back. Listening on it keeps
    // the port taken while the gate tries to use it as its client port.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    fs::create_directories(work / "Config");
    std::ofstream(work / "Config/Config.ini")
        << "[KestServer]\nedt_Port=" << ntohs(address.sin_port) << "\nedt_SrvPort=1\n";
    std::ofstream(work / "KestZadoVezivi.ini") << "[KestServer]\nedtMutexSign=\n";
    std::ofstream(work / CErrorLogEventNotice::kSettingsFile)
        << "[ErrorLogEventNotice]\nIsOpen=1\nAppId=gate-app\nSecret=gate-secret\nEventID=7\n"
        << "[MarloCollector]\nURL=" << receiver.url() << "\n";

    // The gate runs in its own working folder, where it reads Config, the settings file and the
    // ini file written above; its runtime folder is moved under work too.
    ChildProcess gate;
    ASSERT_TRUE(gate.start(BinDir() + "vevidor",
                           {"--log-dir", work / "logs", "autostart", "C", "N"}, work.path(),
                           {"VEVIDOR_RUNTIME_DIR=" + (work / "run")}, "gate"));
    // The client port is taken: under a launcher the failed start ends the gate (exit 1), and
    // the event of its first error is still delivered on the way out.
    EXPECT_TRUE(WaitUntil([&] { return !receiver.requests().empty(); }, 20000))
        << gate.stderrText() << "\nevents kept in the file: " << ReadFile(work / "logs/events.jsonl");
    EXPECT_EQ(gate.wait(10000), 1);
    // The socket stays open until the gate has exited, so the port is taken for the whole of its
    // start.
    close(taken);
    // Exactly one request: only the first error posts at once, and the gate exits before any
    // periodic event.
    ASSERT_EQ(receiver.requests().size(), 1u);
    httplib::Request request = receiver.requests()[0];
    EXPECT_EQ(request.get_header_value("X-App-Id"), "gate-app");
    EXPECT_EQ(request.get_header_value("X-App-Secret"), "gate-secret");
    nlohmann::json event = nlohmann::json::parse(request.body);
    EXPECT_EQ(event["EventID"], 7);
    // rfind from position 0 finds a match only at the start, so this checks the prefix.
    EXPECT_EQ(event["text"].get<std::string>().rfind("ZadoVezivi,", 0), 0u) << event.dump();
}

// Every post waits for its 300 ms timeout against the 1000 ms receiver, so with a queue limit of
// 2, six quick pushes leave at least three refused. The sender is destroyed at the end of its
// scope, and only then is the file read.
TEST(EventSenderTest, AFullQueueDropsAndCountsAndTheFileSaysHowMany) {
    TempDir dir;
    Receiver receiver(1000ms);
    collector::EventSender::Config config;
    config.url = receiver.url();
    config.logDir = dir.path();
    config.timeout = 300ms;
    config.tries = 1;
    config.queueLimit = 2;
    int refused = 0;
    {
        collector::EventSender sender(config);
        for (int i = 0; i < 6; ++i) {
            refused += sender.push("{\"n\":" + std::to_string(i) + "}") ? 0 : 1;
        }
        EXPECT_GE(refused, 3);
        EXPECT_EQ(sender.droppedCount(), static_cast<std::uint64_t>(refused));
    }
    int undelivered = 0;
    int noted = 0;
    for (const std::string& line : Lines(ReadFile(dir / "events.jsonl"))) {
        nlohmann::json entry = nlohmann::json::parse(line);
        if (entry.contains("dropped")) noted += entry["dropped"].get<int>();
        if (entry.contains("undelivered")) ++undelivered;
    }
    // The dropped notes in the file must add up to the refusals, and each accepted push must end
    // as one undelivered line, so no event is unaccounted for.
    EXPECT_EQ(noted, refused);
    EXPECT_EQ(undelivered + refused, 6);
}

// A scheme is required, and an empty host is rejected. A URL with no path gets "/", and the query
// stays with the path.
TEST(EventSenderTest, UrlsAreSplitIntoServerAndPath) {
    struct Case {
        const char* url;
        bool ok;
        const char* server;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:8080/events", true, "http://127.0.0.1:8080", "/events"},
        {"https://collector.example/a/b?x=1", true, "https://collector.example", "/a/b?x=1"},
        {"http://host", true, "http://host", "/"},
        {"127.0.0.1:8080/events", false, "", ""},
        {"http:///events", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string server, path;
        // The outputs are checked only for accepted URLs; for rejected ones only the return value
        // counts.
        EXPECT_EQ(collector::SplitUrl(c.url, server, path), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(server, c.server);
            EXPECT_EQ(path, c.path);
        }
    }
}

}  // namespace
