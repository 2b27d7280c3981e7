// AddressLimit: the connections each client address holds now, and the bound on them
// ("edtMaxConnPerIP"). A connection is counted under its client's address when it is admitted
// and uncounted when its slot's connection ends, so the count follows the connections the gate
// really holds. Used by one thread (the client worker), except SetLimit and the reads of the
// limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class AddressLimit {
  public:
    // Connections one address may hold; 0 switches the bound off. Safe from any thread.
    void SetLimit(std::uint32_t connections) { m_Limit.store(connections); }
    std::uint32_t GetLimit() const { return m_Limit.load(); }

    // Counts the connection of slot under address; false (nothing counted) when the address
    // holds the limit already. A slot counted before is uncounted first.
    bool Enter(std::int32_t slot, const std::string& address);
    // The slot's connection ended: its address holds one connection fewer. Nothing when the
    // slot was not counted.
    void Leave(std::int32_t slot);

    // Connections the address holds now.
    std::uint32_t Held(const std::string& address) const;
    // Addresses holding at least one connection.
    std::size_t AddressCount() const { return m_Held.size(); }

  private:
    std::atomic<std::uint32_t> m_Limit{0};
    std::unordered_map<std::string, std::uint32_t> m_Held;
    std::vector<std::string> m_SlotAddress;  // by slot: the address counted, "" when none
};
