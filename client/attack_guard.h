// AttackGuard: per-address attack detection for clients that arrive through a load balancer.
// The network service judges connections by the address it sees, which for relayed clients is
// the balancer's; the gate judges them again here by the address of their PROXY header, with
// the service's rule: an address that opens more than N connections within one second is
// counted once and refused for the next 5 seconds. Used by one thread (the client worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

class AttackGuard {
  public:
    static constexpr std::uint32_t kWindowMs = 1000;
    static constexpr std::uint32_t kBanMs = 5000;

    // N ("edtHackAttackValue"); 0 switches the detection off. Safe from any thread.
    void SetLimit(std::uint32_t connectionsPerSecond) { m_Limit.store(connectionsPerSecond); }
    std::uint32_t GetLimit() const { return m_Limit.load(); }

    // One new connection from the address at `now` (ms ticks): true when it must be refused.
    bool Refuse(const std::string& address, std::uint32_t now);

    // Addresses found opening connections too fast, and connections refused for it. Safe from
    // any thread.
    std::uint64_t FoundCount() const { return m_Found.load(); }
    std::uint64_t RefusedCount() const { return m_Refused.load(); }

  private:
    struct Record {
        std::uint32_t windowStart = 0;
        std::uint32_t count = 0;
        std::uint32_t bannedUntil = 0;
        bool banned = false;
    };
    void Sweep(std::uint32_t now);

    std::atomic<std::uint32_t> m_Limit{0};
    std::unordered_map<std::string, Record> m_Records;
    std::uint32_t m_LastSweep = 0;
    std::atomic<std::uint64_t> m_Found{0};
    std::atomic<std::uint64_t> m_Refused{0};
};
