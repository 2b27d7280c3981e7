// The server packet head, the record reading and writing toolkit, and MMORPGPacket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "packet/mmorpg_packet.h"
#include "packet/pack_head.h"
#include "packet/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::LogCapture;

// The head is nine packed little-endian bytes. SessionID 0x11223344 is written as 44 33 22 11 and
// kNoPoolIndex as FF FF. Pack type, destination and source server type take one byte each; here
// stGameServer is written as 5 and stVevIdor as 7. Reading the image back gives an equal head.
TEST(PackHead, WireImageIsPackedLittleEndian) {
    tagPackHead head;
    head.SessionID = 0x11223344;
    head.PoolIndex = kNoPoolIndex;
    head.PackType = 37;
    head.DestServerType = stGameServer;
    head.SrcServerType = stVevIdor;
    const auto image = head.Bytes();
    EXPECT_EQ(Bytes(image.begin(), image.end()),
              (Bytes{0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 37, 5, 7}));
    tagPackHead back;
    EXPECT_EQ(back.ReadData(image, 9), 9u);
    EXPECT_EQ(back, head);
    // An expected length of 0 skips the length check, so the read still reports the nine bytes it
    // consumed.
    EXPECT_EQ(back.ReadData(image, 0), 9u);
    EXPECT_EQ(tagPackHead::Length(), 9u);
}

// The expected length (12) differs from the head length. The head is still filled from the first
// nine bytes and ReadData returns 9. The warning lists every given byte in upper-case hex, the
// three extra ones included.
TEST(PackHead, LengthMismatchIsLoggedWithTheGivenBytes) {
    LogCapture log;
    Bytes given = {1, 0, 0, 0, 2, 0, 3, 4, 5, 0xAA, 0xBB, 0xCC};
    tagPackHead head;
    EXPECT_EQ(head.ReadData(given, 12), 9u);
    EXPECT_EQ(head.SessionID, 1u);
    EXPECT_EQ(head.SrcServerType, 5);
    EXPECT_TRUE(
        log.Has(kLevelWarn, "Error in tagPackHead : 01 00 00 00 02 00 03 04 05 AA BB CC  "));
}

// With only seven bytes, the fields that fit are filled (SessionID, pool index, PackType 3) and
// the rest are zeroed, so the earlier PackType 99 is lost and DestServerType reads 0. The result
// is 0, not 9, and the bytes are logged even though no expected length was given.
TEST(PackHead, ShortInputIsAMismatchNotARead) {
    LogCapture log;
    Bytes given = {1, 0, 0, 0, 2, 0, 3};
    tagPackHead head;
    head.PackType = 99;
    EXPECT_EQ(head.ReadData(given, 0), 0u);
    EXPECT_EQ(head.SessionID, 1u);
    EXPECT_EQ(head.PackType, 3);
    EXPECT_EQ(head.DestServerType, 0);
    EXPECT_TRUE(log.Has(kLevelWarn, "Error in tagPackHead : 01 00 00 00 02 00 03  "));
    // An empty span gives 0 as well.
    EXPECT_EQ(head.ReadData({}, 0), 0u);
}

// A record with texts, as later records use the toolkit.
struct tagSample {
    std::uint16_t Cmd = 0;
    std::string Name;  // u8 length
    std::int32_t Value = 0;
    std::string Note;  // u16 length

    // Cmd takes 2 bytes, Name its one-byte length prefix plus its text, Value 4 bytes, and Note a
    // two-byte prefix plus its text. For "abc" and "xy" that is 2 + 4 + 4 + 4 = 14.
    std::size_t Length() const {
        return 2 + wire::TextSize<std::uint8_t>(Name) + 4 + wire::TextSize<std::uint16_t>(Note);
    }
    // The buffer is sized by Length first, so the Writer, which stops at the end of its span, has
    // exactly enough room. The field order here must match ReadData.
    Bytes Write() const {
        Bytes out(Length(), 0);
        wire::Writer w(out);
        w.u16(Cmd);
        w.text<std::uint8_t>(Name);
        w.i32(Value);
        w.text<std::uint16_t>(Note);
        return out;
    }
    // Every field is reset first, so a partial read leaves defaults rather than values from an
    // earlier read.
    std::size_t ReadData(std::span<const std::uint8_t> bytes, std::size_t expected) {
        *this = tagSample{};
        wire::Reader r(bytes);
        Cmd = r.u16();
        // A text that fails without an overrun was refused against the expected length, so the
        // read returns 0 at once with nothing logged. After an overrun, reading goes on and
        // FinishRead reports it.
        if (!r.text<std::uint8_t>(Name, expected) && !r.overrun()) return 0;
        Value = r.i32();
        if (!r.text<std::uint16_t>(Note, expected) && !r.overrun()) return 0;
        // FinishRead compares the bytes consumed with the expected length and logs the record name
        // on a mismatch or overrun; in each such case below the result is 0.
        return wire::FinishRead("tagSample", r, expected, 0);
    }
};

