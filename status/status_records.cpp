// Reading and writing the status link's records, and the information key.
#include "status/status_records.h"

#include <algorithm>
#include <cstring>

#include "diag/log.h"
#include "packet/wire.h"

namespace status {

// The four parts share one 32-bit word: item in bits 0-8, index in 9-20, line id in 21-26 and
// server type in 27-31. Each part is masked before its shift, so a part too large for its width
// loses its high bits instead of spilling into its neighbour: item 512 becomes 0. Example: item 5,
// index 2, line id 1, server type 3 give 5 + 1024 + 2097152 + 402653184 = 404751365.
std::uint32_t MakeInfoKey(std::uint32_t item, std::uint32_t index, std::uint32_t lineId,
                          std::uint32_t serverType) {
    return (item & 0x1FFu) | ((index & 0xFFFu) << 9) | ((lineId & 0x3Fu) << 21) |
           ((serverType & 0x1Fu) << 27);
}

// The inverse of MakeInfoKey; a round trip gives back the same parts only when each one fitted its
// width.
InfoKeyParts SplitInfoKey(std::uint32_t key) {
    return {key & 0x1FFu, (key >> 9) & 0xFFFu, (key >> 21) & 0x3Fu, (key >> 27) & 0x1Fu};
}

// A caller that ignores the result gets Cmd and SubCmd of 0, which matches none of the command
// pairs the handler checks.
bool tagSSCmdHead::ReadData(std::span<const std::uint8_t> body) {
    if (body.size() < 2) {
        Cmd = SubCmd = 0;
        return false;
    }
    Cmd = body[0];
    SubCmd = body[1];
    return true;
}

// The 7 fixed bytes are command, sub-command, the u16 code, a u16 zero and the u8 name length. The
// name is cut to 255 bytes so that its length fits that byte, and the buffer is sized to exactly 7
// + n.
Bytes tagSVSTServerLogin::Write() const {
    std::size_t n = std::min<std::size_t>(Name.size(), 255);
    Bytes out(7 + n);
    wire::Writer w(out);
    w.u8(kCmdLogin);
    w.u8(kSubLogin);
    w.u16(kLoginCode);
    w.u16(0);
    w.u8(static_cast<std::uint8_t>(n));
    w.raw(Name.data(), n);
    return out;
}

Bytes tagSVSTKeepAlive::Write() const {
    return {kCmdKeepAlive, kSubKeepAlive, kKeepAliveCode};
}

// Write sizes its buffer from this, so the two must agree. The head byte pair, a zero byte and two
// u16 counts make 7; each figure adds a u32 key and a u64 value (12); each text adds a u32 key, a
// u16 length and its bytes cut to 65535. Example: two figures and one 10-byte text give 7 + 24 +
// 16 = 47.
std::size_t tagSVCBaseInfoReply::Length() const {
    std::size_t n = 7 + 12 * Figures.size();
    for (const tagSrvBaseInfoStr& t : Texts) n += 6 + std::min<std::size_t>(t.Text.size(), 65535);
    return n;
}

Bytes tagSVCBaseInfoReply::Write() const {
    Bytes out(Length());
    wire::Writer w(out);
    w.u8(kCmdBaseInfoReply);
    w.u8(kSubBaseInfoReply);
    w.u8(0);
    w.u16(static_cast<std::uint16_t>(Figures.size()));
    for (const tagSrvBaseInfoDw& f : Figures) {
        w.u32(f.Key);
        w.u64(f.Value);
    }
    w.u16(static_cast<std::uint16_t>(Texts.size()));
    for (const tagSrvBaseInfoStr& t : Texts) {
        w.u32(t.Key);
        std::size_t n = std::min<std::size_t>(t.Text.size(), 65535);
        w.u16(static_cast<std::uint16_t>(n));
        w.raw(t.Text.data(), n);
    }
    return out;
}

// Both lists are cleared first, but a false result can still leave the entries read before the
// failure. Each loop stops early once the reader has overrun, and the reply is accepted only when
// nothing overran and no byte is left over.
bool tagSVCBaseInfoReply::ReadData(std::span<const std::uint8_t> body) {
    Figures.clear();
    Texts.clear();
    wire::Reader r(body);
    // The sub-command is read only when the command matched; the third byte is skipped without a
    // check.
    if (r.u8() != kCmdBaseInfoReply || r.u8() != kSubBaseInfoReply) return false;
    r.u8();
    std::uint16_t d = r.u16();
    for (std::uint16_t i = 0; i < d && !r.overrun(); ++i) {
        tagSrvBaseInfoDw f;
        f.Key = r.u32();
        f.Value = r.u64();
        Figures.push_back(f);
    }
    std::uint16_t s = r.u16();
    for (std::uint16_t i = 0; i < s && !r.overrun(); ++i) {
        tagSrvBaseInfoStr t;
        t.Key = r.u32();
        r.text<std::uint16_t>(t.Text, 0);
        Texts.push_back(std::move(t));
    }
    return !r.overrun() && r.remaining() == 0;
}

std::string tagCSVCommonCmd::NameText() const {
    return std::string(Name.data(), strnlen(Name.data(), Name.size()));
}

// Layout: command and sub-command (both skipped), option, the 32-byte name, a u8 length p and p
// parameter bytes, 36 + p in all, which is what a success returns. With expected set, a length
// that would run past it fails before any parameter is taken: expected 40 and p 5 give 36 + 5 = 41
// > 40.
std::size_t tagCSVCommonCmd::ReadData(std::span<const std::uint8_t> body, std::size_t expected) {
    Option = 0;
    Name.fill(0);
    Param.clear();
    // A body without the whole fixed part is no common command at all.
    if (body.size() < kFixedSize) return 0;
    wire::Reader r(body);
    r.u8();
    r.u8();
    Option = r.u8();
    r.fixed(Name.data(), Name.size());
    std::size_t p = r.u8();
    if (expected != 0 && r.position() + p > expected) {
        // The last name byte is zeroed on every return after the name was read, so at most 31
        // characters count as the name.
        Name[kNameSize - 1] = 0;
        return 0;
    }
    auto param = r.take(p);
    Param.assign(param.begin(), param.end());
    Name[kNameSize - 1] = 0;
    if (r.overrun()) return 0;
    // After the earlier check the position can only be short of expected here, which means bytes
    // follow the parameter.
    if (expected != 0 && r.position() != expected) {
        wire::LogRecordMismatch("tagCSVCommonCmd", body);
        return 0;
    }
    return r.position();
}

// The name goes into a zero-filled 32-byte field; a name of 32 bytes or more fills it with no
// zero, and the reader then keeps 31 of them. The parameter is cut to 255 bytes so its length fits
// the u8.
Bytes tagCSVCommonCmd::Build(std::string_view name, std::span<const std::uint8_t> param,
                             std::uint8_t option) {
    std::size_t p = std::min<std::size_t>(param.size(), 255);
    Bytes out(kFixedSize + p);
    wire::Writer w(out);
    w.u8(kCmdCommon);
    w.u8(kSubCommon);
    w.u8(option);
    char fixedName[kNameSize] = {};
    std::memcpy(fixedName, name.data(), std::min(name.size(), kNameSize));
    w.raw(fixedName, kNameSize);
    w.u8(static_cast<std::uint8_t>(p));
    w.raw(param.first(p));
    return out;
}

// Layout: command, sub-command, a zero byte, the 32-byte name, u32 data length and data, u8
// parameter length and parameter, matching Length's 40 fixed bytes. Only 31 name bytes are copied,
// so the field always ends with a zero.
Bytes tagCSVCommonCmdReply::Write() const {
    Bytes out(Length());
    wire::Writer w(out);
    w.u8(kCmdCommonReply);
    w.u8(kSubCommonReply);
    w.u8(0);
    char name[tagCSVCommonCmd::kNameSize] = {};
    std::memcpy(name, Name.data(), tagCSVCommonCmd::kNameSize - 1);
    w.raw(name, sizeof name);
    w.u32(static_cast<std::uint32_t>(Data.size()));
    w.raw(Data);
    w.u8(static_cast<std::uint8_t>(Param.size()));
    w.raw(Param);
    return out;
}

// Reads what tagCSVCommonCmdReply::Write produces; the name stops at its first zero byte, and the
// result is true only when nothing overran and every byte was consumed.
bool CommonReplyView::ReadData(std::span<const std::uint8_t> body) {
    wire::Reader r(body);
    if (r.u8() != kCmdCommonReply || r.u8() != kSubCommonReply) return false;
    r.u8();
    char name[tagCSVCommonCmd::kNameSize];
    r.fixed(name, sizeof name);
    Name.assign(name, strnlen(name, sizeof name));
    std::uint32_t n = r.u32();
    auto data = r.take(n);
    Data.assign(data.begin(), data.end());
    std::uint8_t p = r.u8();
    auto param = r.take(p);
    Param.assign(param.begin(), param.end());
    return !r.overrun() && r.remaining() == 0;
}

}  // namespace status
