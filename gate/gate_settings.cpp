// Loads the settings module "KvConfig.so" and opens the gate's settings objects.
#include "gate/gate_settings.h"

#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "diag/log.h"
#include "diag/module_library.h"

namespace gate {
namespace {

CreateConfigFn LoadCreateConfig() {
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
    std::call_once(once, [] { create = LoadCreateConfig(); });
    SettingsObject* settings = create();
    if (settings == nullptr) modules::FailStart("CreateConfig failed!!!Fail to start server!!!");
    return *settings;
}

const SettingRange* FindSettingRange(const char* key) {
    for (const SettingRange& range : kSettingRanges) {
        if (strcasecmp(range.key, key) == 0) return &range;
    }
    return nullptr;
}

int GetCheckedInt(SettingsObject& settings, const char* key) {
    const int value = settings.getInt(key, 0);
    const SettingRange* range = FindSettingRange(key);
    if (range == nullptr || (value >= range->low && value <= range->high)) return value;
    const int used = value < range->low ? range->low : range->high;
    static std::mutex lock;
    static std::set<std::pair<std::string, int>> said;
    std::lock_guard<std::mutex> guard(lock);
    if (said.insert({key, value}).second) {
        diag::GetLog().warn("Setting %s = %d is outside %d..%d; %d is used", key, value, range->low,
                            range->high, used);
    }
    return used;
}

CapacityBound BoundCapacity(int wanted, std::uint64_t openFileLimit,
                            std::uint64_t memoryAvailable) {
    CapacityBound out;
    out.capacity = wanted < 1 ? 1 : wanted;
    char text[256];
    if (openFileLimit != 0) {
        const std::uint64_t files = openFileLimit > CapacityBound::kReservedFiles
                                        ? openFileLimit - CapacityBound::kReservedFiles
                                        : 1;
        if (static_cast<std::uint64_t>(out.capacity) > files) {
            out.capacity = static_cast<int>(files);
            out.bounded = true;
            std::snprintf(text, sizeof text,
                          "open-file limit %llu (%llu kept for the gate's own files); raise it "
                          "with ulimit -n or LimitNOFILE=",
                          static_cast<unsigned long long>(openFileLimit),
                          static_cast<unsigned long long>(CapacityBound::kReservedFiles));
            out.reason = text;
        }
    }
    if (memoryAvailable != 0) {
        const std::uint64_t byMemory =
            std::max<std::uint64_t>(1, memoryAvailable / 2 / CapacityBound::kBytesPerConnection);
        if (static_cast<std::uint64_t>(out.capacity) > byMemory) {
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
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        files = limit.rlim_cur;
    }
    std::uint64_t available = 0;
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, meminfo) != nullptr) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = static_cast<std::uint64_t>(kb) * 1024;
                break;
            }
        }
        std::fclose(meminfo);
    }
    return BoundCapacity(wanted, files, available);
}

template <std::size_t N>
SettingsObject& OpenSettings(const char* file, const SettingDefault (&table)[N]) {
    SettingsObject& settings = CreateSettings();
    if (!settings.open(file, kSettingsSection)) {
        std::fprintf(stderr,
                     "vevidor: settings file \"%s\" could not be read (%s); defaults in force\n",
                     file, settings.lastError());
        if (diag::IsLogLoaded()) {
            diag::GetLog().warn("Settings file \"%s\" could not be read (%s); defaults in force",
                                file, settings.lastError());
        }
    }
    DeclareSettings(settings, table);
    return settings;
}

template SettingsObject& OpenSettings(const char*,
                                      const SettingDefault (&)[std::size(kLocalSettings)]);
template SettingsObject& OpenSettings(const char*,
                                      const SettingDefault (&)[std::size(kMainSettings)]);

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace gate
