// PeriodicReports: records 37, 39 and 63 to the route server, and the local address list.
#include "gate/periodic_reports.h"

#include <array>

#include "client/client_process.h"
#include "diag/settings_read.h"
#include "gate/gate_settings.h"
#include "gate/local_addresses.h"
#include "modules/net_service.h"
#include "route/game_server_process.h"

namespace gate {

PeriodicReports::PeriodicReports(GameServerProcess& route, ClientProcess& clients,
                                 SettingsObject& mainSettings)
    : route_(route), clients_(clients), mainSettings_(mainSettings) {}

// Replaces any earlier list, even with an empty one. Afterwards HasLocalAddresses is true although
// this returns false, so an empty list still counts as read.
bool PeriodicReports::RefreshLocalAddresses() {
    localAddresses_ = LocalIPv4Addresses();
    return !localAddresses_->empty();
}

// The text is empty while no list is held, which is before the first refresh or after
// ForgetLocalAddresses.
std::string PeriodicReports::AddressListText() const {
    return localAddresses_ ? Trim(JoinAddressList(*localAddresses_)) : std::string();
}

void PeriodicReports::SendGateInfo(std::uint32_t maximum) {
    // The client port setting is read at each call, so a changed port goes out with the next
    // record 37.
    int port = settings::GetInt(mainSettings_, settings::Id::kClientPort);
    route_.SendGateInfo(AddressListText(), static_cast<std::uint16_t>(port), mobile_, maximum);
}

void PeriodicReports::SendAddressRefresh() {
    route_.SendAddressRefresh(AddressListText());
}

// The counters come from ten consecutive service parameters starting at kStatNoConnection, so
// their order in record 63 follows that parameter numbering.
void PeriodicReports::SendNetStatistics() {
    INetService* service = clients_.GetService();
    std::array<std::uint64_t, 10> counters{};
    // The ten error and close counters, from "no connection" to "accept error".
    for (std::size_t i = 0; i < counters.size(); ++i) {
        counters[i] = service->GetParam(netsvc::kStatNoConnection + static_cast<int>(i));
    }
    route_.SendNetStatistics(counters);
}

}  // namespace gate
