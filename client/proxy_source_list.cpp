// ProxySourceList: parsing of the trusted PROXY sources and the look-up of an address in them.
#include "client/proxy_source_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

// Line ends count as blanks too, so entries split across lines still parse.
std::string TrimBlanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

constexpr int kMappedBits = 96;  // IPv4 addresses sit behind ::ffff: in the IPv6 form

}  // namespace

bool ProxySourceList::ToMapped(const std::string& text, std::array<std::uint8_t, 16>& out,
                               bool& v4) {
    out.fill(0);
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        std::memcpy(out.data() + 12, &a4, 4);
        v4 = true;
        return true;
    }
    v4 = false;
    return inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

ProxySourceList ProxySourceList::Parse(const std::string& text, std::vector<std::string>* errors) {
    ProxySourceList list;
    std::stringstream in(text);
    std::string entry;
    // Entries are separated by commas; empty ones, as in "a,,b" or after a trailing comma, are
    // skipped without an error.
    while (std::getline(in, entry, ',')) {
        entry = TrimBlanks(entry);
        if (entry.empty()) continue;
        const std::size_t slash = entry.find('/');
        Block block{};
        bool v4 = false;
        bool ok = ToMapped(entry.substr(0, slash), block.address, v4);
        // Without a slash the entry is a single host: 128 bits, which for IPv4 is 96 + 32.
        block.prefix = 128;
        if (ok && slash != std::string::npos) {
            const std::string bits = entry.substr(slash + 1);
            const int most = v4 ? 32 : 128;
            ok = !bits.empty() && bits.size() <= 3 &&
                 bits.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(bits) <= most;
            if (ok) block.prefix = std::stoi(bits) + (v4 ? kMappedBits : 0);
        }
        // A bad entry is reported by its trimmed text and left out; the rest of the list still
        // applies.
        if (!ok) {
            if (errors != nullptr) errors->push_back(entry);
            continue;
        }
        // Host bits below the prefix are cleared, so "10.1.2.3/16" means 10.1.0.0/16.
        for (int bit = block.prefix; bit < 128; ++bit) {
            // Bit b lies in byte b / 8 under mask 0x80 >> (b % 8); prefix 112 clears bytes 14 and
            // 15 whole.
            block.address[static_cast<std::size_t>(bit / 8)] &=
                static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
        }
        list.m_Blocks.push_back(block);
    }
    return list;
}

bool ProxySourceList::Contains(const std::string& address) const {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
    // Text that is neither IPv4 nor IPv6 matches no block.
    if (!ToMapped(address, bytes, v4)) return false;
    for (const Block& block : m_Blocks) {
        const int whole = block.prefix / 8;
        if (std::memcmp(bytes.data(), block.address.data(), static_cast<std::size_t>(whole)) != 0) {
            continue;
        }
        const int rest = block.prefix % 8;
        if (rest == 0) return true;
        // rest 4 gives 0xFF00 >> 4 = 0x0FF0, whose low byte 0xF0 keeps the top four bits; the
        // stored byte already has its host bits cleared, so it is compared as it stands.
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
        if ((bytes[static_cast<std::size_t>(whole)] & mask) ==
            block.address[static_cast<std::size_t>(whole)]) {
            return true;
        }
    }
    return false;
}

std::string ProxySourceList::Text() const {
    std::string out;
    for (const Block& block : m_Blocks) {
        char text[INET6_ADDRSTRLEN] = {};
        // Any block inside ::ffff:0:0/96 with a prefix of at least 96 is written in dotted form
        // with 96 taken off, whichever form its entry used.
        const bool v4 = block.prefix >= kMappedBits && block.address[10] == 0xFF &&
                        block.address[11] == 0xFF &&
                        std::all_of(block.address.begin(), block.address.begin() + 10,
                                    [](std::uint8_t b) { return b == 0; });
        if (v4) {
            inet_ntop(AF_INET, block.address.data() + 12, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, block.address.data(), text, sizeof text);
        }
        // Blocks are joined by commas with no blanks, in list order, in the form Parse reads; host
        // bits show cleared.
        if (!out.empty()) out += ',';
        out += text;
        out += '/';
        out += std::to_string(v4 ? block.prefix - kMappedBits : block.prefix);
    }
    return out;
}
