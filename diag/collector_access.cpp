// Loads "MarloCollector.so" in the order the notice expects and forwards events to it.
#include "diag/collector_access.h"

#include <unistd.h>

#include <climits>

#include "diag/log.h"

namespace diag {
namespace {

constexpr const char* kCollectorFile = "MarloCollector.so";

std::string WorkingDir() {
    char buffer[PATH_MAX];
    // Falls back to "." when getcwd fails, for instance on a path longer than PATH_MAX, so the
    // last two candidates become relative ones.
    return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

}  // namespace

CollectorAccess& CollectorAccess::instance() {
    // Never deleted, so it stays valid while the process exits.
    static CollectorAccess* access = new CollectorAccess(DefaultCandidates());  // lives until exit
    return *access;
}

std::vector<std::string> CollectorAccess::DefaultCandidates() {
    std::string cwd = WorkingDir();
    return {kCollectorFile, std::string("../") + kCollectorFile, cwd + "/" + kCollectorFile,
            cwd + "/../" + kCollectorFile};
}

CollectorAccess::CollectorAccess(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)) {}

bool CollectorAccess::loadCollector() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later call returns the first result without trying again.
    if (tried_) return loaded_;
    return loadLocked();
}

bool CollectorAccess::loadLocked() {
    // Set before any attempt, so a failed load is never retried for this object.
    tried_ = true;
    for (const std::string& candidate : candidates_) {
        // The first candidate that loads wins; the rest are not tried.
        if (library_.load(candidate)) {
            // Stays set even when the export check below unloads the module again.
            loadedPath_ = candidate;
            break;
        }
    }
    if (!library_.loaded()) {
        GetLog().logInfo("LoadCollecterDll Fail");
        return false;
    }
    GetLog().logInfo("LoadCollecterDll Ok!  path: %s", loadedPath_.c_str());
    init_ = library_.function<EventReportEasyInitFn>("EventReportEasyInit");
    report_ = library_.function<EventReportAFn>("EventReportA");
    setParam_ = library_.function<SetEventReportParamAFn>("SetEventReportParamA");
    cleanup_ = library_.function<EventReportEasyCleanupFn>("EventReportEasyCleanup");
    // InstallEventReportA is only checked for presence; the other four are kept for calls.
    bool complete = init_ != nullptr && report_ != nullptr && setParam_ != nullptr &&
                    cleanup_ != nullptr &&
                    library_.symbol("InstallEventReportA") != nullptr;
    if (!complete) {
        GetLog().logWarn("%s lacks one of the five collector exports; events are not sent",
                         loadedPath_.c_str());
        // loaded_ stays false, so ensureCollector() refuses from now on.
        library_.unload();
        init_ = nullptr;
        report_ = nullptr;
        setParam_ = nullptr;
        cleanup_ = nullptr;
        return false;
    }
    // The fallback file of the collector goes beside the gate's own log files.
    if (auto setLogDir = library_.function<SetEventReportLogDirAFn>("SetEventReportLogDirA")) {
        setLogDir(GetLog().logDirectory());
    }
    loaded_ = true;
    return true;
}

bool CollectorAccess::ensureCollector() {
    std::lock_guard<std::mutex> lock(mutex_);
    // After finish() or a failed load, no new start happens.
    if (finished_ || (tried_ && !loaded_)) return false;
    if (!tried_ && !loadLocked()) return false;
    if (!started_) {
        started_ = true;
        // Called under the lock, so init runs once even when threads race here.
        init_();
    }
    return true;
}

void CollectorAccess::setReportParam(const std::string& appId, const std::string& secret) {
    // The call itself runs outside the lock; the function pointers are written only during the
    // single load.
    if (ensureCollector()) setParam_(appId.c_str(), secret.c_str());
}

void CollectorAccess::reportEvent(const std::string& sessionId, const std::string& productId,
                                  const std::string& zoneName, const std::string& operatorId,
                                  int eventId, const std::string& text) {
    if (ensureCollector()) {
        report_(sessionId.c_str(), productId.c_str(), zoneName.c_str(), operatorId.c_str(), eventId,
                text.c_str());
    }
}

void CollectorAccess::finish() {
    EventReportEasyCleanupFn cleanup = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the started_ check, so reports after finish() are dropped even when the
        // collector never started.
        finished_ = true;
        if (!started_) return;
        cleanup = cleanup_;
    }
    // Outside the lock: the collector may take a few seconds to hand over its last events.
    if (cleanup != nullptr) cleanup();
}

bool CollectorAccess::loadTried() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tried_;
}

std::string CollectorAccess::loadedPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadedPath_;
}

}  // namespace diag
