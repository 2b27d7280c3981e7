// The gate's two settings objects: opening them, and the capacity bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings_table.h"
#include "modules/settings_object.h"

namespace gate {

// The two files the gate declares and reloads (their rows are in base/settings_table.h).
inline constexpr const char* kSettingsSection = settings::InfoOf(settings::File::kMain).section;
inline constexpr const char* kLocalSettingsFile = settings::InfoOf(settings::File::kLocal).name;
inline constexpr const char* kMainSettingsFile = settings::InfoOf(settings::File::kMain).name;

// How many client connections the gate serves: the setting, bounded by the open-file limit
// (each connection is a descriptor; kReservedFiles stay for the gate's own files and links)
// and by the memory estimate (kBytesPerConnection each, within half of the memory available).
struct CapacityBound {
    static constexpr std::uint64_t kReservedFiles = 64;
    static constexpr std::uint64_t kBytesPerConnection = 32 * 1024;

    int capacity = 0;      // what the gate uses
    bool bounded = false;  // less than the setting
    std::string reason;    // when bounded: which bound applied, with its figures
};
// The bound for the given limits (0 = no such limit known).
CapacityBound BoundCapacity(int wanted, std::uint64_t openFileLimit, std::uint64_t memoryAvailable);
// The bound for this process: its open-file soft limit and MemAvailable of /proc/meminfo.
CapacityBound BoundCapacityForThisHost(int wanted);

// A new settings object of "KvConfig.so" (loaded on first use; a missing module or export, or
// a failed creation, ends the process with exit code 1).
SettingsObject& CreateSettings();

// Creates, opens and declares (from its rows) a settings object of the file. A file that exists
// but cannot be read is reported on standard error and in the log; its defaults are then in
// force. (The gate's entry refuses to start before this when a settings file cannot be read:
// ConfigCheck.)
SettingsObject& OpenSettings(settings::File file);

// Trims blanks, tabs and line ends from both ends.
std::string Trim(const std::string& text);

}  // namespace gate
