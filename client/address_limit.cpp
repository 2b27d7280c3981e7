// AddressLimit: per-address connection counts kept by slot, with their bound.
#include "client/address_limit.h"

bool AddressLimit::Enter(std::int32_t slot, const std::string& address) {
    // A negative slot is admitted without being counted.
    if (slot < 0) return true;
    // Uncounting first lets a slot re-enter at the limit. With limit 1 and slot 3 already holding
    // "a", held drops to 0, then "a" is counted again as 1.
    Leave(slot);
    const std::uint32_t limit = m_Limit.load();
    auto it = m_Held.find(address);
    const std::uint32_t held = it == m_Held.end() ? 0 : it->second;
    if (limit != 0 && held >= limit) return false;
    if (it == m_Held.end()) {
        m_Held.emplace(address, 1);
    } else {
        ++it->second;
    }
    const auto index = static_cast<std::size_t>(slot);
    // Slots never counted hold "", which Leave treats as not counted.
    if (m_SlotAddress.size() <= index) m_SlotAddress.resize(index + 1);
    m_SlotAddress[index] = address;
    return true;
}

void AddressLimit::Leave(std::int32_t slot) {
    const auto index = static_cast<std::size_t>(slot);
    if (slot < 0 || index >= m_SlotAddress.size() || m_SlotAddress[index].empty()) return;
    auto it = m_Held.find(m_SlotAddress[index]);
    // An entry is erased when its count reaches zero, so AddressCount includes only addresses that
    // hold connections.
    if (it != m_Held.end() && --it->second == 0) m_Held.erase(it);
    m_SlotAddress[index].clear();
}

std::uint32_t AddressLimit::Held(const std::string& address) const {
    auto it = m_Held.find(address);
    return it == m_Held.end() ? 0 : it->second;
}
