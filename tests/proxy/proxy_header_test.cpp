// The PROXY header parser, the trusted-source list and the attack detection of relayed clients.
#include "client/proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/attack_guard.h"
#include "client/proxy_source_list.h"

namespace {

using Status = ProxyHeader::Status;

// Copies each char into a byte vector, the input type Parse takes; chars above 0x7F keep their bit
// pattern, so binary v2 headers pass through unchanged.
std::vector<std::uint8_t> B(const std::string& text) {
    return {text.begin(), text.end()};
}

// One parser input with its expected status; source and length are checked only for kComplete, so
// failing cases leave them as "" and 0.
struct Case {
    const char* name;
    std::string bytes;
    Status status;
    std::string source;  // expected client address ("" = none given)
    std::size_t length;  // expected header length on kComplete
};

// Builds a v2 header by hand: it keeps only the 12-byte signature of a built header, then adds the
// version/command byte, the family/transport byte, a two-byte big-endian length and the block as
// given. A 12-byte block yields length bytes 0x00 0x0C and 28 bytes in all.
std::string V2(std::uint8_t versionCommand, std::uint8_t family, std::string block) {
    std::string out = ProxyHeader::BuildV2("1.1.1.1", "2.2.2.2", 1, 2, true).substr(0, 12);
    out += static_cast<char>(versionCommand);
    out += static_cast<char>(family);
    // High byte first: 600 bytes of block give 0x02 then 0x58.
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xFF);
    return out + block;
}

