// The records of the status link (command head, log-in, keep-alive, base information, common
// commands) and the 32-bit information key. Packed little-endian, texts preceded by their length.
//
//   information key:  bits 0-8 item | 9-20 index | 21-26 line id | 27-31 server type
//
//   tagSVCBaseInfoReply:  5 1 0 | u16 d | d x (u32 key, u64 value) | u16 s | s x (u32 key, u16 n, n
//   bytes) tagCSVCommonCmd:      3 4 | u8 option | name[32] | u8 p | p bytes tagCSVCommonCmdReply:
//   1 5 0 | name[32] | u32 n | n bytes | u8 p | p bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace status {

using Bytes = std::vector<std::uint8_t>;

// Commands and sub-commands of the status link.
inline constexpr std::uint8_t kCmdLogin = 1, kSubLogin = 1;
inline constexpr std::uint8_t kCmdKeepAlive = 1, kSubKeepAlive = 4;
inline constexpr std::uint8_t kCmdBaseInfo = 6, kSubBaseInfo = 1;
inline constexpr std::uint8_t kCmdBaseInfoReply = 5, kSubBaseInfoReply = 1;
inline constexpr std::uint8_t kCmdCommon = 3, kSubCommon = 4;
inline constexpr std::uint8_t kCmdCommonReply = 1, kSubCommonReply = 5;

inline constexpr std::uint16_t kLoginCode = 40693;
inline constexpr std::uint8_t kKeepAliveCode = 179;

// The key of one figure or text: each part masked to its width.
std::uint32_t MakeInfoKey(std::uint32_t item, std::uint32_t index, std::uint32_t lineId,
                          std::uint32_t serverType);

struct InfoKeyParts {
    std::uint32_t item, index, lineId, serverType;
};
InfoKeyParts SplitInfoKey(std::uint32_t key);

struct tagSSCmdHead {
    std::uint8_t Cmd = 0;
    std::uint8_t SubCmd = 0;
    // Reads the first two body bytes; false (both 0) for a shorter body.
    bool ReadData(std::span<const std::uint8_t> body);
};

// The gate's log-in: 7 + name length bytes.
struct tagSVSTServerLogin {
    std::string Name;
    Bytes Write() const;
};

// The keep-alive: 3 bytes.
struct tagSVSTKeepAlive {
    Bytes Write() const;
};

struct tagSrvBaseInfoDw {
    std::uint32_t Key = 0;
    std::uint64_t Value = 0;
};

struct tagSrvBaseInfoStr {
    std::uint32_t Key = 0;
    std::string Text;  // at most 65535 bytes are written
};

struct tagSVCBaseInfoReply {
    std::vector<tagSrvBaseInfoDw> Figures;
    std::vector<tagSrvBaseInfoStr> Texts;

    void AddSigned(std::uint32_t key, std::int32_t value) {
        Figures.push_back({key, static_cast<std::uint64_t>(static_cast<std::int64_t>(value))});
    }
    void AddUnsigned(std::uint32_t key, std::uint64_t value) { Figures.push_back({key, value}); }
    void AddText(std::uint32_t key, std::string text) { Texts.push_back({key, std::move(text)}); }

    // 7 + 12 d + sum (6 + n).
    std::size_t Length() const;
    Bytes Write() const;
    // Reads a reply; false when it is malformed or the length does not match.
    bool ReadData(std::span<const std::uint8_t> body);
};

// A common command from the status server.
struct tagCSVCommonCmd {
    static constexpr std::size_t kNameSize = 32;
    static constexpr std::size_t kFixedSize = 36;

    std::uint8_t Option = 0;
    std::array<char, kNameSize> Name{};
    Bytes Param;

    // The name up to its first zero byte (at most 31 characters count).
    std::string NameText() const;
    // Reads the record from the body; `expected` is the body length (0: unchecked). Answers the
    // bytes read, or 0: a body shorter than the fixed part (name left empty), a parameter
    // running past the expected length (silent), or extra bytes (logged with their hex dump).
    std::size_t ReadData(std::span<const std::uint8_t> body, std::size_t expected);
    // For the status server's side (statussim, tests).
    static Bytes Build(std::string_view name, std::span<const std::uint8_t> param,
                       std::uint8_t option = 0);
};

// The reply to a common command: 40 + data length + parameter length bytes.
struct tagCSVCommonCmdReply {
    std::array<char, tagCSVCommonCmd::kNameSize> Name{};
    std::span<const std::uint8_t> Data;
    std::span<const std::uint8_t> Param;

    std::size_t Length() const { return 40 + Data.size() + Param.size(); }
    Bytes Write() const;
};

// A reply as the status server reads it (statussim, tests).
struct CommonReplyView {
    std::string Name;
    Bytes Data;
    Bytes Param;
    bool ReadData(std::span<const std::uint8_t> body);
};

}  // namespace status
