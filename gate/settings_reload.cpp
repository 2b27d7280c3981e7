// Re-reading a settings file with the restart-only keys held at their running values, and the
// trusted load balancers (settings::Id::kProxyFrom) applied to the client process.
#include "gate/settings_reload.h"

#include <algorithm>
#include <map>

#include "client/client_process.h"
#include "client/proxy_source_list.h"
#include "diag/log.h"
#include "diag/settings_read.h"

namespace gate {

// The running value of every key declared for the file is copied before open() re-reads it. On a
// failed read the copy puts every key back. On success, only keys of policy
// settings::Reload::kRestart are compared against the copy and reverted.
bool ReloadSettingsFile(SettingsObject& settings, settings::File file,
                        std::vector<std::string>* needRestart) {
    const std::vector<std::string> declaredKeys = settings::Keys(file);
    const std::vector<std::string> restartKeys = settings::Keys(file, settings::Reload::kRestart);
    std::map<std::string, std::string> running;
    // A key with no value is captured as "", so it is restored as "", not removed.
    for (const std::string& key : declaredKeys) running[key] = settings.getString(key.c_str(), "");
    const std::string name = settings.fileName();
    // The same file is read again under the section that settings::InfoOf gives for this file.
    if (!settings.open(name.c_str(), settings::InfoOf(file).section)) {
        for (const auto& [key, value] : running) settings.setString(key.c_str(), value.c_str());
        diag::GetLog().error("Settings file \"%s\" could not be read; the running settings stay",
                             name.c_str());
        return false;
    }
    // Example: a restart-only key running at "5000" whose file now says "5001" is set back to
    // "5000", logged with both values, and added to *needRestart. Keys of other policies simply
    // keep what the file now holds.
    for (const std::string& key : restartKeys) {
        const std::string now = settings.getString(key.c_str(), "");
        const std::string& before = running[key];
        if (now == before) continue;
        settings.setString(key.c_str(), before.c_str());
        diag::GetLog().warn("Setting %s changed from \"%s\" to \"%s\": needs a restart",
                            key.c_str(), before.c_str(), now.c_str());
        // needRestart may be null; the warning is logged either way.
        if (needRestart != nullptr) needRestart->push_back(key);
    }
    return true;
}

void ApplyProxySettings(ClientProcess& clients, SettingsObject& settings) {
    std::vector<std::string> errors;
    // Parse still returns the valid entries; each rejected one is reported through errors.
    ProxySourceList sources =
        ProxySourceList::Parse(settings::GetString(settings, settings::Id::kProxyFrom), &errors);
    for (const std::string& entry : errors) {
        diag::GetLog().error(
            "ProxyProtocolFrom: \"%s\" is not an address or a CIDR block; it is left out",
            entry.c_str());
    }
    // The new and old lists are compared by their Text() form, and a missing old list counts as
    // "". The log therefore only speaks when the effective list changes; an empty list is logged
    // as "off".
    const std::string text = sources.Text();
    const std::shared_ptr<const ProxySourceList> before = clients.GetProxySources();
    const std::string beforeText = before ? before->Text() : std::string();
    if (text != beforeText) {
        if (text.empty()) {
            diag::GetLog().logInfo("PROXY headers: off");
        } else {
            diag::GetLog().logInfo("PROXY headers required from %s", text.c_str());
        }
    }
    // The list is handed over on every call, even when its text did not change.
    clients.SetProxySources(std::move(sources));
}

}  // namespace gate
