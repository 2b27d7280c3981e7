// ProxySourceList: the sources a gate trusts to send a PROXY header ("ProxyProtocolFrom"): a
// comma-separated list of IPv4 and IPv6 addresses and CIDR blocks, e.g.
// "10.0.0.5, 10.1.0.0/16, 2001:db8::/32". Immutable once parsed; safe to read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class ProxySourceList {
  public:
    ProxySourceList() = default;

    // Parses the list. Blanks around entries are ignored and empty entries skipped. Entries that
    // are not an address or a block are left out and named in *errors (when given), one text
    // each, so that the caller can log them; the rest of the list stands.
    static ProxySourceList Parse(const std::string& text, std::vector<std::string>* errors);

    bool empty() const { return m_Blocks.empty(); }
    std::size_t size() const { return m_Blocks.size(); }
    // Whether the address (dotted IPv4 or IPv6 text) lies in one of the blocks. An IPv4 address
    // also matches a block written as IPv4-mapped IPv6 (::ffff:10.0.0.0/104) and the other way
    // round. Text that is not an address matches nothing.
    bool Contains(const std::string& address) const;
    // The list as it was understood, normalised ("10.1.0.0/16,2001:db8::/32").
    std::string Text() const;

  private:
    struct Block {
        std::array<std::uint8_t, 16> address;  // IPv6 form (IPv4 mapped as ::ffff:a.b.c.d)
        int prefix;                            // bits of the IPv6 form
    };
    static bool ToMapped(const std::string& text, std::array<std::uint8_t, 16>& out, bool& v4);

    std::vector<Block> m_Blocks;
};
