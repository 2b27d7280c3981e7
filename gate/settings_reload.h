// Reloading the gate's settings while it runs (SIGHUP): both settings files are read again;
// the settings that only a new start can take keep their running values, and are named in the
// log as needing a restart, so that nothing is half-applied.
#pragma once

#include <string>
#include <vector>

#include "base/settings_table.h"
#include "modules/settings_object.h"

class ClientProcess;

namespace gate {

// One settings object read again from its file. A file that cannot be read leaves every key of
// the file's rows at its running value (and false is returned). Rows of policy
// settings::Reload::kRestart whose value changed keep the running value in memory; each is
// logged once as "needs a restart" with its old and new value and listed in *needRestart.
// Nothing is saved.
bool ReloadSettingsFile(SettingsObject& settings, settings::File file,
                        std::vector<std::string>* needRestart);

// settings::Id::kProxyFrom applied to the client process: the trusted load balancers. Entries that
// are not addresses or CIDR blocks are logged and left out.
void ApplyProxySettings(ClientProcess& clients, SettingsObject& settings);

}  // namespace gate
