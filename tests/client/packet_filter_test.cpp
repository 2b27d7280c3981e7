// The packet-type filter: file format, decisions, apply of its settings, short packets and
// reloads under a reading thread.
#include "client/packet_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_settings.h"
#include "temp_dir.h"
#include "tests/packet/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hex without a prefix, e.g. 20 gives "14", which is the form the filter file reads; the
// values passed here are at most 0xff.
std::string Hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Takes the packet by value so a test can pass a braced byte list such as {1, 2} in place.
bool Allows(const CPacketFilter& filter, Bytes packet) {
    return filter.allows(packet);
}

// Before every case the filter is on with a table that lets only (9, 9) through, so that a load
// that must leave the filter untouched can be told from one that replaced the table.
struct LoadCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool loads;                          // load's answer
    // What isEnabled() answers after the case's load.
    bool enabledAfter;
    bool tableKept;                                   // (9, 9) still passes, as before the load
    std::vector<std::tuple<int, int, bool>> rejects;  // (command, sub-command, rejected)
};

// Each LoadCase runs as its own test, named after its name field by the lambda that closes the
// instantiation below.
class PacketFilterLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PacketFilterLoad, StoresTheFileAsTheCaseSays) {
    const LoadCase& c = GetParam();
    TempDir dir;
    CPacketFilter filter;
    // The base table is a header plus the single pair (9, 9) with decision 0, so (9, 9) passes and
    // every other pair is rejected.
    ASSERT_TRUE(filter.load(dir.write("base.txt", "header\n9\t9\t0\n")));
    ASSERT_TRUE(filter.isEnabled());

    // The missing-file case names a path in the temporary folder that is never written.
    std::string path = c.content ? dir.write("case.txt", *c.content) : dir.file("none.txt");
    EXPECT_EQ(filter.load(path), c.loads);
    EXPECT_EQ(filter.isEnabled(), c.enabledAfter);
    // tableKept is true only when the earlier table survived: after OneAllowedPair the table is
    // replaced, (9, 9) is rejected, and tableKept is false.
    EXPECT_EQ(!filter.rejects(9, 9), c.tableKept);
    // The casts are needed because rejects takes bytes; 0x23 in a case is the "23" of the file,
    // since fields read as hexadecimal.
    for (auto [command, sub, rejected] : c.rejects) {
        EXPECT_EQ(
            filter.rejects(static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(sub)),
            rejected)
            << "command " << command << " sub-command " << sub;
    }
}

