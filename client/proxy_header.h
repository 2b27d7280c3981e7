// ProxyHeader: the PROXY protocol header a load balancer puts in front of a relayed client
// connection, version 1 (one text line) and version 2 (binary), read from the first bytes of
// the connection. Pure: no sockets, no clock, no allocation beyond the result's text.
//
//   v1  "PROXY TCP4 198.51.100.7 203.0.113.1 51000 19006\r\n"        at most 107 bytes
//       "PROXY TCP6 2001:db8::7 2001:db8::1 51000 19006\r\n"
//       "PROXY UNKNOWN ...\r\n"                                       (address not given)
//   v2  0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A | ver<<4|cmd | family<<4|transport | length (BE16)
//       then `length` bytes: addresses and ports (IPv4 12, IPv6 36, unix 216), then TLVs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class ProxyHeader {
  public:
    // Largest header accepted, of either version: 107 bytes for v1 by its definition; 536 for
    // v2 (the size a receiver must be able to take in one segment). Longer is "oversized".
    static constexpr std::size_t kMaxV1Length = 107;
    static constexpr std::size_t kMaxLength = 536;

    enum class Status {
        kNeedMore,   // a valid beginning: more bytes are needed
        kComplete,   // a whole header; Length() bytes of the input belong to it
        kMalformed,  // not a PROXY header, or a broken one
        kOversized,  // a header longer than kMaxLength (or a v1 line without its end)
    };
    enum class Command {
        kProxy,  // a relayed connection: the source is the client (when HasAddress())
        kLocal,  // the balancer's own connection (a health check): no client behind it
    };

    // Reads the header from the start of `bytes` (everything received so far). On kComplete
    // the fields below describe it; on any other status they are unspecified.
    Status Parse(std::span<const std::uint8_t> bytes);

    int Version() const { return m_Version; }
    Command GetCommand() const { return m_Command; }
    // Bytes of the input taken by the header; the client's own data follows them.
    std::size_t Length() const { return m_Length; }
    // Whether the header names the client's TCP address (TCP4 / TCP6, or v2 PROXY over IPv4 or
    // IPv6). False for LOCAL, v1 UNKNOWN, and v2 UNSPEC or unix addresses: the connection's
    // own address then stands.
    bool HasAddress() const { return m_HasAddress; }
    bool IsIPv6() const { return m_IPv6; }
    // The client's address as text: dotted IPv4, or the shortest IPv6 form; an IPv4 address
    // mapped into IPv6 (::ffff:a.b.c.d) is given as the IPv4 address. "" without an address.
    const std::string& SourceText() const { return m_SourceText; }
    std::uint16_t SourcePort() const { return m_SourcePort; }

    // Builders for tests and tools: a v1 line, or a v2 header (PROXY with the addresses, or
    // LOCAL when local is set). Addresses are text, both of one family.
    static std::string BuildV1(const std::string& source, const std::string& destination,
                               std::uint16_t sourcePort, std::uint16_t destinationPort);
    static std::string BuildV2(const std::string& source, const std::string& destination,
                               std::uint16_t sourcePort, std::uint16_t destinationPort,
                               bool local = false);

  private:
    Status ParseV1(std::span<const std::uint8_t> bytes);
    Status ParseV2(std::span<const std::uint8_t> bytes);
    void SetSource(bool ipv6, const std::uint8_t* address, std::uint16_t port);

    int m_Version = 0;
    Command m_Command = Command::kProxy;
    std::size_t m_Length = 0;
    bool m_HasAddress = false;
    bool m_IPv6 = false;
    std::string m_SourceText;
    std::uint16_t m_SourcePort = 0;
};
