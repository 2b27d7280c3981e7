// Reloading the gate's settings while it runs (SIGHUP): both settings files are read again;
// the settings that only a new start can take keep their running values, and are named in the
// log as needing a restart, so that nothing is half-applied.
#pragma once

#include <string>
#include <vector>

#include "modules/settings_object.h"

class ClientProcess;

namespace gate {

// Settings a running gate cannot take: the listener's port and capacity, the route server's
// address and bind address, the single-instance sign, the server id, the I/O threads and the
// threads' scheduling.
inline constexpr const char* kRestartLocalKeys[] = {"edt_SrvIp", "edtMutexSign"};
inline constexpr const char* kRestartMainKeys[] = {
    "edt_Port",       "cbb_ThreadNum",   "edt_SrvPort",       "edtClientBindIP",
    "cbBindIP",       "ServerIdOffset",  "edtNetIoThreads",   "chkBatchScheduling"};

// One settings object read again from its file. A file that cannot be read leaves every
// declared key at its running value (and false is returned). Keys of restartKeys whose value
// changed keep the running value in memory; each is logged once as "needs a restart" with its
// old and new value and listed in *needRestart. Nothing is saved.
bool ReloadSettingsFile(SettingsObject& settings, const std::vector<std::string>& declaredKeys,
                        const std::vector<std::string>& restartKeys,
                        std::vector<std::string>* needRestart);

// "ProxyProtocolFrom" applied to the client process: the trusted load balancers. Entries that
// are not addresses or CIDR blocks are logged and left out.
void ApplyProxySettings(ClientProcess& clients, SettingsObject& settings);

}  // namespace gate