TEST(ProxyHeader, CompleteMalformedAndOversizedHeaders) {
    const std::string v1 = ProxyHeader::BuildV1("198.51.100.7", "203.0.113.1", 51000, 19006);
    const std::string v1six = ProxyHeader::BuildV1("2001:db8::7", "2001:db8::1", 51000, 19006);
    const std::string v2 = ProxyHeader::BuildV2("198.51.100.7", "203.0.113.1", 51000, 19006);
    const std::string v2six =
        ProxyHeader::BuildV2("2001:db8:85a3::8a2e:370:7334", "2001:db8::1", 40000, 19006);
    const std::string v2mapped = ProxyHeader::BuildV2("::ffff:10.9.8.7", "::1", 40000, 19006);
    const std::string local = ProxyHeader::BuildV2("0.0.0.0", "0.0.0.0", 0, 0, true);
    // In the expected v2 lengths, 16 fixed bytes plus an IPv4 block of 4+4+2+2 give 28. An IPv6
    // block of 16+16+2+2 gives 52, and the 4-byte TLV adds to 32. The v1 UNKNOWN length of 35
    // counts the whole line through CRLF. In the V2 helper's arguments, 0x2n is version 2 and 0x11
    // is an IPv4 stream. v2.substr(16) is a valid IPv4 address block.
    const std::vector<Case> cases = {
        {"v1 IPv4 with client data after it", v1 + "\xFF\xCC", Status::kComplete, "198.51.100.7",
         v1.size()},
        {"v1 IPv6", v1six, Status::kComplete, "2001:db8::7", v1six.size()},
        {"v1 UNKNOWN", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", Status::kComplete, "", 35},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Status::kMalformed, "", 0},
        {"v1 port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", Status::kMalformed, "",
         0},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", Status::kMalformed,
         "", 0},
        {"v1 missing field", "PROXY TCP4 1.2.3.4 5.6.7.8 80\r\n", Status::kMalformed, "", 0},
        {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 80 81 82\r\n", Status::kMalformed, "", 0},
        {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 80 81\r\n", Status::kMalformed, "", 0},
        {"v1 bare line feed", "PROXY TCP4 1.2.3.4 5.6.7.8 80 81\n", Status::kMalformed, "", 0},
        {"v1 line without end", "PROXY TCP4 " + std::string(120, '1'), Status::kOversized, "", 0},
        {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 80 81\r\n", Status::kMalformed, "", 0},
        {"v2 IPv4", v2, Status::kComplete, "198.51.100.7", 28},
        {"v2 IPv6", v2six, Status::kComplete, "2001:db8:85a3::8a2e:370:7334", 52},
        {"v2 IPv4 mapped into IPv6", v2mapped, Status::kComplete, "10.9.8.7", 52},
        {"v2 LOCAL", local, Status::kComplete, "", 16},
        {"v2 LOCAL with an address block", V2(0x20, 0x11, std::string(12, '\0')), Status::kComplete,
         "", 28},
        {"v2 PROXY UNSPEC", V2(0x21, 0x00, ""), Status::kComplete, "", 16},
        {"v2 with TLVs after the addresses",
         V2(0x21, 0x11, v2.substr(16) + std::string("\x04\x00\x01x", 4)), Status::kComplete,
         "198.51.100.7", 32},
        {"v2 version 1", V2(0x11, 0x11, v2.substr(16)), Status::kMalformed, "", 0},
        {"v2 command 2", V2(0x22, 0x11, v2.substr(16)), Status::kMalformed, "", 0},
        {"v2 IPv4 block too short", V2(0x21, 0x11, std::string(8, '\0')), Status::kMalformed, "",
         0},
        {"v2 datagram transport", V2(0x21, 0x12, v2.substr(16)), Status::kMalformed, "", 0},
        {"v2 family 4", V2(0x21, 0x41, v2.substr(16)), Status::kMalformed, "", 0},
        {"v2 longer than 536 bytes", V2(0x21, 0x11, std::string(600, '\0')), Status::kOversized, "",
         0},
        {"game client data", "\xFF\xCC\x06\x00\x00\x00", Status::kMalformed, "", 0},
        {"HTTP", "GET / HTTP/1.1\r\n", Status::kMalformed, "", 0},
    };
    // Each case gets a fresh parser, and ASSERT stops at the first status that differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyHeader header;
        ASSERT_EQ(header.Parse(B(c.bytes)), c.status);
        // Only a complete header reports a length and an address.
        if (c.status != Status::kComplete) continue;
        EXPECT_EQ(header.Length(), c.length);
        EXPECT_EQ(header.HasAddress(), !c.source.empty());
        EXPECT_EQ(header.SourceText(), c.source);
    }
}

TEST(ProxyHeader, EveryPrefixOfAValidHeaderAsksForMore) {
    // A header split anywhere, down to one byte per segment, is only complete at its end.
    for (const std::string& whole :
         {ProxyHeader::BuildV1("198.51.100.7", "203.0.113.1", 51000, 19006),
          ProxyHeader::BuildV2("2001:db8::7", "2001:db8::1", 51000, 19006),
          ProxyHeader::BuildV2("0.0.0.0", "0.0.0.0", 0, 0, true)}) {
        // Each strict prefix, starting with the empty one at n = 0, must ask for more and never
        // fail early.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            ProxyHeader header;
            ASSERT_EQ(header.Parse(B(whole.substr(0, n))), Status::kNeedMore) << n;
        }
        ProxyHeader header;
        EXPECT_EQ(header.Parse(B(whole)), Status::kComplete);
    }
    // A v1 line of 107 bytes without its end is oversized, one byte fewer still incomplete.
    const std::string open = "PROXY TCP6 " + std::string(96, 'f');
    // "PROXY TCP6 " is 11 bytes, so with 96 more the line is 107 bytes. Cut to 106 it is still
    // pending, and at 107 without CRLF it is oversized.
    ProxyHeader header;
    EXPECT_EQ(header.Parse(B(open.substr(0, 106))), Status::kNeedMore);
    EXPECT_EQ(header.Parse(B(open)), Status::kOversized);
}

TEST(ProxyHeader, CommandAndPortOfV2) {
    ProxyHeader header;
    ASSERT_EQ(header.Parse(B(ProxyHeader::BuildV2("10.0.0.1", "10.0.0.2", 40001, 19006))),
              Status::kComplete);
    EXPECT_EQ(header.Version(), 2);
    EXPECT_EQ(header.GetCommand(), ProxyHeader::Command::kProxy);
    EXPECT_EQ(header.SourcePort(), 40001);
    EXPECT_FALSE(header.IsIPv6());
    // Reparsing the same object replaces the earlier result, so command and address now reflect
    // the LOCAL header.
    ASSERT_EQ(header.Parse(B(ProxyHeader::BuildV2("::", "::", 0, 0, true))), Status::kComplete);
    EXPECT_EQ(header.GetCommand(), ProxyHeader::Command::kLocal);
    EXPECT_FALSE(header.HasAddress());
}

TEST(ProxySourceList, AddressesAndBlocksOfBothFamilies) {
    std::vector<std::string> errors;
    // The entries are split on commas and trimmed of spaces, and the empty one is skipped.
    // Unparsable entries go to errors in input order, and the valid ones are still kept.
    const ProxySourceList list = ProxySourceList::Parse(
        " 10.0.0.5, 10.1.2.3/16,,2001:db8::/32 , bogus, 10.0.0.0/33, ::1, 192.168.0.0/0x", &errors);
    EXPECT_EQ(errors, (std::vector<std::string>{"bogus", "10.0.0.0/33", "192.168.0.0/0x"}));
    EXPECT_EQ(list.Text(), "10.0.0.5/32,10.1.0.0/16,2001:db8::/32,::1/128");
    struct Probe {
        const char* address;
        bool in;
    };
    // An IPv4-mapped IPv6 address matches an IPv4 block, while text that is not an address, or is
    // empty, never matches.
    for (const Probe& p :
         {Probe{"10.0.0.5", true}, Probe{"10.0.0.6", false}, Probe{"10.1.255.255", true},
          Probe{"10.2.0.0", false}, Probe{"::ffff:10.1.0.9", true}, Probe{"2001:db8:ffff::1", true},
          Probe{"2001:db9::1", false}, Probe{"::1", true}, Probe{"not an address", false},
          Probe{"", false}}) {
        EXPECT_EQ(list.Contains(p.address), p.in) << p.address;
    }
    EXPECT_TRUE(ProxySourceList::Parse("", nullptr).empty());
    EXPECT_TRUE(ProxySourceList::Parse("0.0.0.0/0", nullptr).Contains("203.0.113.9"));
    // A /0 IPv4 block covers every IPv4 address but no IPv6 one.
    EXPECT_FALSE(ProxySourceList::Parse("0.0.0.0/0", nullptr).Contains("2001:db8::1"));
}

TEST(AttackGuard, MoreThanTheLimitInOneSecondIsRefusedForFiveSeconds) {
    AttackGuard guard;
    EXPECT_FALSE(guard.Refuse("10.0.0.1", 100));  // off while the limit is 0
    guard.SetLimit(3);
    // Three connections at 5000 to 5002 stay within the limit of 3. The fourth at 5010 is refused
    // and starts the ban. The one at 9000 is refused as banned, giving two refusals from a single
    // detection.
    std::uint32_t t = 5000;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(guard.Refuse("10.0.0.1", t + i));
    EXPECT_TRUE(guard.Refuse("10.0.0.1", t + 10));    // the 4th within the second
    EXPECT_FALSE(guard.Refuse("10.0.0.2", t + 10));   // another address is not affected
    EXPECT_TRUE(guard.Refuse("10.0.0.1", t + 4000));  // still banned
    // The ban counts from the refusal at t + 10, so it has lifted by this time.
    EXPECT_FALSE(guard.Refuse("10.0.0.1", t + 10 + AttackGuard::kBanMs));
    EXPECT_EQ(guard.FoundCount(), 1u);
    // Spaced 400 ms apart, any one-second window holds at most three connections (for example
    // 20000, 20400 and 20800). That equals the limit and never exceeds it.
    EXPECT_EQ(guard.RefusedCount(), 2u);
    // Connections spread over more than a second are not an attack.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(guard.Refuse("10.0.0.3", 20000 + i * 400));
}

}  // namespace
