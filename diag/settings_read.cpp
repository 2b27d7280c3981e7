// Typed access to the settings rows, with the range applied and said once in the log.
#include "diag/settings_read.h"

#include <cassert>
#include <mutex>
#include <set>
#include <utility>

#include "diag/log.h"

namespace settings {
namespace {

// Says once per key and value that a value outside its range is not used as it is.
void SayOutside(const Row& row, int value, int used) {
    // The set is keyed by key and value, so each distinct outside value is warned about once. The
    // set grows by one entry per new pair, and the mutex guards it across threads.
    static std::mutex lock;
    static std::set<std::pair<std::string, int>> said;
    std::lock_guard<std::mutex> guard(lock);
    if (said.insert({row.key, value}).second) {
        diag::GetLog().warn("Setting %s = %d is outside %d..%d; %d is used", row.key, value,
                            row.low, row.high, used);
    }
}

}  // namespace

// For example, with a range of 1..10 and the value 15: kClamp gives 10, kDefault gives the row's
// number, and kAsIs gives 15.
int InRange(const Row& row, int value) {
    if (value >= row.low && value <= row.high) return value;
    switch (row.outside) {
        case Outside::kClamp:
            return value < row.low ? row.low : row.high;
        case Outside::kDefault:
            return row.number;
        case Outside::kAsIs:
            break;
    }
    return value;
}

// The row's number is the fallback when the key has no value; no range is applied.
int GetRawInt(SettingsObject& settings, Id id) {
    const Row& row = RowOf(id);
    assert(row.kind == Kind::kInteger);
    return settings.getInt(row.key, row.number);
}

// Unlike GetString, this has no kind check and falls back to "" rather than the row's text, so an
// unset key reads as empty.
std::string GetRawText(SettingsObject& settings, Id id) {
    const Row& row = RowOf(id);
    const char* text = settings.getString(row.key, "");
    return text != nullptr ? text : "";
}

// A warning is given only when the used value differs, so kAsIs rows never warn.
int GetInt(SettingsObject& settings, Id id) {
    const Row& row = RowOf(id);
    const int value = GetRawInt(settings, id);
    const int used = InRange(row, value);
    if (used != value) SayOutside(row, value, used);
    return used;
}

// A nonzero number in the row means the default is yes.
bool GetBool(SettingsObject& settings, Id id) {
    const Row& row = RowOf(id);
    assert(row.kind == Kind::kYesNo);
    return settings.getBool(row.key, row.number != 0);
}

std::string GetString(SettingsObject& settings, Id id) {
    const Row& row = RowOf(id);
    assert(row.kind == Kind::kText);
    const char* text = settings.getString(row.key, row.text);
    return text != nullptr ? text : "";
}

// The row is looked up again for the key because assert is compiled out under NDEBUG.
void SetBool(SettingsObject& settings, Id id, bool value) {
    assert(RowOf(id).kind == Kind::kYesNo);
    settings.setBool(RowOf(id).key, value);
}

void SetInt(SettingsObject& settings, Id id, int value) {
    assert(RowOf(id).kind == Kind::kInteger);
    settings.setInt(RowOf(id).key, value);
}

void SetString(SettingsObject& settings, Id id, const std::string& value) {
    assert(RowOf(id).kind == Kind::kText);
    settings.setString(RowOf(id).key, value.c_str());
}

// Rows of other files are skipped; each kind declares its default from the row field that holds
// it.
void DeclareSettings(SettingsObject& settings, File file) {
    for (const Row& row : kRows) {
        if (row.file != file) continue;
        switch (row.kind) {
            case Kind::kText:
                settings.defaultString(row.key, row.text);
                break;
            case Kind::kInteger:
                settings.defaultInt(row.key, row.number);
                break;
            case Kind::kYesNo:
                settings.defaultBool(row.key, row.number != 0);
                break;
        }
    }
}

std::vector<std::string> Keys(File file) {
    std::vector<std::string> keys;
    for (const Row& row : kRows) {
        if (row.file == file) keys.emplace_back(row.key);
    }
    return keys;
}

// Only rows matching both the file and the reload policy are kept, in row order.
std::vector<std::string> Keys(File file, Reload reload) {
    std::vector<std::string> keys;
    for (const Row& row : kRows) {
        if (row.file == file && row.reload == reload) keys.emplace_back(row.key);
    }
    return keys;
}

}  // namespace settings
