// The packet-type filter: parsing of the configuration file and the lock-free table swap.
#include "client/packet_filter.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client_files.h"
#include "diag/log.h"
#include "diag/settings_read.h"
#include "modules/settings_object.h"

namespace {

// The two file names are picked by the kind setting in ApplyPackFilterSettings: 0 takes the first,
// 1 the second, and any other kind switches the filter off.
constexpr const char* kPcFileName = "PCPacketFilterConfig.txt";
constexpr const char* kMobileFileName = "MobilePacketFilterConfig.txt";

// Only spaces and tabs count as blanks, so a field that is blank throughout becomes empty and
// ParseNumber then refuses it.
std::string_view StripBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A whole field read as a number of the given base, or nullopt when it is not one. Values too
// large for 64 bits saturate (they are out of every range the callers accept).
std::optional<long long> ParseNumber(std::string_view text, int base) {
    text = StripBlanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The 0x is dropped only when something follows it: "0x" alone stays, from_chars stops at the
    // 'x', and the end check below turns it into nullopt.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    // The cap is 2^62, far outside the 0..255 the table fields accept, and small enough that
    // negating it below cannot overflow.
    constexpr long long kSaturated = 1LL << 62;
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars takes no sign and stops at the first character that is not a digit of the base,
    // so "1 2" or "--5" leave text unread and are refused here; an over-long run of digits still
    // reaches the end and is saturated rather than refused.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range ||
        value > static_cast<unsigned long long>(kSaturated)) {
        value = static_cast<unsigned long long>(kSaturated);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    long long signedValue = static_cast<long long>(value);
    return negative ? -signedValue : signedValue;
}

// A field that is not a number reads as 0, as the file format allows: "zz" as cmd selects command
// 0 instead of making the line bad.
long long NumberOrZero(std::string_view text, int base) {
    return ParseNumber(text, base).value_or(0);
}

// Always yields at least one field, so a blank line has one and is bad; a trailing tab adds an
// empty field, so "a\tb\t" has three and its empty decision reads as 0 (pass).
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return fields;
}

}  // namespace

// Both states start switched off with every pair at 1 (drop), and both reader counts start at
// zero, which publish waits for before its first fill.
CPacketFilter::CPacketFilter() {
    for (State& state : m_States) {
        state.enabled = false;
        state.table.fill(1);
    }
    m_Readers[0].store(0);
    m_Readers[1].store(0);
}

// Reader side: count in on the active state, confirm it is still active, read, count out.
// A writer fills only a state whose count is 0 and which is not active, so a confirmed reader
// always sees a complete state. A reader retries only when a writer swapped in between.
template <typename Fn>
auto CPacketFilter::read(Fn&& fn) const {
    for (;;) {
        int index = m_Active.load(std::memory_order_seq_cst);
        // Counting in before the re-check is what makes the re-check hold: once this count is not
        // zero, a writer aiming at this state waits in publish, and the sequentially consistent
        // order means a swap made earlier is seen by the re-check.
        m_Readers[index].fetch_add(1, std::memory_order_seq_cst);
        if (m_Active.load(std::memory_order_seq_cst) == index) {
            // fn runs while the count is held, so publish cannot refill this state under it; the
            // release on the count-out orders these reads before a writer's later fill.
            auto result = fn(m_States[index]);
            m_Readers[index].fetch_sub(1, std::memory_order_release);
            return result;
        }
        // The state stopped being active between the two loads; counting out lets a waiting writer
        // go on, and the loop takes the new active index.
        m_Readers[index].fetch_sub(1, std::memory_order_release);
    }
}