// Fields read as hexadecimal with or without 0x, so "a" is 10 and "FF" is 255; a field that is not
// a number, such as "zz" or "pass", reads as 0. The first line is always a header, even when it
// holds numbers. A line with two fields, a value past a byte, a negative value, a blank line or a
// comment line makes load return false and leaves the filter off, yet pairs read from good lines
// still stand. A file with no data line, or no file at all, leaves the earlier table and switch
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Files, PacketFilterLoad,
    ::testing::Values(
        LoadCase{"OneAllowedPair",
                 "cmd\tsub\tdrop\n1\t23\t0\n",
                 true,
                 true,
                 false,
                 {{1, 0x23, false}, {1, 0x24, true}, {0x23, 1, true}, {0, 0, true}}},
        LoadCase{"NonZeroDecisionDrops", "h\n1\t23\t5\n", true, true, false, {{1, 0x23, true}}},
        LoadCase{"DecisionMultipleOf256StillDrops",
                 "h\n1\t23\t256\n",
                 true,
                 true,
                 false,
                 {{1, 0x23, true}}},
        LoadCase{"HexWithAndWithoutPrefix",
                 "h\n0x0A\t0X1f\t0\na\tFF\t0\n",
                 true,
                 true,
                 false,
                 {{10, 0x1f, false}, {10, 0xff, false}, {10, 0x10, true}}},
        LoadCase{"BlanksAroundFields", "h\n  0x2 \t 3\t 0 \n", true, true, false, {{2, 3, false}}},
        LoadCase{"LaterLineOverrides",
                 "h\n4\t4\t0\n4\t4\t1\n5\t5\t1\n5\t5\t0\n",
                 true,
                 true,
                 false,
                 {{4, 4, true}, {5, 5, false}}},
        LoadCase{"ExtraFieldsIgnored", "h\n6\t6\t0\tnote\t\n", true, true, false, {{6, 6, false}}},
        LoadCase{"NotANumberReadsAsZero",
                 "h\nzz\t7\t0\n8\t8\tpass\n",
                 true,
                 true,
                 false,
                 {{0, 7, false}, {8, 8, false}}},
        LoadCase{"HeaderLineIsNeverData",
                 "1\t1\t0\n2\t2\t0\n",
                 true,
                 true,
                 false,
                 {{1, 1, true}, {2, 2, false}}},
        LoadCase{"CrLfAndNoFinalLineEnd",
                 "h\r\n1\t1\t0\r\n2\t2\t0",
                 true,
                 true,
                 false,
                 {{1, 1, false}, {2, 2, false}}},
        LoadCase{"TwoFieldsFailButGoodLinesStay",
                 "h\n1\t1\t0\n1\t2\n",
                 false,
                 false,
                 false,
                 {{1, 1, false}, {1, 2, true}}},
        LoadCase{"CommandOutOfRange", "h\n100\t1\t0\n", false, false, false, {{0, 1, true}}},
        LoadCase{"NegativeSubCommand", "h\n1\t-1\t0\n", false, false, false, {}},
        LoadCase{"HugeNumber", "h\n1\tFFFFFFFFFFFFFFFFFFFF\t0\n", false, false, false, {}},
        LoadCase{"BlankLineIsBad",
                 "h\n1\t1\t0\n\n2\t2\t0\n",
                 false,
                 false,
                 false,
                 {{1, 1, false}, {2, 2, false}}},
        LoadCase{"CommentLineIsBad", "h\n# pass all\n", false, false, false, {}},
        LoadCase{"HeaderOnlyKeepsState", "header\n", false, true, true, {{1, 1, true}}},
        LoadCase{"EmptyFileKeepsState", "", false, true, true, {}},
        LoadCase{"MissingFileKeepsState", std::nullopt, false, true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A new filter is off with every pair rejected, yet allows passes everything; reset sets the
// switch to its argument and empties the table.
TEST(PacketFilter, StartsOffAndResetSetsFlagWithAllDropped) {
    TempDir dir;
    CPacketFilter filter;
    EXPECT_FALSE(filter.isEnabled());
    // rejects reads the table even while the filter is off; only allows consults the switch.
    EXPECT_TRUE(filter.rejects(0, 0));
    EXPECT_TRUE(Allows(filter, {1, 1}));  // off: everything passes

    ASSERT_TRUE(filter.load(dir.write("f.txt", "h\n1\t1\t0\n")));
    // Only the first two bytes choose the pair, so (1, 1, 7) matches the allowed pair (1, 1).
    EXPECT_TRUE(Allows(filter, {1, 1, 7}));
    EXPECT_FALSE(Allows(filter, {1, 2}));

    // Once switched off, (1, 1) is rejected again, which shows reset emptied the table and did not
    // just flip the switch.
    filter.reset(false);
    EXPECT_FALSE(filter.isEnabled());
    EXPECT_TRUE(filter.rejects(1, 1));
    EXPECT_TRUE(Allows(filter, {1, 2}));

    filter.reset(true);
    EXPECT_TRUE(filter.isEnabled());
    EXPECT_FALSE(Allows(filter, {1, 1}));
}

TEST(PacketFilter, PacketsShorterThanTwoBytesAreNeverReadAndPass) {
    CPacketFilter filter;
    filter.reset(true);  // on, every pair dropped
    // Exact-size heap blocks, so that a read past the end shows under the address sanitizer.
    auto one = std::make_unique<std::uint8_t[]>(1);
    one[0] = 1;
    // A one-byte and a zero-byte packet pass even with every pair dropped, so the length is
    // checked before byte 1 is read.
    EXPECT_TRUE(filter.allows({one.get(), 1}));
    EXPECT_TRUE(filter.allows({one.get(), 0}));
    // An empty braced list passes a null pointer with length 0.
    EXPECT_TRUE(filter.allows({}));
    auto two = std::make_unique<std::uint8_t[]>(2);
    // make_unique value-initializes, so these two bytes form the pair (0, 0), which is dropped:
    // two bytes are enough to be judged.
    EXPECT_FALSE(filter.allows({two.get(), 2}));
}

// Every table loaded here lets (5, 5) through and drops (6, 6); a reader must never see
// anything else, however the reloads interleave with its checks.
TEST(PacketFilter, ReloadNeverShowsReadersAHalfWrittenTable) {
    TempDir dir;
    // Both files allow (5, 5) and list no (6, 6); the loop adds 256 × 4 = 1024 further allowed
    // pairs, commands 1 to 4 in A and 17 to 20 in B, so each reload swaps a large table and a torn
    // read would show as a wrong answer.
    std::string a = "h\n5\t5\t0\n";
    std::string b = "h\n5\t5\t0\n";
    for (int sub = 0; sub < 256; ++sub) {
        for (int command : {1, 2, 3, 4}) {
            a += Hex(command) + "\t" + Hex(sub) + "\t0\n";
            b += Hex(command + 16) + "\t" + Hex(sub) + "\t0\n";
        }
    }
    std::string fileA = dir.write("a.txt", a);
    std::string fileB = dir.write("b.txt", b);

    CPacketFilter filter;
    // Loaded before the reader starts, so isEnabled already holds at its first check.
    ASSERT_TRUE(filter.load(fileA));

    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::atomic<long> wrong{0};
    std::thread reader([&] {
        const Bytes allowed{5, 5, 0};
        const Bytes dropped{6, 6, 0};
        // Relaxed order is enough for the stop flag, which only ends the loop; join orders
        // everything after it.
        while (!stop.load(std::memory_order_relaxed)) {
            // A check is wrong when (5, 5) is dropped, (6, 6) passes or the filter reads as off.
            if (!filter.allows(allowed) || filter.allows(dropped) || !filter.isEnabled()) ++wrong;
            ++checks;
        }
    });
    // Odd i loads A and even i loads B, so the last load, i = 99, is A.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(filter.load(i % 2 ? fileA : fileB));
    while (checks.load() < 1000) std::this_thread::yield();
    stop = true;
    reader.join();

    EXPECT_EQ(wrong.load(), 0) << "of " << checks.load() << " checks";
    // (1, 0x80) is listed only in A and (17, 0x80) only in B, so these two show which table the
    // filter holds at the end.
    EXPECT_FALSE(filter.rejects(1, 0x80));  // the last load was file A
    EXPECT_TRUE(filter.rejects(17, 0x80));
}

struct ApplyCase {
    const char* name;
    bool use;
    std::string folder;  // "<tmp>" is replaced with the temporary folder
    // Stored as cbbPacketFilter; in the cases 0 picks the PC file, 1 the Mobile file, and 2 makes
    // the apply fail.
    int kind;
    bool enabledAfter;
    // The cases expect the use flag cleared whenever the apply ends with the filter off, even when
    // it was set before.
    bool useAfter;
    std::optional<std::pair<int, int>> passing;  // a pair that passes afterwards
};

class PacketFilterApply : public ::testing::TestWithParam<ApplyCase> {};

// The folder holds a PC file letting (1, 1) through and a Mobile file letting (2, 2) through;
// its sub-folder "bad" holds a PC file with a bad line; the executable's folder is "exe".
TEST_P(PacketFilterApply, ChangesFilterAndSettingsInMemory) {
    const ApplyCase& c = GetParam();
    TempDir dir;
    dir.write("PCPacketFilterConfig.txt", "h\n1\t1\t0\n");
    dir.write("MobilePacketFilterConfig.txt", "h\n2\t2\t0\n");
    std::filesystem::create_directories(dir.file("bad"));
    // A good line and then a two-field line, so the load fails although (1, 1) was read.
    dir.write("bad/PCPacketFilterConfig.txt", "h\n1\t1\t0\n1\t1\n");
    std::filesystem::create_directories(dir.file("exe"));
    // The executable's folder holds its own table, (3, 3), so a read from it can be told from a
    // read of the main folder.
    dir.write("exe/PCPacketFilterConfig.txt", "h\n3\t3\t0\n");

    FakeSettings settings;
    // Declares the defaults first, so any key the apply reads beyond the three set below has a
    // declared value.
    settings.declareFilterDefaults();
    settings.setBool("chkIsUsePackFilter", c.use);
    std::string folder = c.folder;
    // Only the first "<tmp>" is replaced; 5 is its length.
    if (auto at = folder.find("<tmp>"); at != std::string::npos) folder.replace(at, 5, dir.path());
    settings.setString("edtPackFilterConfig", folder.c_str());
    settings.setInt("cbbPacketFilter", c.kind);

    CPacketFilter filter;
    // On, with every pair dropped, so a case expecting the filter off shows that the apply
    // switched it off.
    filter.reset(true);  // something to be switched off
    EXPECT_EQ(ApplyPackFilterSettings(filter, settings, dir.file("exe")), c.enabledAfter);
    EXPECT_EQ(filter.isEnabled(), c.enabledAfter);
    EXPECT_EQ(settings.getBool("chkIsUsePackFilter", true), c.useAfter);
    // The apply writes settings only in memory and never calls save.
    EXPECT_EQ(settings.saves, 0);
    if (c.passing) {
        auto [command, sub] = *c.passing;
        EXPECT_FALSE(
            filter.rejects(static_cast<std::uint8_t>(command), static_cast<std::uint8_t>(sub)));
    }
    if (!c.enabledAfter) {
        // For BadLine the failed load had read (1, 1) as allowed, so a rejected (1, 1) here shows
        // the table was reset and not only switched off.
        EXPECT_TRUE(filter.rejects(1, 1));  // switched off means reset
    }
}

// A trailing slash and backslashes reach the same files; an empty folder means the executable
// folder given as the third argument; an unknown kind, a missing file or a bad line all end with
// the filter off.
INSTANTIATE_TEST_SUITE_P(
    Settings, PacketFilterApply,
    ::testing::Values(
        ApplyCase{"NotUsed", false, "<tmp>", 0, false, false, std::nullopt},
        ApplyCase{"Pc", true, "<tmp>", 0, true, true, std::pair{1, 1}},
        ApplyCase{"Mobile", true, "<tmp>", 1, true, true, std::pair{2, 2}},
        ApplyCase{"FolderWithTrailingSlash", true, "<tmp>/", 1, true, true, std::pair{2, 2}},
        ApplyCase{"BackslashesReadAsSlashes", true, "<tmp>\\exe", 0, true, true, std::pair{3, 3}},
        ApplyCase{"EmptyFolderIsTheExecutablesFolder", true, "", 0, true, true, std::pair{3, 3}},
        ApplyCase{"UnknownKind", true, "<tmp>", 2, false, false, std::nullopt},
        ApplyCase{"MissingFile", true, "<tmp>/nowhere", 0, false, false, std::nullopt},
        ApplyCase{"BadLine", true, "<tmp>/bad", 0, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A file with thousands of bad lines says so in one fatal line with the first few numbers;
// Check reads it the same way without logging.
TEST(PacketFilter, ManyBadLinesGiveOneLine) {
    testing_support::LogCapture log;
    TempDir dir;
    std::string text = "header\n1\t23\t0\n";
    // One header, one good line and 7397 bad lines, 7399 lines in all.
    for (int i = 0; i < 7397; ++i) text += "bad line\n";
    const std::string path = dir.write("bad.txt", text);

    const PacketFilterFileReport report = CPacketFilter::Check(path);
    EXPECT_EQ(report.status, PacketFilterFileReport::Status::kOk);
    EXPECT_EQ(report.lineCount, 7399);
    EXPECT_EQ(report.badLineCount, 7397);
    // Lines are numbered from the header as 0, so the good line is 1 and the bad lines start at 2;
    // five numbers are listed, then "...".
    EXPECT_EQ(report.badLinesText(), "7397 bad lines: 2, 3, 4, 5, 6, ...");
    // Check only reports; it writes nothing to the log.
    EXPECT_EQ(log.Size(), 0u);

    CPacketFilter filter;
    EXPECT_FALSE(filter.load(path));
    EXPECT_FALSE(filter.isEnabled());
    // The whole file gives one fatal line, however many of its lines are bad.
    EXPECT_EQ(log.Count(kLevelFatal, "Packet filter config error"), 1);
    EXPECT_TRUE(
        log.Has(kLevelFatal, "Packet filter config error: 7397 bad lines: 2, 3, 4, 5, 6, ..."));
    // A single bad line keeps its own message.
    EXPECT_FALSE(filter.load(dir.write("one.txt", "header\n1\t2\n")));
    EXPECT_TRUE(log.Has(kLevelFatal, "Packet filter config error: line 1"));
    EXPECT_EQ(CPacketFilter::Check(dir.file("none.txt")).status,
              PacketFilterFileReport::Status::kMissing);
    // A file holding only the header is kTooShort, told apart from a missing file and from a file
    // that reads with bad lines.
    EXPECT_EQ(CPacketFilter::Check(dir.write("short.txt", "header\n")).status,
              PacketFilterFileReport::Status::kTooShort);
}

}  // namespace
