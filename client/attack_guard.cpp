// AttackGuard: the one-second connection count per relayed client address, with its 5-second
// refusal and a sweep that forgets quiet addresses.
#include "client/attack_guard.h"

// Sweeps, then checks the ban, then the one-second window; a limit of 0 refuses nothing.
bool AttackGuard::Refuse(const std::string& address, std::uint32_t now) {
    const std::uint32_t limit = m_Limit.load();
    if (limit == 0) return false;
    Sweep(now);
    Record& record = m_Records[address];
    if (record.banned) {
        // The signed difference stays right across tick wraparound.
        if (static_cast<std::int32_t>(record.bannedUntil - now) > 0) {
            m_Refused.fetch_add(1);
            return true;
        }
        record = Record{};
    }
    // A count of 0 marks a new record, whose windowStart of 0 must not be read as an old window.
    if (record.count == 0 || now - record.windowStart >= kWindowMs) {
        record.windowStart = now;
        record.count = 0;
    }
    // With a limit of 3, the fourth connection within 1000 ms bans the address for 5000 ms and
    // counts once as found.
    if (++record.count > limit) {
        record.banned = true;
        record.bannedUntil = now + kBanMs;
        m_Found.fetch_add(1);
        m_Refused.fetch_add(1);
        return true;
    }
    return false;
}

void AttackGuard::Sweep(std::uint32_t now) {
    if (now - m_LastSweep < kWindowMs) return;
    m_LastSweep = now;
    for (auto it = m_Records.begin(); it != m_Records.end();) {
        const Record& r = it->second;
        // Banned records stay until their ban ends, others until their window closes.
        const bool quiet = r.banned ? static_cast<std::int32_t>(r.bannedUntil - now) <= 0
                                    : now - r.windowStart >= kWindowMs;
        it = quiet ? m_Records.erase(it) : std::next(it);
    }
}