template <typename Fn>
void CPacketFilter::publish(Fn&& fill) {
    // The lock keeps two writers from filling the same inactive state at once; readers never take
    // it.
    ZQAutoLock lock(m_WriteLock);
    // Only the inactive state is filled; the active one may be in use by any number of readers.
    int next = 1 - m_Active.load(std::memory_order_seq_cst);
    // Readers that took this state before the previous swap may still be reading it.
    while (m_Readers[next].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    fill(m_States[next]);
    // The swap is one store: readers that load the index from here on get the filled state, while
    // those still on the old one finish undisturbed.
    m_Active.store(next, std::memory_order_seq_cst);
    // The quick flag follows the swap, so for a moment it can lag the state; allows still reads
    // state.enabled inside read, so a lagging true only costs the slower path.
    m_Enabled.store(m_States[next].enabled, std::memory_order_release);
}

// Reads the flag of the active state itself, not the m_Enabled mirror.
bool CPacketFilter::isEnabled() const {
    return read([](const State& state) { return state.enabled; });
}

// With every pair at 1, reset(true) drops every packet of two or more bytes.
void CPacketFilter::reset(bool enabled) {
    publish([enabled](State& state) {
        state.enabled = enabled;
        state.table.fill(1);
    });
}

bool CPacketFilter::rejects(std::uint8_t command, std::uint8_t subCommand) const {
    // Example: command 0x12 and sub-command 0x34 give 0x12 * 256 + 0x34 = 0x1234, entry 4660.
    std::size_t index = static_cast<std::size_t>(command) * 256 + subCommand;
    return read([index](const State& state) { return state.table[index] != 0; });
}

bool CPacketFilter::allows(std::span<const std::uint8_t> packet) const {
    // The switched-off filter, the usual case, costs each packet one plain load.
    if (packet.size() < 2 || !m_Enabled.load(std::memory_order_acquire)) return true;
    // Only the first two bytes choose the entry; the rest of the packet is not looked at.
    std::size_t index = static_cast<std::size_t>(packet[0]) * 256 + packet[1];
    return read([index](const State& state) { return !state.enabled || state.table[index] == 0; });
}

std::string PacketFilterFileReport::badLinesText() const {
    std::string text =
        std::to_string(badLineCount) + (badLineCount == 1 ? " bad line: " : " bad lines: ");
    for (std::size_t i = 0; i < firstBadLines.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(firstBadLines[i]);
    }
    if (static_cast<std::size_t>(badLineCount) > firstBadLines.size()) text += ", ...";
    return text;
}

void CPacketFilter::ParseLines(const std::vector<std::string>& lines, Table* table,
                               PacketFilterFileReport& report) {
    // lineCount includes the header; the loop starts at 1 so the header is never judged, and
    // reported line numbers are vector indexes with the header as 0.
    report.lineCount = static_cast<int>(lines.size());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> fields = SplitTabs(lines[i]);
        // Fewer than three fields forces -1, which the range test counts as bad; hex "100" or "-1"
        // are bad too, but "zz" reads as 0 and is accepted.
        long long command = fields.size() >= 3 ? NumberOrZero(fields[0], 16) : -1;
        long long subCommand = fields.size() >= 3 ? NumberOrZero(fields[1], 16) : -1;
        if (command < 0 || command > 255 || subCommand < 0 || subCommand > 255) {
            ++report.badLineCount;
            if (report.firstBadLines.size() < PacketFilterFileReport::kReportedBadLines) {
                report.firstBadLines.push_back(static_cast<int>(i));
            }
            continue;
        }
        // Check passes no table, so lines are judged and counted the same way but nothing is
        // stored.
        if (table == nullptr) continue;
        // Any decision but 0 drops the pair (a value such as 256 must not wrap round to "pass").
        long long decision = NumberOrZero(fields[2], 10);
        (*table)[static_cast<std::size_t>(command) * 256 + static_cast<std::size_t>(subCommand)] =
            decision != 0 ? 1 : 0;
    }
}

