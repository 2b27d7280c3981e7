// Loads the settings module "KvConfig.so" and opens the gate's settings objects.
#include "gate/gate_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "diag/log.h"
#include "diag/module_library.h"
#include "diag/settings_read.h"

namespace gate {
namespace {

CreateConfigFn LoadCreateConfig() {
    // Static, so the module stays loaded for the whole process while its CreateConfig is called
    // later.
    static modules::ModuleLibrary library;
    if (!library.load("KvConfig.so")) {
        modules::FailStart("Can't find KvConfig.so!!!Fail to start server!!! (" + library.error() +
                           ")");
    }
    auto create = library.function<CreateConfigFn>("CreateConfig");
    if (create == nullptr) {
        modules::FailStart(
            "Can't find CreateConfig function in KvConfig module!!!Fail to start server!!!");
    }
    // FreeConfig is only looked for, not kept: a module without it is refused at start.
    if (library.function<FreeConfigFn>("FreeConfig") == nullptr) {
        modules::FailStart(
            "Can't find FreeConfig function in KvConfig module!!!Fail to start server!!!");
    }
    return create;
}

}  // namespace

SettingsObject& CreateSettings() {
    static std::once_flag once;
    static CreateConfigFn create = nullptr;
    // call_once loads the module once even when first calls race; every later call only creates a
    // new object.
    std::call_once(once, [] { create = LoadCreateConfig(); });
    SettingsObject* settings = create();
    if (settings == nullptr) modules::FailStart("CreateConfig failed!!!Fail to start server!!!");
    return *settings;
}

CapacityBound BoundCapacity(int wanted, std::uint64_t openFileLimit,
                            std::uint64_t memoryAvailable) {
    CapacityBound out;
    out.capacity = wanted < 1 ? 1 : wanted;
    char text[256];
    if (openFileLimit != 0) {
        // Example: a limit of 1024 leaves 960 connections; a limit of 64 or less leaves 1.
        const std::uint64_t files = openFileLimit > CapacityBound::kReservedFiles
                                        ? openFileLimit - CapacityBound::kReservedFiles
                                        : 1;
        // Each bound only lowers the capacity, never raises it above the setting.
        if (static_cast<std::uint64_t>(out.capacity) > files) {
            out.capacity = static_cast<int>(files);
            out.bounded = true;
            std::snprintf(text, sizeof text,
                          "open-file limit %llu (%llu kept for the gate's own files); raise it "
                          "with ulimit -n or LimitNOFILE=",
                          static_cast<unsigned long long>(openFileLimit),
                          static_cast<unsigned long long>(CapacityBound::kReservedFiles));
            // reason holds the text of the last bound that applied; the memory bound below
            // replaces it when it is lower still.
            out.reason = text;
        }
    }
    if (memoryAvailable != 0) {
        // Example: 2 GiB available, half is 1 GiB, divided by 32 KiB per connection gives 32768
        // connections.
        const std::uint64_t byMemory =
            std::max<std::uint64_t>(1, memoryAvailable / 2 / CapacityBound::kBytesPerConnection);
        if (static_cast<std::uint64_t>(out.capacity) > byMemory) {
            // Fits in int because it is below the capacity, which is an int.
            out.capacity = static_cast<int>(byMemory);
            out.bounded = true;
            std::snprintf(
                text, sizeof text,
                "memory estimate: %llu KB per connection within half of the %llu MB "
                "available",
                static_cast<unsigned long long>(CapacityBound::kBytesPerConnection / 1024),
                static_cast<unsigned long long>(memoryAvailable >> 20));
            out.reason = text;
        }
    }
    return out;
}

CapacityBound BoundCapacityForThisHost(int wanted) {
    std::uint64_t files = 0;
    rlimit limit{};
    // An unlimited soft limit counts as no known limit (0), so no file bound applies.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        files = limit.rlim_cur;
    }
    std::uint64_t available = 0;
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, meminfo) != nullptr) {
            unsigned long long kb = 0;
            // Only the MemAvailable line matches; without it available stays 0 and no memory bound
            // applies.
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = static_cast<std::uint64_t>(kb) * 1024;
                break;
            }
        }
        std::fclose(meminfo);
    }
    return BoundCapacity(wanted, files, available);
}

SettingsObject& OpenSettings(settings::File file) {
    const settings::FileInfo& info = settings::InfoOf(file);
    SettingsObject& object = CreateSettings();
    // On a failed open the object is still declared and returned, so its keys read their declared
    // defaults.
    if (!object.open(info.name, info.section)) {
        std::fprintf(stderr,
                     "vevidor: settings file \"%s\" could not be read (%s); defaults in force\n",
                     info.name, object.lastError());
        // The log is written only once loaded, since the settings are opened before the log is set
        // up.
        if (diag::IsLogLoaded()) {
            diag::GetLog().warn("Settings file \"%s\" could not be read (%s); defaults in force",
                                info.name, object.lastError());
        }
    }
    settings::DeclareSettings(object, file);
    return object;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    // A text of blanks only gives an empty string; " a b\n" gives "a b".
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace gate
