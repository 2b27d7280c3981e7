// PeriodicReports: what the gate tells the route server about itself — the gate information
// (record 37: addresses, port, online count, maximum), the address refresh (record 39) and the
// network statistics (record 63) — from the local address list it keeps. The main window's
// timers and start sequence call it on the main loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ClientProcess;
class GameServerProcess;
class SettingsObject;

namespace gate {

class PeriodicReports {
  public:
    // Everything given must outlive the object.
    PeriodicReports(GameServerProcess& route, ClientProcess& clients, SettingsObject& mainSettings);
    PeriodicReports(const PeriodicReports&) = delete;
    PeriodicReports& operator=(const PeriodicReports&) = delete;

    // Reads the IPv4 addresses of the interfaces; false when there is none.
    bool RefreshLocalAddresses();
    // Forgets the list (at stop): the reports are not sent until it is read again.
    void ForgetLocalAddresses() { localAddresses_.reset(); }
    bool HasLocalAddresses() const { return localAddresses_.has_value(); }
    // The list as the records carry it.
    std::string AddressListText() const;

    // Whether the gate serves mobile clients (reported in record 37).
    void SetMobile(bool mobile) { mobile_ = mobile; }
    // Record 37; maximum 0 reports the number of session objects.
    void SendGateInfo(std::uint32_t maximum);
    // Record 39 with the address list.
    void SendAddressRefresh();
    // Record 63 with the network service's ten error and close counters.
    void SendNetStatistics();

  private:
    GameServerProcess& route_;
    ClientProcess& clients_;
    SettingsObject& mainSettings_;
    std::optional<std::vector<std::string>> localAddresses_;
    bool mobile_ = false;
};

}  // namespace gate