// Follows load's reading step for step but reports instead of logging; a missing or unreadable
// file or fewer than two lines stops before ParseLines, and only the last case fills lineCount.
PacketFilterFileReport CPacketFilter::Check(const std::string& path) {
    PacketFilterFileReport report;
    std::vector<std::string> lines;
    switch (client::ReadTextLines(path, &lines, &report.error)) {
        case client::ReadLinesResult::kMissing:
            report.status = PacketFilterFileReport::Status::kMissing;
            return report;
        case client::ReadLinesResult::kReadError:
            report.status = PacketFilterFileReport::Status::kReadError;
            return report;
        case client::ReadLinesResult::kOk:
            break;
    }
    if (lines.size() < 2) {
        report.status = PacketFilterFileReport::Status::kTooShort;
        report.lineCount = static_cast<int>(lines.size());
        return report;
    }
    ParseLines(lines, nullptr, report);
    return report;
}

bool CPacketFilter::load(const std::string& path) {
    LogObject& log = diag::GetLog();
    std::vector<std::string> lines;
    std::string error;
    // A missing or unreadable file returns before publish, so the table and flag in force stay as
    // they were.
    switch (client::ReadTextLines(path, &lines, &error)) {
        case client::ReadLinesResult::kMissing:
            log.fatal("Pack filter config file doesn't exist! file pah = %s", path.c_str());
            return false;
        case client::ReadLinesResult::kReadError:
            log.fatal("%s", error.c_str());
            return false;
        case client::ReadLinesResult::kOk:
            break;
    }
    // A file holding only a header, or nothing, is refused the same way, also without touching the
    // state.
    if (lines.size() < 2) {
        log.warn("Packet filter config： count = %d", static_cast<int>(lines.size()));
        return false;
    }

    // The new table is built aside and swapped in whole.
    auto table = std::make_unique<Table>();
    // Pairs that no good line names stay at 1 and are dropped once the table is in force.
    table->fill(1);
    PacketFilterFileReport report;
    ParseLines(lines, table.get(), report);
    // Bad lines do not stop the swap: the good lines are still stored, but the filter is published
    // switched off.
    const bool ok = report.badLineCount == 0;
    if (report.badLineCount == 1) {
        log.fatal("Packet filter config error: line %d", report.firstBadLines[0]);
    } else if (report.badLineCount > 1) {
        // One line for the whole file: a broken file must not flood the log.
        log.fatal("Packet filter config error: %s (file %s)", report.badLinesText().c_str(),
                  path.c_str());
    }

    // Parsing into the heap table first means publish holds the lock and waits for readers only
    // for the 65536-byte copy.
    publish([&](State& state) {
        std::memcpy(state.table.data(), table->data(), kTableSize);
        state.enabled = ok;
    });
    return ok;
}

bool ApplyPackFilterSettings(CPacketFilter& filter, SettingsObject& settings,
                             const std::string& exeFolder) {
    // reset(false) runs even when the setting is off, because an earlier call may have left a
    // filter in force.
    if (!settings::GetBool(settings, settings::Id::kPackFilterOn)) {
        filter.reset(false);
        return false;
    }
    std::string folder =
        client::SettingsPath(settings::GetString(settings, settings::Id::kPackFilterFolder));
    // An empty folder setting, after SettingsPath, falls back to the executable's folder.
    if (folder.empty()) folder = exeFolder;

    const char* fileName = nullptr;
    switch (settings::GetInt(settings, settings::Id::kPackFilterKind)) {
        case 0:
            fileName = kPcFileName;
            break;
        case 1:
            fileName = kMobileFileName;
            break;
        default:
            // An unknown kind also turns the setting off in memory, so the setting and the
            // filter's state agree afterwards.
            settings::SetBool(settings, settings::Id::kPackFilterOn, false);
            filter.reset(false);
            return false;
    }

    // load keeps the old table and flag on a missing, unreadable or short file, so reset(false)
    // here is what switches the filter off in every failing case.
    if (!filter.load(client::JoinPath(folder, fileName))) {
        settings::SetBool(settings, settings::Id::kPackFilterOn, false);
        filter.reset(false);
        return false;
    }
    return true;
}