TEST(RecordToolkit, TextRecordRoundTripAndChecks) {
    tagSample sample;
    sample.Cmd = 0x0102;
    sample.Name = "abc";
    sample.Value = -2;
    sample.Note = "xy";
    const Bytes image = sample.Write();
    // Cmd 0x0102 is written as 02 01 and the length 3 precedes "abc". -2 becomes FE FF FF FF, and
    // the two-byte length 02 00 precedes "xy".
    EXPECT_EQ(image, (Bytes{0x02, 0x01, 3, 'a', 'b', 'c', 0xFE, 0xFF, 0xFF, 0xFF, 2, 0, 'x', 'y'}));

    struct Case {
        std::size_t given;     // bytes handed to the reader
        std::size_t expected;  // expected length argument
        std::size_t result;
        bool logged;
    };
    const Case cases[] = {
        {14, 14, 14, false},  // exact
        {14, 0, 14, false},   // not checked
        {14, 15, 0, true},    // longer than consumed: logged, 0 for text records
        {14, 5, 0, false},    // the first text does not fit the expected length: 0 at once
        {13, 0, 0, true},     // the last text runs past the input: logged
        {1, 0, 0, true},      // not even the command: logged
    };
    for (const Case& c : cases) {
        // Each case gets a fresh capture, so one case's warning cannot satisfy the next.
        LogCapture log;
        tagSample back;
        EXPECT_EQ(back.ReadData(std::span(image).first(c.given), c.expected), c.result)
            << c.given << "/" << c.expected;
        EXPECT_EQ(log.Has(kLevelWarn, "Error in tagSample : "), c.logged)
            << c.given << "/" << c.expected;
        // Fields are checked only on success, because a failed read leaves them partly filled.
        if (c.result != 0) {
            EXPECT_EQ(back.Name, "abc");
            EXPECT_EQ(back.Value, -2);
            EXPECT_EQ(back.Note, "xy");
        }
    }
}

// The u32 fills 4 of the 5 bytes. The u16 needs 2 bytes with only 1 left, so it is refused whole:
// the position stays at 4, the last byte stays 0 and the overrun flag is set.
TEST(RecordToolkit, WriterNeverPassesItsSpan) {
    Bytes out(5, 0);
    wire::Writer w(out);
    w.u32(0xAABBCCDD);
    w.u16(0x1122);
    EXPECT_TRUE(w.overrun());
    EXPECT_EQ(w.position(), 4u);
    EXPECT_EQ(out, (Bytes{0xDD, 0xCC, 0xBB, 0xAA, 0}));
}

// ReadData copies Len bytes as the body and returns Len. A negative Len is logged as an error,
// returned unchanged, and leaves the previous 3-byte body in place. Len 0 empties the body.
TEST(MMORPGPacket, ReadDataLengths) {
    LogCapture log;
    MMORPG::MMORPGPacket p;
    const Bytes body = {1, 2, 3};
    EXPECT_EQ(p.ReadData(body.data(), 3), 3);
    EXPECT_EQ(Bytes(p.Body().begin(), p.Body().end()), body);
    EXPECT_EQ(p.ReadData(body.data(), -4), -4);
    EXPECT_EQ(p.BodyLength(), 3u);
    EXPECT_TRUE(log.Has(kLevelError, "MMORPGPacket::ReadData(char *lpData, int Len), Len = -4"));
    EXPECT_EQ(p.ReadData(body.data(), 0), 0);
    EXPECT_EQ(p.BodyLength(), 0u);
}

// The frame is FF CC, then a four-byte little-endian length of 11 (9-byte head plus 2-byte body),
// then the head, then the body. In body-only mode the head is left out and the length drops to 2.
// A null body of length 0 leaves a bare six-byte frame.
TEST(MMORPGPacket, SendDataFramesHeadAndBody) {
    MMORPG::MMORPGPacket p;
    p.SetSessionID(0x01020304);
    p.SetPoolIndex(0x0506);
    p.SetPackType(7);
    p.SetDestServerType(stGameServer);
    p.SetSrcServerType(stVevIdor);
    p.ReadData(Bytes{0xAA, 0xBB});
    EXPECT_EQ(p.GetSendData(),
              (Bytes{0xFF, 0xCC, 11, 0, 0, 0, 4, 3, 2, 1, 6, 5, 7, 5, 7, 0xAA, 0xBB}));
    p.SetBodyOnly(true);
    EXPECT_EQ(p.GetSendData(), (Bytes{0xFF, 0xCC, 2, 0, 0, 0, 0xAA, 0xBB}));
    p.ReadData(nullptr, 0);
    EXPECT_EQ(p.GetSendData(), (Bytes{0xFF, 0xCC, 0, 0, 0, 0}));
}

