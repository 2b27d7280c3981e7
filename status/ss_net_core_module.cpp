// Loading and freeing the status network core module.
#include "status/ss_net_core_module.h"

#include <atomic>
#include <mutex>

#include "diag/log.h"
#include "diag/module_library.h"
#include "diag/paths.h"

namespace status {
namespace {

// g_lock serializes loading, installing and freeing. g_getCore is atomic so that SSNetCore and
// IsSSNetCoreLoaded can read it without the lock.
std::mutex g_lock;
modules::ModuleLibrary g_library;
std::atomic<GetSSNetCoreFn> g_getCore{nullptr};

// A non-null export is asked for its core at once, and that core is given the gate's log.
void Take(GetSSNetCoreFn getCore) {
    g_getCore.store(getCore);
    if (getCore != nullptr) {
        if (ISSNetCore* core = getCore()) core->SetLog(&diag::GetLog());
    }
}

}  // namespace

void LoadSSNetCoreFrom(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    // A second load while an export is held does nothing. When the export is missing, the library
    // is unloaded again without any log entry.
    if (g_getCore.load() != nullptr) return;
    if (!g_library.load(path)) {
        diag::GetLog().logWarn("Load  SSNetCore fail!");
        diag::GetLog().logDebug("%s: %s", path.c_str(), g_library.error().c_str());
        return;
    }
    auto getCore = g_library.function<GetSSNetCoreFn>("GetSSNetCore");
    if (getCore == nullptr) {
        g_library.unload();
        return;
    }
    Take(getCore);
    diag::GetLog().logInfo("Load  SSNetCore successfully!");
}

void LoadSSNetCore() {
    LoadSSNetCoreFrom(diag::ExecutableDir() + kSSNetCoreFile);
}

// No library is touched here; a null export makes IsSSNetCoreLoaded false.
void InstallSSNetCore(GetSSNetCoreFn getCore) {
    std::lock_guard<std::mutex> lock(g_lock);
    Take(getCore);
}

void FreeSSNetCore() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_getCore.load() == nullptr) return;
    // The export is cleared before the library is unloaded.
    g_getCore.store(nullptr);
    if (g_library.loaded()) g_library.unload();
}

bool IsSSNetCoreLoaded() {
    return g_getCore.load() != nullptr;
}

ISSNetCore* SSNetCore() {
    GetSSNetCoreFn getCore = g_getCore.load();
    // The export is called on every use; the core pointer is never stored.
    return getCore != nullptr ? getCore() : nullptr;
}

}  // namespace status
