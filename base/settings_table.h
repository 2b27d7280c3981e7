// Every setting the gate reads, one row each: key, file, kind, default, range, reload policy and
// what it does. The gate's settings objects are declared from these rows, their values read
// through them (diag/settings_read.h), checked by --check-config, held or taken by a reload and
// listed in README.md (a test compares the two). A new setting is a new enumerator and a new row.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace settings {

// The files the settings live in.
enum class File : std::uint8_t {
    kLocal,        // "KestZadoVezivi.ini": this gate's instance (route server, sign)
    kMain,         // "Config\Config.ini": everything else
    kErrorNotice,  // "ErrorLogEventNotice.ini": the error event notice (optional file)
};

struct FileInfo {
    File file;
    const char* name;     // relative to the working directory; "\" is read as "/"
    const char* section;  // the INI section holding the keys
};

inline constexpr FileInfo kFiles[] = {
    {File::kLocal, "KestZadoVezivi.ini", "KestServer"},
    {File::kMain, "Config\\Config.ini", "KestServer"},
    {File::kErrorNotice, "ErrorLogEventNotice.ini", "ErrorLogEventNotice"},
};

constexpr const FileInfo& InfoOf(File file) {
    return kFiles[static_cast<std::size_t>(file)];
}

enum class Kind : std::uint8_t { kText, kInteger, kYesNo };

// What a reload (SIGHUP, command 111) does with a changed value.
enum class Reload : std::uint8_t {
    kLive,     // taken: the reload applies it, or it is read where it is used
    kRestart,  // held at the running value and logged as needing a restart
    kNever,    // its file is not read again: the value read at start stays
};

// What an integer outside its range reads as.
enum class Outside : std::uint8_t {
    kClamp,    // the nearer end of the range (said once per key and value in the log)
    kDefault,  // the default (said once per key and value in the log)
    kAsIs,     // the value itself: its reader switches its feature off for a value it does not
               // know, which a clamp would turn into a different mode; the range serves the
               // configuration check
};

// One enumerator per row, in row order.
enum class Id : std::uint8_t {
    // File::kLocal
    kRouteAddress,
    kInstanceSign,
    // File::kMain
    kClientPort,
    kClientTimeout,
    kCapacity,
    kMinSendInterval,
    kMaxPackToSend,
    kRoutePort,
    kBindAddress,
    kBindToAddress,
    kAutoConnect,
    kMaxSendKB,
    kRouteRecvBuffer,
    kAcceptMode,
    kAcceptFile,
    kMaxQueuedSends,
    kRefuseBySendQueue,
    kRefuseByRecvQueue,
    kAttackValue,
    kMaxConnPerIP,
    kHandshakeTimeout,
    kStatusAddress,
    kStatusPort,
    kPackFilterFolder,
    kPackFilterOn,
    kPackFilterKind,
    kMaxClientPackLen,
    kMaxClientPackPile,
    kProxyFrom,
    kDrainTimeLimit,
    kServerIdOffset,
    kConsoleBind,
    kConsolePort,
    kMetricsPort,
    kConsoleMaxConnections,
    kConsoleHosts,
    kConsoleAllowRemote,
    kMaxSendQueueTotalMB,
    kNetIoThreads,
    kBatchScheduling,
    // File::kErrorNotice
    kNoticeOn,
    kNoticeAppId,
    kNoticeSecret,
    kNoticeSessionId,
    kNoticeProductId,
    kNoticeZoneName,
    kNoticeOperatorId,
    kNoticeEventId,
    kNoticeInterval,
    kCount
};

struct Row {
    Id id;
    const char* key;
    File file;
    Kind kind;
    const char* text;  // the default of a text
    int number;        // the default of an integer, or of a yes/no (0 / 1)
    int low;           // integers: the range the value must lie in
    int high;
    Outside outside;
    Reload reload;
    const char* description;
};

constexpr Row Text(Id id, const char* key, File file, const char* value, Reload reload,
                   const char* description) {
    return {id, key, file, Kind::kText, value, 0, 0, 0, Outside::kClamp, reload, description};
}
constexpr Row YesNo(Id id, const char* key, File file, bool value, Reload reload,
                    const char* description) {
    return {id,     key,        file, Kind::kYesNo, nullptr, value ? 1 : 0, 0, 1, Outside::kClamp,
            reload, description};
}
constexpr Row Integer(Id id, const char* key, File file, int value, int low, int high,
                      Reload reload, const char* description, Outside outside = Outside::kClamp) {
    return {id, key, file, Kind::kInteger, nullptr, value, low, high, outside, reload, description};
}

