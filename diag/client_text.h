// Texts of bytes that come from a client or a peer, made safe for one log line: printable
// ASCII stays, every other byte (line breaks too) becomes \xNN, and the text is cut to a
// bound with the full length noted, so that no client can start or stretch a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace diag {

// Client bytes shown in one log line at most.
inline constexpr std::size_t kClientTextBound = 256;

// Bytes 0x20..0x7E as they are, except "\" (written \x5C so that an escape in the text can
// never be mistaken for one the log made); every other byte as \xNN (upper-case digits).
// When more than `bound` bytes are given, only the first `bound` are shown, followed by
// "...(N bytes)" with N the full length.
std::string ClientText(std::span<const std::uint8_t> bytes, std::size_t bound = kClientTextBound);
std::string ClientText(std::string_view text, std::size_t bound = kClientTextBound);

// The hex dump text ("FF CC 0A ") of at most `bound` bytes, followed by "...(N bytes)" with
// the full length when the bytes were cut.
std::string ClientHex(std::span<const std::uint8_t> bytes, std::size_t bound = kClientTextBound);

}  // namespace diag
