// Escaped and bounded log texts of client and peer bytes.
#include "diag/client_text.h"

#include <cstdio>

#include "diag/log.h"

namespace diag {
namespace {

void AppendCutNote(std::string& out, std::size_t fullLength) {
    char note[40];
    // Forty bytes hold "...(", the digits of any 64-bit size and " bytes)".
    std::snprintf(note, sizeof note, "...(%zu bytes)", fullLength);
    out += note;
}

}  // namespace

std::string ClientText(std::span<const std::uint8_t> bytes, std::size_t bound) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // With a bound of 0 no bytes are shown, only the note when the input is non-empty.
    const std::size_t shown = bytes.size() < bound ? bytes.size() : bound;
    std::string out;
    out.reserve(shown + 24);
    for (std::size_t i = 0; i < shown; ++i) {
        const std::uint8_t b = bytes[i];
        // Example: 'a', a line feed and a backslash become a\x0A\x5C.
        if (b >= 0x20 && b <= 0x7E && b != '\\') {
            out.push_back(static_cast<char>(b));
        } else {
            out += "\\x";
            out.push_back(kDigits[b >> 4]);
            out.push_back(kDigits[b & 0x0F]);
        }
    }
    if (shown < bytes.size()) AppendCutNote(out, bytes.size());
    return out;
}

std::string ClientText(std::string_view text, std::size_t bound) {
    // The characters are read as unsigned bytes, so bytes above 0x7F get two hex digits each.
    return ClientText(std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                      bound);
}

std::string ClientHex(std::span<const std::uint8_t> bytes, std::size_t bound) {
    std::string out;
    // Input at or under the bound gets no note.
    if (bytes.size() <= bound) {
        AppendHexDump(out, bytes);
        return out;
    }
    AppendHexDump(out, bytes.first(bound));
    AppendCutNote(out, bytes.size());
    return out;
}

}  // namespace diag