// Short names for the table below only.
namespace rows {
using enum Reload;
inline constexpr File kLocal = File::kLocal;
inline constexpr File kMain = File::kMain;
inline constexpr File kNotice = File::kErrorNotice;

// Rows of a file stay in the order they are declared (and written back) in.
inline constexpr Row kRows[] = {
    Text(Id::kRouteAddress, "edt_SrvIp", kLocal, "127.0.0.1", kRestart,
         "address of the route server"),
    Text(Id::kInstanceSign, "edtMutexSign", kLocal, "ZadoVezivi", kRestart,
         "single-instance sign, names the control socket; empty: no guard"),

    Integer(Id::kClientPort, "edt_Port", kMain, 19006, 1, 65535, kRestart,
            "port the clients connect to"),
    Integer(Id::kClientTimeout, "cbb_TimeOut", kMain, 60, 0, 86400, kLive,
            "client inactivity time-out in seconds; 0: none"),
    Integer(Id::kCapacity, "cbb_ThreadNum", kMain, 1500, 1, 1000000, kRestart,
            "client connections served, bounded by the open-file limit and memory"),
    Integer(Id::kMinSendInterval, "labMinSendInterval", kMain, 20, 0, 10000, kLive,
            "ms a client's packets are grouped before a send"),
    Integer(Id::kMaxPackToSend, "labMaxPack", kMain, 270, 1, 1000000, kLive,
            "queued client-bound packets that force a send before the interval"),
    Integer(Id::kRoutePort, "edt_SrvPort", kMain, 19000, 1, 65535, kRestart,
            "port of the route server"),
    Text(Id::kBindAddress, "edtClientBindIP", kMain, "127.0.0.1", kRestart,
         "local address the route link binds to when cbBindIP is on"),
    YesNo(Id::kBindToAddress, "cbBindIP", kMain, false, kRestart,
          "bind the route link to edtClientBindIP"),
    YesNo(Id::kAutoConnect, "cbAutoConnect", kMain, true, kLive,
          "reconnect a lost route link every second"),
    Integer(Id::kMaxSendKB, "edtMaxPackSize", kMain, 256, 0, 1048576, kLive,
            "largest send to a client in KB; 0: 512"),
    Integer(Id::kRouteRecvBuffer, "edtRecvBufferLen", kMain, 8192, 256, 16777216, kLive,
            "receive buffer of the route link in bytes"),
    Integer(Id::kAcceptMode, "cbb_AcceptMode", kMain, 0, -1, 2, kLive,
            "accept filter: 1 black list, 2 white list, 0 or -1 unchanged, other values off",
            Outside::kAsIs),
    Text(Id::kAcceptFile, "edt_AcceptFile", kMain, ".\\BlackList.ini", kLive,
         "list file of the accept filter, beside the gate"),
    Integer(Id::kMaxQueuedSends, "edtMaxSendMsgQueueCount", kMain, 100, 1, 100000000, kLive,
            "sends queued for one client before it is kicked"),
    Integer(Id::kRefuseBySendQueue, "edtRefuseConnectBySendQueue", kMain, 50000, 0, 2000000000,
            kLive, "sends queued in all that refuse new connections"),
    Integer(Id::kRefuseByRecvQueue, "edtRefuseConnectByRecvQueue", kMain, 10000, 0, 2000000000,
            kLive, "receives queued in all that refuse new connections"),
    Integer(Id::kAttackValue, "edtHackAttackValue", kMain, 50, 0, 1000000, kLive,
            "connections a second from one address taken as an attack; 0: off"),
    Integer(Id::kMaxConnPerIP, "edtMaxConnPerIP", kMain, 256, 0, 1000000, kLive,
            "connections one client address may hold (a relayed client's own); 0: no bound"),
    Integer(Id::kHandshakeTimeout, "edtHandshakeTimeout", kMain, 10, 0, 86400, kLive,
            "seconds a client has to send its version record; 0: no limit"),
    Text(Id::kStatusAddress, "edtSSIP", kMain, "127.0.0.1", kLive,
         "address of the status server (with the status modules), read at each start"),
    Integer(Id::kStatusPort, "edtSSPort", kMain, 21888, 1, 65535, kLive,
            "port of the status server, read at each start"),
    Text(Id::kPackFilterFolder, "edtPackFilterConfig", kMain, "", kLive,
         "folder of the packet filter files; empty: beside the gate"),
    YesNo(Id::kPackFilterOn, "chkIsUsePackFilter", kMain, false, kLive, "packet filter on"),
    Integer(Id::kPackFilterKind, "cbbPacketFilter", kMain, 0, 0, 1, kLive,
            "packet filter file: 0 PC, 1 mobile, other values off", Outside::kAsIs),
    Integer(Id::kMaxClientPackLen, "edtMaxClientPackLen", kMain, 1024, 1, 16777216, kLive,
            "longest client packet in bytes"),
    Integer(Id::kMaxClientPackPile, "edtMaxClientPackPile", kMain, 100, 1, 100000000, kLive,
            "client packets piled up unanswered before the client is kicked"),
    Text(Id::kProxyFrom, "ProxyProtocolFrom", kMain, "", kLive,
         "load balancers trusted to send a PROXY header (addresses, CIDR blocks); empty: none"),
    Integer(Id::kDrainTimeLimit, "DrainTimeLimit", kMain, 300, 0, 86400, kLive,
            "seconds a drain waits for the clients to leave"),
    Integer(Id::kServerIdOffset, "ServerIdOffset", kMain, 0, 0, 99999, kRestart,
            "server id offset: the gate's id is 100000 + offset"),
    Text(Id::kConsoleBind, "ConsoleBind", kMain, "127.0.0.1", kRestart,
         "address of the operator console"),
    Integer(Id::kConsolePort, "ConsolePort", kMain, 19080, 0, 65535, kRestart,
            "port of the operator console; 0: no console"),
    Integer(Id::kMetricsPort, "MetricsPort", kMain, 19081, 0, 65535, kRestart,
            "port of /healthz and /metrics alone (for the balancer); 0: on the console port only"),
    Integer(Id::kConsoleMaxConnections, "ConsoleMaxConnections", kMain, 64, 1, 1024, kRestart,
            "console connections at once (8 per address): the console's descriptor budget"),
    Text(Id::kConsoleHosts, "ConsoleHosts", kMain, "", kRestart,
         "host names the console answers besides loopback and its address (comma-separated)"),
    YesNo(Id::kConsoleAllowRemote, "ConsoleAllowRemote", kMain, false, kRestart,
          "the console may listen on an address other than loopback (plain HTTP)"),
    Integer(Id::kMaxSendQueueTotalMB, "edtMaxSendQueueTotalMB", kMain, 256, 0, 1048576, kLive,
            "MB queued for all clients before the largest are kicked; 0: no bound"),
    Integer(Id::kNetIoThreads, "edtNetIoThreads", kMain, 0, 0, 64, kRestart,
            "I/O threads of the client network service; 0: one per core"),
    YesNo(Id::kBatchScheduling, "chkBatchScheduling", kMain, true, kRestart,
          "the gate's threads under the kernel's batch policy"),

    YesNo(Id::kNoticeOn, "IsOpen", kNotice, false, kNever, "error events reported"),
    Text(Id::kNoticeAppId, "AppId", kNotice, "", kNever, "app id given to the event collector"),
    Text(Id::kNoticeSecret, "Secret", kNotice, "", kNever, "secret given to the event collector"),
    Text(Id::kNoticeSessionId, "SessionID", kNotice, "", kNever, "SessionID of each event"),
    Text(Id::kNoticeProductId, "ProductID", kNotice, "", kNever, "ProductID of each event"),
    Text(Id::kNoticeZoneName, "ZoneName", kNotice, "", kNever, "ZoneName of each event"),
    Text(Id::kNoticeOperatorId, "OperatorID", kNotice, "", kNever, "OperatorID of each event"),
    Integer(Id::kNoticeEventId, "EventID", kNotice, 22222, INT_MIN, INT_MAX, kNever,
            "EventID of each event"),
    Integer(Id::kNoticeInterval, "Interval", kNotice, 60000, 0, INT_MAX, kNever,
            "ms at least between two periodic events", Outside::kDefault),
};
}  // namespace rows
using rows::kRows;

constexpr const Row& RowOf(Id id) {
    return kRows[static_cast<std::size_t>(id)];
}

constexpr std::size_t kRowCount = static_cast<std::size_t>(Id::kCount);

// The row of a key (compared without regard to case, as the settings module does), or null.
constexpr const Row* FindRow(File file, std::string_view key) {
    for (const Row& row : kRows) {
        if (row.file != file) continue;
        std::string_view other = row.key;
        if (other.size() != key.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
            same = lower(other[i]) == lower(key[i]);
        }
        if (same) return &row;
    }
    return nullptr;
}

namespace detail {
constexpr bool RowsInIdOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        if (static_cast<std::size_t>(kRows[i].id) != i) return false;
    }
    return std::size(kRows) == kRowCount;
}
}  // namespace detail
static_assert(detail::RowsInIdOrder(), "one row per Id, in Id order");
static_assert(std::size(kFiles) == 3 && kFiles[1].file == File::kMain &&
                  kFiles[2].file == File::kErrorNotice,
              "kFiles in File order");

}  // namespace settings
