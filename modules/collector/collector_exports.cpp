// The C exports of "MarloCollector.so": events as JSON objects (the five fields, the text, the
// time and the host name) to the URL of section "MarloCollector" of "ErrorLogEventNotice.ini",
// or to "events.jsonl" in the log folder.
#include <SimpleIni.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "modules/collector/event_sender.h"
#include "modules/event_collector.h"

namespace {

constexpr const char* kSettingsFile = "ErrorLogEventNotice.ini";
constexpr const char* kSection = "MarloCollector";

std::mutex g_lock;
// Created by EventReportEasyInit. Never destroyed at process exit: threads of the gate may
// still report while the process ends, so the object outlives them.
collector::EventSender* g_sender = nullptr;
std::string g_appId;
std::string g_secret;
std::string g_logDir = "ServerLog/";

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is kept back from gethostname so the zeroed buffer always ends in a terminator. A
    // failure gives "".
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// "2026-12-12T16:32:10.123Z"
std::string UtcNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder of the milliseconds since the epoch gives the fraction of the current second,
    // 0 to 999. It is appended after the seconds that strftime wrote.
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis.count()));
    return text;
}

// A file that cannot be loaded leaves the Config defaults with an empty URL, so events go to the
// file. Values are bounded: TimeoutMs 20 becomes 100 ms, Tries 0 becomes 1 and Tries 50 becomes
// 10.
collector::EventSender::Config ReadConfig() {
    collector::EventSender::Config config;
    CSimpleIniA ini;
    if (ini.LoadFile(kSettingsFile) >= 0) {
        config.url = ini.GetValue(kSection, "URL", "");
        long timeout = ini.GetLongValue(kSection, "TimeoutMs", 2000);
        long tries = ini.GetLongValue(kSection, "Tries", 3);
        config.timeout = std::chrono::milliseconds(timeout < 100 ? 100 : timeout);
        config.tries = static_cast<int>(tries < 1 ? 1 : (tries > 10 ? 10 : tries));
    }
    config.logDir = g_logDir;
    return config;
}

// Every string export maps a null pointer to "".
std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

extern "C" {

// A second call keeps the existing sender. Credentials given earlier through SetEventReportParamA
// are handed to the new one.
__attribute__((visibility("default"))) int EventReportEasyInit() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_sender == nullptr) {
        g_sender = new collector::EventSender(ReadConfig());
        g_sender->setCredentials(g_appId, g_secret);
    }
    return 1;
}

// The sender is taken out under the lock but deleted after it. Its destructor joins the sending
// thread, which can take the drain time and a try's time-out. Meanwhile EventReportA callers only
// find no sender and return 0, instead of waiting on g_lock.
__attribute__((visibility("default"))) void EventReportEasyCleanup() {
    collector::EventSender* sender = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        sender = g_sender;
        g_sender = nullptr;
    }
    delete sender;
}

__attribute__((visibility("default"))) int EventReportA(const char* sessionId,
                                                        const char* productId, const char* zoneName,
                                                        const char* operatorId, int eventId,
                                                        const char* text) {
    // The host name is looked up once, on the first report.
    static const std::string host = HostName();
    nlohmann::json event = {
        {"SessionID", Text(sessionId)},
        {"ProductID", Text(productId)},
        {"ZoneName", Text(zoneName)},
        {"OperatorID", Text(operatorId)},
        {"EventID", eventId},
        {"text", Text(text)},
        {"time", UtcNow()},
        {"host", host},
    };
    // The line is built before the lock is taken. Invalid UTF-8 in the text is replaced instead of
    // making dump throw.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(g_lock);
    // 0 means no sender was set up or its queue was full.
    if (g_sender == nullptr) return 0;
    return g_sender->push(std::move(line)) ? 1 : 0;
}

__attribute__((visibility("default"))) int InstallEventReportA() {
    return 1;
}

__attribute__((visibility("default"))) int SetEventReportParamA(const char* appId,
                                                                const char* secret) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The values are stored as well as forwarded, so a sender created later by EventReportEasyInit
    // gets them.
    g_appId = Text(appId);
    g_secret = Text(secret);
    if (g_sender != nullptr) g_sender->setCredentials(g_appId, g_secret);
    return 1;
}

__attribute__((visibility("default"))) void SetEventReportLogDirA(const char* directory) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_logDir = Text(directory);
    // An empty or null directory means the working directory.
    if (g_logDir.empty()) g_logDir = "./";
    if (g_sender != nullptr) g_sender->setLogDir(g_logDir);
}

}  // extern "C"
