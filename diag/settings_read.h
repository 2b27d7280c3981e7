// Reading and writing settings through their rows (base/settings_table.h): the key, the default
// and the range come from the row, never from the caller.
#pragma once

#include <string>
#include <vector>

#include "base/settings_table.h"
#include "modules/settings_object.h"

namespace settings {

// The value of an integer row: a value outside the row's range reads as the row says
// (clamped, the default, or as it is); a clamp or a default is said once per key and value
// through the log's warn. Safe from any thread the settings object allows getInt on.
int GetInt(SettingsObject& settings, Id id);
// The value of a yes/no row (the default when the file's text is not a yes or no).
bool GetBool(SettingsObject& settings, Id id);
// The value of a text row.
std::string GetString(SettingsObject& settings, Id id);

// What the settings object holds for the row, unchecked: for reports that must show the
// file's text, and for the configuration check.
int GetRawInt(SettingsObject& settings, Id id);
std::string GetRawText(SettingsObject& settings, Id id);

void SetBool(SettingsObject& settings, Id id, bool value);
void SetInt(SettingsObject& settings, Id id, int value);
void SetString(SettingsObject& settings, Id id, const std::string& value);

// An integer as the row reads it: inside the range it is itself; outside, per Outside.
int InRange(const Row& row, int value);

// Declares every row of the file on the object, in row order.
void DeclareSettings(SettingsObject& settings, File file);

// The keys of the file's rows, in row order; with a policy, only the rows of that policy.
std::vector<std::string> Keys(File file);
std::vector<std::string> Keys(File file, Reload reload);

}  // namespace settings
