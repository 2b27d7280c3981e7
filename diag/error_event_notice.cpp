// The error event notice: settings, the level callback, the immediate and periodic reports.
#include "diag/error_event_notice.h"

#include <unistd.h>

#include <cstdio>

#include "base/tick.h"
#include "diag/log.h"
#include "diag/module_library.h"
#include "diag/settings_read.h"

namespace diag {
namespace {

// The settings module's create and free functions; null when the module or an export is missing.
std::pair<CreateConfigFn, FreeConfigFn> SettingsFunctions() {
    static modules::ModuleLibrary library;
    if (!library.load("KvConfig.so")) return {nullptr, nullptr};
    return {library.function<CreateConfigFn>("CreateConfig"),
            library.function<FreeConfigFn>("FreeConfig")};
}

}  // namespace

CErrorLogEventNotice& GetErrorLogEventNotice() {
    static CErrorLogEventNotice* notice = new CErrorLogEventNotice();  // lives until exit
    return *notice;
}

CErrorLogEventNotice::CErrorLogEventNotice() : CErrorLogEventNotice(Options{}) {}

CErrorLogEventNotice::CErrorLogEventNotice(Options options) : options_(std::move(options)) {}

CErrorLogEventNotice::~CErrorLogEventNotice() {
    if (callbackRegistered_) GetLog().setLevelCallback(nullptr, nullptr);
    if (ownedSettings_ != nullptr) freeSettings_(ownedSettings_);
}

std::uint32_t CErrorLogEventNotice::now() const {
    return options_.clock ? options_.clock() : GetTickCount();
}

void CErrorLogEventNotice::initialise(const std::string& serverName) {
    if (initialiseRan_ || isInitialised()) return;
    if (options_.settings == nullptr) {
        auto [create, free] = SettingsFunctions();
        if (create == nullptr || free == nullptr) return;
        ownedSettings_ = create();
        freeSettings_ = free;
        options_.settings = ownedSettings_;
    }
    if (options_.settings == nullptr) return;
    if (access(options_.settingsFile.c_str(), F_OK) != 0) return;
    initialiseRan_ = true;

    GetLog().setLevelCallback(&CErrorLogEventNotice::LevelCallback, this);
    callbackRegistered_ = true;

    SettingsObject& settings = *options_.settings;
    if (!settings.open(options_.settingsFile.c_str(), kSection)) {
        GetLog().logWarn("\"%s\" could not be read; error events are not reported",
                         options_.settingsFile.c_str());
        return;
    }
    using settings::Id;
    if (!settings::GetBool(settings, Id::kNoticeOn)) return;
    open_.store(true, std::memory_order_release);

    std::string secret = settings::GetString(settings, Id::kNoticeSecret);
    std::string appId = settings::GetString(settings, Id::kNoticeAppId);
    if (options_.reporter == nullptr) options_.reporter = &CollectorAccess::instance();
    options_.reporter->setReportParam(appId, secret);

    sessionId_ = settings::GetString(settings, Id::kNoticeSessionId);
    productId_ = settings::GetString(settings, Id::kNoticeProductId);
    zoneName_ = settings::GetString(settings, Id::kNoticeZoneName);
    operatorId_ = settings::GetString(settings, Id::kNoticeOperatorId);
    eventId_ = settings::GetInt(settings, Id::kNoticeEventId);
    // A negative interval reads as the default (the row's range).
    interval_ = static_cast<std::uint32_t>(settings::GetInt(settings, Id::kNoticeInterval));
    serverName_ = serverName;
    initialised_.store(true, std::memory_order_release);
}

void CErrorLogEventNotice::LevelCallback(void* context, int level, const char* /*text*/) {
    static_cast<CErrorLogEventNotice*>(context)->onLevel(level);
}

void CErrorLogEventNotice::onLevel(int level) {
    if (level < kLevelPyErr || level > kLevelFatal) return;
    if (!isInitialised() || !isOpen()) return;
    if (firstReportSent_.load(std::memory_order_relaxed)) return;
    if (firstReportSent_.exchange(true, std::memory_order_acq_rel)) return;
    report();
    lastReportTime_.store(now(), std::memory_order_relaxed);
}

void CErrorLogEventNotice::report() {
    if (!isInitialised()) return;
    LogObject& log = GetLog();
    char text[512];
    std::snprintf(text, sizeof text, "%s,%d,%d,%d", serverName_.c_str(),
                  log.levelCount(kLevelPyErr), log.levelCount(kLevelError),
                  log.levelCount(kLevelFatal));
    options_.reporter->reportEvent(sessionId_, productId_, zoneName_, operatorId_, eventId_, text);
}

void CErrorLogEventNotice::periodicCheck() {
    if (!isInitialised()) return;
    std::uint32_t at = now();
    if (at - lastReportTime_.load(std::memory_order_relaxed) >= interval_) {
        report();
        lastReportTime_.store(at, std::memory_order_relaxed);
    }
}

}  // namespace diag
