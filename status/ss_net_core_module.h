// The status network core module "SSNetCore.so": loaded once from the gate's own folder while
// the main window is created, freed when it is destroyed. The link exists only while the
// module and its export are there; every status call site checks IsSSNetCoreLoaded first.
#pragma once

#include <string>

#include "modules/ss_net_core.h"

namespace status {

inline constexpr const char* kSSNetCoreFile = "SSNetCore.so";

// Loads "SSNetCore.so" from the executable's folder: "Load  SSNetCore fail!" (logWarn) when it
// cannot be loaded, silence when the export is missing, "Load  SSNetCore successfully!" (logInfo)
// otherwise. The core gets the gate's log.
void LoadSSNetCore();
// The same from a given path (tests).
void LoadSSNetCoreFrom(const std::string& path);
// Uses an export without a module file (tests); null forgets it.
void InstallSSNetCore(GetSSNetCoreFn getCore);
// Unloads the module when it is loaded.
void FreeSSNetCore();
bool IsSSNetCoreLoaded();
// The core object (GetSSNetCore is called again for every use), or null when not loaded.
ISSNetCore* SSNetCore();

}  // namespace status