// With the checksum on, four checksum bytes follow the body and count in the length: 3 + 4 = 7.
// Bytes pending in the dispatcher do not reach the output.
TEST(MMORPGPacket, SendDataWithChecksumAndPendingBytes) {
    MMORPG::MMORPGPacket p;
    p.Dispatcher().SetUseCrc(true);
    p.Dispatcher().DispatchData(Bytes{0xFF, 0xCC, 9});  // pending bytes are dropped first
    p.SetBodyOnly(true);
    p.ReadData(Bytes{1, 4, 0x6C});
    EXPECT_EQ(p.GetSendData(), (Bytes{0xFF, 0xCC, 7, 0, 0, 0, 1, 4, 0x6C, 0x53, 0xF6, 0x42, 0x66}));
}

// The default frame head is six bytes: two marker bytes and a four-byte length. SetLongLength(0)
// switches to a two-byte length, giving FF CC 02 00 before the body.
TEST(MMORPGPacket, FrameHeadLengthFollowsThePacketsOwnFraming) {
    MMORPG::MMORPGPacket p;
    EXPECT_EQ(p.FrameHeadLength(), 6);
    p.Dispatcher().SetLongLength(0);
    EXPECT_EQ(p.FrameHeadLength(), 4);
    p.SetBodyOnly(true);
    p.ReadData(Bytes{1, 2});
    EXPECT_EQ(p.GetSendData(), (Bytes{0xFF, 0xCC, 2, 0, 1, 2}));
}

// An out-of-range server type is logged together with the pack type, but the 15-byte frame (6 + 9,
// no body) is still built. Destination 0 and 14 are logged while 13 is not; source 0 and 200 are
// logged.
TEST(MMORPGPacket, OutOfRangeServerTypesAreLoggedButFramed) {
    struct Case {
        std::uint8_t dest, src;
        bool destLogged, srcLogged;
    };
    const Case cases[] = {
        {0, 7, true, false}, {13, 7, false, false}, {14, 7, true, false},
        {5, 0, false, true}, {5, 200, false, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        MMORPG::MMORPGPacket p;
        p.SetPackType(63);
        p.SetDestServerType(c.dest);
        p.SetSrcServerType(c.src);
        EXPECT_EQ(p.GetSendData().size(), 15u);
        EXPECT_EQ(log.Has(kLevelWarn,
                          "MMORPGPacket::GetSendData  m_PackHead.DestServerType <= stMin || "
                          "m_PackHead.DestServerType >= stMax  , packType=63"),
                  c.destLogged)
            << int(c.dest);
        EXPECT_EQ(log.Has(kLevelWarn, "m_PackHead.SrcServerType <= stMin"), c.srcLogged)
            << int(c.src);
    }
}

// CopyFrom copies the head, body, last-pack and body-only flags and the target index.
TEST(MMORPGPacket, CopyFromAndReset) {
    MMORPG::MMORPGPacket a;
    a.SetSessionID(9);
    a.SetPackType(4);
    a.ReadData(Bytes{5, 6});
    a.SetLastPack(true);
    a.SetBodyOnly(true);
    a.SetTargetIndex(33);
    a.SetInUse(true);

    MMORPG::MMORPGPacket b;
    b.CopyFrom(&a);
    EXPECT_EQ(b.m_PackHead, a.m_PackHead);
    EXPECT_EQ(Bytes(b.Body().begin(), b.Body().end()), (Bytes{5, 6}));
    EXPECT_TRUE(b.IsLastPack());
    EXPECT_TRUE(b.IsBodyOnly());
    EXPECT_EQ(b.GetTargetIndex(), 33);
    EXPECT_FALSE(b.IsInUse());  // the in-use flag is not copied

    // No source: body and flags cleared, head and in-use flag kept.
    a.CopyFrom(nullptr);
    EXPECT_EQ(a.GetSessionID(), 9u);
    EXPECT_EQ(a.BodyLength(), 0u);
    EXPECT_FALSE(a.IsLastPack());
    EXPECT_FALSE(a.IsBodyOnly());
    EXPECT_EQ(a.GetTargetIndex(), 0);
    EXPECT_TRUE(a.IsInUse());

    // ResetPacket clears the body and the last-pack flag but keeps the head, so PackType stays 4.
    b.ResetPacket();
    EXPECT_EQ(b.GetPackType(), 4);
    EXPECT_EQ(b.BodyLength(), 0u);
    EXPECT_FALSE(b.IsLastPack());
    // A heap packet may be freed, while the stack variant answers false; that is how the pool
    // refuses stack packets.
    EXPECT_TRUE(a.CanFree());
    MMORPG::MMORPGPacket_Stack s;
    EXPECT_FALSE(s.CanFree());
}

}  // namespace
