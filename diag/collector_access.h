// Access to the event collector module "MarloCollector.so": loaded at most once per process,
// started once, and used by the error event notice through the IEventReporter interface.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "diag/module_library.h"
#include "modules/event_collector.h"

namespace diag {

// Where the error event notice sends its events.
class IEventReporter {
  public:
    virtual ~IEventReporter() = default;
    virtual void setReportParam(const std::string& appId, const std::string& secret) = 0;
    virtual void reportEvent(const std::string& sessionId, const std::string& productId,
                             const std::string& zoneName, const std::string& operatorId,
                             int eventId, const std::string& text) = 0;
};

class CollectorAccess : public IEventReporter {
  public:
    // The process-wide access, with the default places to look for the module.
    static CollectorAccess& instance();

    // "MarloCollector.so" by plain name, "../MarloCollector.so", then the working directory
    // joined with "MarloCollector.so" and with "../MarloCollector.so".
    static std::vector<std::string> DefaultCandidates();

    explicit CollectorAccess(std::vector<std::string> candidates);
    CollectorAccess(const CollectorAccess&) = delete;
    CollectorAccess& operator=(const CollectorAccess&) = delete;

    // Tries the candidates in order, at most once per object; logs "LoadCollecterDll Fail" or
    // "LoadCollecterDll Ok!  path: %s". False when none loads or an export is missing (the module
    // is then unloaded).
    bool loadCollector();
    // Loads when not yet tried, then starts the collector once. False after a failed load.
    bool ensureCollector();

    void setReportParam(const std::string& appId, const std::string& secret) override;
    void reportEvent(const std::string& sessionId, const std::string& productId,
                     const std::string& zoneName, const std::string& operatorId, int eventId,
                     const std::string& text) override;

    // On the way out: the collector sends what it still holds (one try each, bounded in time,
    // the rest kept in its file) and stops. Reports made afterwards are dropped. Safe when no
    // collector was ever loaded or started.
    void finish();

    bool loadTried() const;
    // The candidate that loaded ("" when none).
    std::string loadedPath() const;

  private:
    bool loadLocked();

    mutable std::mutex mutex_;
    std::vector<std::string> candidates_;
    modules::ModuleLibrary library_;
    bool tried_ = false;
    bool loaded_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::string loadedPath_;
    EventReportEasyInitFn init_ = nullptr;
    EventReportAFn report_ = nullptr;
    SetEventReportParamAFn setParam_ = nullptr;
    EventReportEasyCleanupFn cleanup_ = nullptr;
};

}  // namespace diag
