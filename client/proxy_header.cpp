// ProxyHeader: parsing of PROXY protocol headers, version 1 (text) and version 2 (binary), and
// builders of both for tests and tools.
#include "client/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The fixed twelve bytes that open every version 2 header; ParseV2 reads its own fields from
// offset 12 on.
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
// The signature's 12 bytes, the version/command byte, the family/transport byte and the two-byte
// length: 16 bytes before the address block.
constexpr std::size_t kV2FixedLength = 16;

// Whether the input so far is a beginning of (or begins with) the pattern.
bool StartsLike(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> pattern) {
    // Only as many bytes as both hold are compared, so a partial input such as "PRO" counts as a
    // v1 beginning and Parse asks for more rather than refusing it.
    const std::size_t n = std::min(bytes.size(), pattern.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                      pattern.begin());
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A decimal port of 1 to 5 digits, at most 65535, without a leading zero (except "0").
bool ParsePort(std::string_view text, std::uint16_t& port) {
    // Examples: "0" and "65535" are accepted; "01", "65536", "+1" and "123456" are refused. Five
    // digits at most keeps value far below the unsigned limit.
    if (text.empty() || text.size() > 5) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::uint16_t ReadBE16(const std::uint8_t* p) {
    // Network byte order: bytes 0x01 0xBB give 0x01BB = 443.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

ProxyHeader::Status ProxyHeader::Parse(std::span<const std::uint8_t> bytes) {
    // Every field is reset first, so a failed parse never leaves an earlier header's address in
    // place.
    m_Version = 0;
    m_Command = Command::kProxy;
    m_Length = 0;
    m_HasAddress = false;
    m_IPv6 = false;
    m_SourceText.clear();
    m_SourcePort = 0;
    if (bytes.empty()) return Status::kNeedMore;
    if (StartsLike(bytes, kV2Signature)) return ParseV2(bytes);
    if (StartsLike(bytes, AsBytes(kV1Prefix))) return ParseV1(bytes);
    // Input that fits neither beginning, even in its first byte, is refused at once.
    return Status::kMalformed;
}

void ProxyHeader::SetSource(bool ipv6, const std::uint8_t* address, std::uint16_t port) {
    char text[INET6_ADDRSTRLEN] = {};
    // The twelve bytes that put an IPv4 address into the IPv6 form ::ffff:a.b.c.d; such an address
    // is given as IPv4 and m_IPv6 ends false.
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (ipv6 && std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        ipv6 = false;
        address += sizeof kMappedPrefix;
    }
    // INET6_ADDRSTRLEN bytes hold the longest text of either family.
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    m_HasAddress = true;
    m_IPv6 = ipv6;
    m_SourceText = text;
    m_SourcePort = port;
}

ProxyHeader::Status ProxyHeader::ParseV1(std::span<const std::uint8_t> bytes) {
    // At most kMaxV1Length bytes are searched, so a CRLF further on is not found and the line ends
    // as kOversized.
    const std::string_view input(reinterpret_cast<const char*>(bytes.data()),
                                 std::min(bytes.size(), kMaxV1Length));
    const std::size_t end = input.find("\r\n");
    if (end == std::string_view::npos) {
        // A bare line feed or a NUL cannot be part of a valid line: say so now, not after 3 s.
        if (input.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
            return Status::kMalformed;
        }
        // Example: 107 bytes without CRLF, LF or NUL give kOversized; 40 such bytes give
        // kNeedMore.
        return bytes.size() >= kMaxV1Length ? Status::kOversized : Status::kNeedMore;
    }
    m_Version = 1;
    // The CRLF belongs to the header; the client's data starts right after it.
    m_Length = end + 2;
    // The six matched prefix bytes hold no CR, so end is at least 6 and the substring starts just
    // past "PROXY ".
    std::string_view line = input.substr(kV1Prefix.size(), end - kV1Prefix.size());

    // "TCP4" or "TCP6", then four fields separated by single spaces.
    const std::size_t space = line.find(' ');
    const std::string_view protocol = line.substr(0, space);
    if (protocol == "UNKNOWN") return Status::kComplete;  // the rest of the line is ignored
    if (protocol != "TCP4" && protocol != "TCP6") return Status::kMalformed;
    if (space == std::string_view::npos) return Status::kMalformed;
    std::array<std::string_view, 4> fields;
    std::string_view rest = line.substr(space + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t next = rest.find(' ');
        const bool last = i + 1 == fields.size();
        // The first three fields must each be followed by a space and the fourth by none: "a b c d
        // e" fails on the fourth, and a double space yields an empty field that inet_pton or
        // ParsePort then refuses.
        if (last != (next == std::string_view::npos)) return Status::kMalformed;
        fields[i] = rest.substr(0, next);
        if (!last) rest = rest.substr(next + 1);
    }

    const bool ipv6 = protocol == "TCP6";
    const int family = ipv6 ? AF_INET6 : AF_INET;
    std::uint8_t source[16] = {};
    std::uint8_t destination[16] = {};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // inet_pton takes NUL-terminated text, hence the copies; the destination is checked but not
    // kept.
    const std::string sourceText(fields[0]);
    const std::string destinationText(fields[1]);
    if (inet_pton(family, sourceText.c_str(), source) != 1 ||
        inet_pton(family, destinationText.c_str(), destination) != 1 ||
        !ParsePort(fields[2], sourcePort) || !ParsePort(fields[3], destinationPort)) {
        return Status::kMalformed;
    }
    // Only the source is stored; under TCP6 a ::ffff: address is reported as IPv4 by SetSource.
    SetSource(ipv6, source, sourcePort);
    return Status::kComplete;
}

ProxyHeader::Status ProxyHeader::ParseV2(std::span<const std::uint8_t> bytes) {
    // Under 16 bytes the signature itself may still be partial, so nothing more is judged yet.
    if (bytes.size() < kV2FixedLength) return Status::kNeedMore;
    const std::uint8_t versionCommand = bytes[12];
    const std::uint8_t familyTransport = bytes[13];
    const std::size_t length = ReadBE16(&bytes[14]);
    // Example: byte 12 of 0x21 is version 2, command 1 (PROXY); 0x20 is version 2, command 0
    // (LOCAL).
    if ((versionCommand >> 4) != 2) return Status::kMalformed;
    const int command = versionCommand & 0x0F;
    if (command > 1) return Status::kMalformed;
    const int family = familyTransport >> 4;
    const int transport = familyTransport & 0x0F;
    // Byte 13 of 0x11 is family 1 over transport 1; families above 3 and transports above 2 are
    // refused.
    if (family > 3 || transport > 2) return Status::kMalformed;
    // The size limit is tested before the need-more test, so a header announcing a large length is
    // refused at once instead of being waited for: 16 + 600 > 536 gives kOversized.
    if (kV2FixedLength + length > kMaxLength) return Status::kOversized;
    if (bytes.size() < kV2FixedLength + length) return Status::kNeedMore;

    m_Version = 2;
    // Any bytes past the address block, such as TLVs, lie within this length and are skipped with
    // the header.
    m_Length = kV2FixedLength + length;
    const std::uint8_t* block = bytes.data() + kV2FixedLength;
    if (command == 0) {
        // LOCAL: whatever address block follows is skipped.
        m_Command = Command::kLocal;
        return Status::kComplete;
    }
    m_Command = Command::kProxy;
    switch (family) {
        case 0:  // UNSPEC: the connection's own address stands
            return Status::kComplete;
        case 1:  // IPv4: source, destination, source port, destination port
            // IPv4 takes 4 + 4 address bytes and then the two ports, so 12 bytes at least and the
            // source port at offset 8; IPv6 likewise puts it at 16 + 16 = 32 of 36.
            if (transport != 1 || length < 12) return Status::kMalformed;
            SetSource(false, block, ReadBE16(block + 8));
            return Status::kComplete;
        case 2:  // IPv6
            if (transport != 1 || length < 36) return Status::kMalformed;
            SetSource(true, block, ReadBE16(block + 32));
            return Status::kComplete;
        default:  // unix sockets: no client address to take
            // A unix address block must still be whole, 216 bytes, although nothing of it is used.
            if (length < 216) return Status::kMalformed;
            return Status::kComplete;
    }
}

std::string ProxyHeader::BuildV1(const std::string& source, const std::string& destination,
                                 std::uint16_t sourcePort, std::uint16_t destinationPort) {
    // The family is chosen from the source alone: a colon means IPv6.
    const bool ipv6 = source.find(':') != std::string::npos;
    return "PROXY " + std::string(ipv6 ? "TCP6 " : "TCP4 ") + source + " " + destination + " " +
           std::to_string(sourcePort) + " " + std::to_string(destinationPort) + "\r\n";
}

std::string ProxyHeader::BuildV2(const std::string& source, const std::string& destination,
                                 std::uint16_t sourcePort, std::uint16_t destinationPort,
                                 bool local) {
    std::string out(reinterpret_cast<const char*>(kV2Signature.data()), kV2Signature.size());
    const bool ipv6 = source.find(':') != std::string::npos;
    const std::size_t addressLength = ipv6 ? 16 : 4;
    // These are the bytes ParseV2 decodes: 0x21 is version 2 PROXY and 0x20 LOCAL; 0x11 and 0x21
    // are families 1 and 2 over transport 1, and LOCAL sends family 0.
    out += static_cast<char>(local ? 0x20 : 0x21);
    out += static_cast<char>(local ? 0x00 : (ipv6 ? 0x21 : 0x11));
    // Two addresses and two ports make 12 bytes for IPv4 and 36 for IPv6, the minimums ParseV2
    // requires; LOCAL sends no block.
    const std::size_t length = local ? 0 : 2 * addressLength + 4;
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    if (local) return out;
    std::uint8_t buffer[16] = {};
    // One buffer serves both addresses; only addressLength bytes of it are appended each time.
    for (const std::string* text : {&source, &destination}) {
        inet_pton(ipv6 ? AF_INET6 : AF_INET, text->c_str(), buffer);
        out.append(reinterpret_cast<const char*>(buffer), addressLength);
    }
    for (std::uint16_t port : {sourcePort, destinationPort}) {
        out += static_cast<char>(port >> 8);
        out += static_cast<char>(port & 0xFF);
    }
    return out;
}
