// The gate's two settings objects, their files, keys and declared defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "modules/settings_object.h"

namespace gate {

inline constexpr const char* kSettingsSection = "KestServer";
inline constexpr const char* kLocalSettingsFile = "KestZadoVezivi.ini";
inline constexpr const char* kMainSettingsFile = "Config\\Config.ini";

// A declared setting: key, kind and default.
struct SettingDefault {
    enum Kind { kText, kInteger, kYesNo };
    const char* key;
    Kind kind;
    const char* text;  // kText
    int number;        // kInteger, kYesNo (0 / 1)
};

// "KestZadoVezivi.ini", in declaration order.
inline constexpr SettingDefault kLocalSettings[] = {
    {"edt_SrvIp", SettingDefault::kText, "127.0.0.1", 0},
    {"edtMutexSign", SettingDefault::kText, "ZadoVezivi", 0},
};

// "Config\Config.ini", in declaration order.
inline constexpr SettingDefault kMainSettings[] = {
    {"edt_Port", SettingDefault::kInteger, nullptr, 19006},
    {"cbb_TimeOut", SettingDefault::kInteger, nullptr, 60},
    {"cbb_ThreadNum", SettingDefault::kInteger, nullptr, 1500},
    {"labMinSendInterval", SettingDefault::kInteger, nullptr, 20},
    {"labMaxPack", SettingDefault::kInteger, nullptr, 270},
    {"edt_SrvPort", SettingDefault::kInteger, nullptr, 19000},
    {"edtClientBindIP", SettingDefault::kText, "127.0.0.1", 0},
    {"cbBindIP", SettingDefault::kYesNo, nullptr, 0},
    {"cbAutoConnect", SettingDefault::kYesNo, nullptr, 1},
    {"edtMaxPackSize", SettingDefault::kInteger, nullptr, 256},
    {"edtRecvBufferLen", SettingDefault::kInteger, nullptr, 8192},
    {"cbb_AcceptMode", SettingDefault::kInteger, nullptr, 0},
    {"edt_AcceptFile", SettingDefault::kText, ".\\BlackList.ini", 0},
    {"edtMaxSendMsgQueueCount", SettingDefault::kInteger, nullptr, 100},
    {"edtRefuseConnectBySendQueue", SettingDefault::kInteger, nullptr, 50000},
    {"edtRefuseConnectByRecvQueue", SettingDefault::kInteger, nullptr, 10000},
    {"edtHackAttackValue", SettingDefault::kInteger, nullptr, 50},
    {"edtSSIP", SettingDefault::kText, "127.0.0.1", 0},
    {"edtSSPort", SettingDefault::kInteger, nullptr, 21888},
    {"edtPackFilterConfig", SettingDefault::kText, "", 0},
    {"chkIsUsePackFilter", SettingDefault::kYesNo, nullptr, 0},
    {"cbbPacketFilter", SettingDefault::kInteger, nullptr, 0},
    {"edtMaxClientPackLen", SettingDefault::kInteger, nullptr, 1024},
    {"edtMaxClientPackPile", SettingDefault::kInteger, nullptr, 100},
    // Load balancers trusted to send a PROXY header (addresses and CIDR blocks, comma-separated;
    // empty: none), the drain's time limit in seconds, and the offset of the server id.
    {"ProxyProtocolFrom", SettingDefault::kText, "", 0},
    {"DrainTimeLimit", SettingDefault::kInteger, nullptr, 300},
    {"ServerIdOffset", SettingDefault::kInteger, nullptr, 0},
    // The operator console's address and port (0: no console).
    {"ConsoleBind", SettingDefault::kText, "127.0.0.1", 0},
    {"ConsolePort", SettingDefault::kInteger, nullptr, 19080},
    // Bytes queued for all clients together, in MB (0 = no bound): beyond it the clients with
    // the most queued are kicked.
    {"edtMaxSendQueueTotalMB", SettingDefault::kInteger, nullptr, 256},
    // I/O threads of the client network service; 0: one per core. Read at the first start.
    {"edtNetIoThreads", SettingDefault::kInteger, nullptr, 0},
    // The gate's threads under the kernel's batch policy (see gate/thread_policy.h); read when
    // the gate starts.
    {"chkBatchScheduling", SettingDefault::kYesNo, nullptr, 1},
};

// Declares every default of the table on the object, in table order.
template <std::size_t N>
void DeclareSettings(SettingsObject& settings, const SettingDefault (&table)[N]) {
    for (const SettingDefault& s : table) {
        switch (s.kind) {
            case SettingDefault::kText:
                settings.defaultString(s.key, s.text);
                break;
            case SettingDefault::kInteger:
                settings.defaultInt(s.key, s.number);
                break;
            case SettingDefault::kYesNo:
                settings.defaultBool(s.key, s.number != 0);
                break;
        }
    }
}

// The range an integer setting must lie in for the gate to work; values outside are clamped
// with a warning in the log (a negative interval, say, would otherwise stop all sends).
struct SettingRange {
    const char* key;
    int low;
    int high;
};

// Lengths, piles and counts are at least 1: a 0 or a negative value would refuse every packet
// or every client. "cbb_AcceptMode" and "cbbPacketFilter" are read as they are by their
// filters (a value outside the range switches the filter off); their ranges serve the
// configuration check.
inline constexpr SettingRange kSettingRanges[] = {
    {"edt_Port", 1, 65535},
    {"cbb_TimeOut", 0, 86400},
    {"cbb_ThreadNum", 1, 1000000},
    {"labMinSendInterval", 0, 10000},
    {"labMaxPack", 1, 1000000},
    {"edt_SrvPort", 1, 65535},
    {"edtMaxPackSize", 0, 1048576},
    {"edtRecvBufferLen", 256, 16777216},
    {"cbb_AcceptMode", -1, 2},
    {"edtMaxSendMsgQueueCount", 1, 100000000},
    {"edtRefuseConnectBySendQueue", 0, 2000000000},
    {"edtRefuseConnectByRecvQueue", 0, 2000000000},
    {"edtHackAttackValue", 0, 1000000},
    {"edtSSPort", 1, 65535},
    {"cbbPacketFilter", 0, 1},
    {"edtMaxClientPackLen", 1, 16777216},
    {"edtMaxClientPackPile", 1, 100000000},
    {"edtMaxSendQueueTotalMB", 0, 1048576},
    {"DrainTimeLimit", 0, 86400},
    {"ServerIdOffset", 0, 99999},
    {"ConsolePort", 0, 65535},
    {"edtNetIoThreads", 0, 64},
};

// The range of the key, or null when it has none.
const SettingRange* FindSettingRange(const char* key);

// The setting's value, clamped to its range when it has one (said once per key and value
// through the log's warn).
int GetCheckedInt(SettingsObject& settings, const char* key);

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

// Creates, opens and declares a settings object. A file that exists but cannot be read is
// reported on standard error and in the log; its defaults are then in force. (The gate's entry
// refuses to start before this when a settings file cannot be read: ConfigCheck.)
template <std::size_t N>
SettingsObject& OpenSettings(const char* file, const SettingDefault (&table)[N]);

// Trims blanks, tabs and line ends from both ends.
std::string Trim(const std::string& text);

}  // namespace gate
