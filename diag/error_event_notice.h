// CErrorLogEventNotice: reports the gate's error state to the operations event collector. Off
// unless its settings file (rows of settings::File::kErrorNotice) switches it on; then one event
// at the first message of level PyErr, Error or Fatal, and one at most every interval ms from
// the server-state timer. Each event's text is "<server>,<PyErr>,<Error>,<Fatal>" (the counts).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/settings_table.h"
#include "diag/collector_access.h"
#include "modules/settings_object.h"

namespace diag {

class CErrorLogEventNotice {
  public:
    static constexpr const char* kSettingsFile =
        settings::InfoOf(settings::File::kErrorNotice).name;
    static constexpr const char* kSection = settings::InfoOf(settings::File::kErrorNotice).section;

    struct Options {
        std::string settingsFile = kSettingsFile;  // relative to the working directory
        std::function<std::uint32_t()> clock;      // default: the 32-bit tick
        IEventReporter* reporter = nullptr;        // default: CollectorAccess::instance()
        // Settings object to read ("" file name); default: a new one from "KvConfig.so".
        SettingsObject* settings = nullptr;
    };

    CErrorLogEventNotice();
    explicit CErrorLogEventNotice(Options options);
    CErrorLogEventNotice(const CErrorLogEventNotice&) = delete;
    CErrorLogEventNotice& operator=(const CErrorLogEventNotice&) = delete;
    // The level callback stays registered with the log when it was: the process-wide object is
    // never destroyed; a test object removes its callback.
    ~CErrorLogEventNotice();

    // Reads the settings file once: registers the level callback when the file exists, and when
    // the notice is on hands the app id and secret to the collector (which loads it) and reads the
    // event fields. Main thread only.
    void initialise(const std::string& serverName);

    // The level callback of the log object (context: this object). Any thread.
    static void LevelCallback(void* context, int level, const char* text);

    // Sends one event now (nothing before a successful initialise). Any thread.
    void report();
    // Sends an event when at least the interval has passed since the last one (unsigned tick
    // difference). Called by the three-minute server-state timer.
    void periodicCheck();

    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    bool isInitialised() const { return initialised_.load(std::memory_order_acquire); }
    std::uint32_t interval() const { return interval_; }
    const std::string& serverName() const { return serverName_; }

  private:
    void onLevel(int level);
    std::uint32_t now() const;

    Options options_;
    std::atomic<bool> open_{false};
    std::string sessionId_;
    std::string productId_;
    std::string zoneName_;
    std::string operatorId_;
    int eventId_ = 22222;
    std::string serverName_;
    // One exchange decides which thread sends the immediate report.
    std::atomic<bool> firstReportSent_{false};
    std::atomic<std::uint32_t> lastReportTime_{0};
    std::uint32_t interval_ = 60000;
    std::atomic<bool> initialised_{false};
    SettingsObject* ownedSettings_ = nullptr;  // created by initialise, freed with the notice
    FreeConfigFn freeSettings_ = nullptr;
    bool callbackRegistered_ = false;
    bool initialiseRan_ = false;
};

// The process-wide notice.
CErrorLogEventNotice& GetErrorLogEventNotice();

}  // namespace diag
