// Status records, information keys, reply lengths, the process figures and the checks and
// compression of the "GetErrorLog" file.
#include "status/status_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "status/error_log_file.h"
#include "status/process_info.h"
#include "tests/packet/log_capture.h"
#include "tests/support/child_process.h"

namespace {

using status::Bytes;

std::span<const std::uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(StatusRecords, InformationKeyPacksEachPartToItsWidth) {
    // Both expectations are the same key: 98 sits in the low 9 bits (0x62), 5 shifted left 9 gives
    // 0xA00, 3 shifted left 21 gives 0x600000, and 7 shifted left 27 gives 0x38000000. Their sum
    // is 0x38600A62.
    EXPECT_EQ(status::MakeInfoKey(98, 5, 3, 7), 945818210u);
    EXPECT_EQ(status::MakeInfoKey(98, 5, 3, 7), 0x38600A62u);
    // Parts beyond their widths are cut, not carried into the next part.
    EXPECT_EQ(status::MakeInfoKey(98 + 512, 5 + 4096, 3 + 64, 7 + 32), 945818210u);
    // Splitting must give back each part exactly as packed.
    status::InfoKeyParts parts = status::SplitInfoKey(945818210u);
    EXPECT_EQ(parts.item, 98u);
    EXPECT_EQ(parts.index, 5u);
    EXPECT_EQ(parts.lineId, 3u);
    EXPECT_EQ(parts.serverType, 7u);
}

TEST(StatusRecords, LoginAndKeepAliveBytes) {
    status::tagSVSTServerLogin login;
    login.Name = "ZadoVezivi";
    Bytes bytes = login.Write();
    Bytes expected = {1, 1, 0xF5, 0x9E, 0, 0, 10, 'Z', 'a', 'd', 'o', 'V', 'e', 'z', 'i', 'v', 'i'};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(status::tagSVSTKeepAlive{}.Write(), (Bytes{1, 4, 179}));
}

// Figures and texts are counted separately, and the reply's own Length must agree with the bytes
// Write produces.
TEST(StatusRecords, BaseInfoReplyLengthAndRoundTrip) {
    status::tagSVCBaseInfoReply reply;
    reply.AddSigned(1, -2);
    reply.AddUnsigned(2, 0xFFFFFFFFu);
    reply.AddText(3, "abc");
    reply.AddText(4, "");
    // A 7-byte header, 12 bytes per figure, then 6 bytes plus the text per text. The empty text
    // still costs its 6 bytes: 7 + 24 + 9 + 6 = 46.
    EXPECT_EQ(reply.Length(), 7u + 12 * 2 + (6 + 3) + 6);
    Bytes bytes = reply.Write();
    ASSERT_EQ(bytes.size(), reply.Length());
    EXPECT_EQ(bytes[0], 5);
    EXPECT_EQ(bytes[1], 1);
    status::tagSVCBaseInfoReply back;
    ASSERT_TRUE(back.ReadData(bytes));
    ASSERT_EQ(back.Figures.size(), 2u);
    // -2 goes out in 32 bits and comes back widened to 64 bits with its sign.
    EXPECT_EQ(back.Figures[0].Value, 0xFFFFFFFFFFFFFFFEull);  // signed: sign-extended
    EXPECT_EQ(back.Figures[1].Value, 0xFFFFFFFFull);          // unsigned: zero-extended
    EXPECT_EQ(back.Texts[0].Text, "abc");
    // One byte past the stated length makes the whole read fail, so the body must be exactly the
    // reply's size.
    bytes.push_back(0);
    EXPECT_FALSE(back.ReadData(bytes));
}

TEST(StatusRecords, CommonCommandReading) {
    Bytes param = {'a', 'b', 'c'};
    Bytes good = status::tagCSVCommonCmd::Build("GetErrorLog", param, 9);
    // 36 bytes for the fixed part plus the 3 parameter bytes.
    ASSERT_EQ(good.size(), 39u);
    struct Case {
        const char* what;
        Bytes body;
        // Every case below uses 0, so each is read against its full length.
        std::size_t expected;  // 0 = the body's length
        std::size_t result;
        std::string name;
        bool warned;
    };
    Bytes longer = good;
    longer.push_back(0xEE);
    Bytes shortParam = good;
    shortParam.pop_back();
    Bytes longName = status::tagCSVCommonCmd::Build("GetErrorLogXYZ", {});
    // A 36-byte body whose name field is filled with 'N' to the end, to show the name is cut so
    // one byte is left for its terminator.
    Bytes name32(36, 'N');
    name32[0] = 3;
    name32[1] = 4;
    name32[35] = 0;
    const Case cases[] = {
        {"exact", good, 0, 39, "GetErrorLog", false},
        {"extra bytes", longer, 0, 0, "GetErrorLog", true},
        {"parameter past the body", shortParam, 0, 0, "GetErrorLog", false},
        {"short body", Bytes(good.begin(), good.begin() + 20), 0, 0, "", false},
        {"other name", longName, 0, 36, "GetErrorLogXYZ", false},
        {"32 name bytes: the last is cut", name32, 0, 36, std::string(31, 'N'), false},
    };
    for (const Case& c : cases) {
        // A fresh capture per case keeps one case's warning from counting for the next.
        testing_support::LogCapture log;
        status::tagCSVCommonCmd cmd;
        // The returned count is the bytes used. 0 means refused, and only the extra-bytes case
        // also logs a warning.
        std::size_t n = cmd.ReadData(c.body, c.expected ? c.expected : c.body.size());
        EXPECT_EQ(n, c.result) << c.what;
        EXPECT_EQ(cmd.NameText(), c.name) << c.what;
        EXPECT_EQ(log.Has(kLevelWarn, "Error in tagCSVCommonCmd"), c.warned) << c.what;
    }
}

TEST(StatusRecords, CommonReplyLength) {
    status::tagCSVCommonCmd cmd;
    Bytes param(255, 'p');
    Bytes request = status::tagCSVCommonCmd::Build("GetErrorLog", param);
    ASSERT_EQ(cmd.ReadData(request, request.size()), request.size());
    Bytes data(1000, 'd');
    status::tagCSVCommonCmdReply reply;
    reply.Name = cmd.Name;
    reply.Data = data;
    reply.Param = cmd.Param;
    Bytes bytes = reply.Write();
    // 40 bytes of fixed fields, then the data, then the parameter echoed back from the request.
    EXPECT_EQ(bytes.size(), 40u + 1000 + 255);
    status::CommonReplyView view;
    ASSERT_TRUE(view.ReadData(bytes));
    EXPECT_EQ(view.Name, "GetErrorLog");
    EXPECT_EQ(view.Data, data);
    EXPECT_EQ(view.Param, param);
    reply.Data = {};
    // Empty data drops only its own bytes; the fixed part and parameter remain.
    EXPECT_EQ(reply.Write().size(), 40u + 255);
}

TEST(ProcessInfo, MemoryFromTheSecondSampleCpuFromTheThird) {
    int calls = 0;
    // The sampler stands in for the system and counts its calls. The 2 is the processor count used
    // to scale CPU time.
    status::ProcessInfo info(
        [&calls] {
            ++calls;
            status::ProcessInfo::Sample s;
            s.memoryOk = true;
            s.workingSet = 1000u * calls;
            s.privateBytes = 100u * calls;
            // 0.3 s of CPU per sample: 0.2 s kernel, 0.1 s user.
            s.kernel = 2000000ull * calls;
            s.user = 1000000ull * calls;
            return s;
        },
        2);
    info.Update(10000);  // first: the time only
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(info.WorkingSet(), 0u);
    // Samples are taken at least 1500 ms apart, so 1000 ms after the first update the sampler is
    // not called.
    info.Update(11000);  // less than 1500 ms later: nothing
    EXPECT_EQ(calls, 0);
    info.Update(11500);  // second: memory, the CPU base
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(info.WorkingSet(), 1000u);
    EXPECT_EQ(info.PageFileUsage(), 100u);
    // The first sample only sets the CPU base, so there is no share yet.
    EXPECT_EQ(info.CpuUsage(), 0);
    info.Update(13500);  // third: 300 ms of CPU in 2000 ms on 2 processors = 7.5 %
    EXPECT_EQ(info.WorkingSet(), 2000u);
    // 300 ms over 2000 ms times 2 processors gives 7.5 %, stored as the whole number 7.
    EXPECT_EQ(info.CpuUsage(), 7);
    // The tick wraps like the system's: the difference is unsigned.
    status::ProcessInfo wrap([] { return status::ProcessInfo::Sample{}; }, 1);
    wrap.Update(0xFFFFFF00u);
    // Unsigned, 2000 minus 0xFFFFFF00 is 2256 ms, past the 1500 ms gap. A signed difference would
    // be negative and stop the sample.
    wrap.Update(2000);
    EXPECT_EQ(wrap.CpuUsage(), 0);
}

TEST(ProcessInfo, SamplesThisProcess) {
    status::ProcessInfo::Sample s = status::ProcessInfo::SampleSelf();
    EXPECT_TRUE(s.memoryOk);
    EXPECT_GT(s.workingSet, 0u);
    EXPECT_LE(s.privateBytes, s.workingSet);
}

class ErrorLogFileTest : public ::testing::Test {
  protected:
    // The folder gets symbolic links that point outside it (a file and the work folder) and one
    // that stays inside. This lets Resolve be checked on where a name really leads, not only on
    // its text.
    void SetUp() override {
        logs = work / "logs/";
        mkdir(logs.c_str(), 0700);
        mkdir((logs + "sub").c_str(), 0700);
        std::ofstream(logs + "a.log") << "alpha";
        std::ofstream(logs + "sub/b.log") << "beta";
        std::ofstream(work / "secret.txt") << "secret";
        ASSERT_EQ(symlink((work / "secret.txt").c_str(), (logs + "out.log").c_str()), 0);
        ASSERT_EQ(symlink((logs + "a.log").c_str(), (logs + "in.log").c_str()), 0);
        ASSERT_EQ(symlink(work.path().c_str(), (logs + "updir").c_str()), 0);
    }
    testing_support::TempDir work;
    std::string logs;
};

TEST_F(ErrorLogFileTest, NamesThatLeaveTheFolderAreRefused) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // Backslashes count as separators like slashes. Absolute paths, a drive prefix, a NUL inside
    // the name and any ".." element are refused, as are links leading out. A name that does not
    // exist passes.
    const Case cases[] = {
        {"a.log", true},
        {"sub/b.log", true},
        {"sub\\b.log", true},
        {"in.log", true},
        {"missing.log", true},  // left for the caller: "Can't find file"
        {"../secret.txt", false},
        {"..\\secret.txt", false},
        {"sub/../../secret.txt", false},
        {"sub\\..\\a.log", false},
        {"..", false},
        {"/etc/passwd", false},
        {"\\etc\\passwd", false},
        {"C:secret", false},
        {std::string("a.log\0../x", 10), false},
        {"out.log", false},
        {"updir/secret.txt", false},
        {"..foo.log", true},  // not a ".." element
    };
    for (const Case& c : cases) {
        auto path = status::ErrorLogFile::Resolve(logs, AsBytes(c.name));
        EXPECT_EQ(path.has_value(), c.accepted) << c.name;
    }
    // The accepted path uses forward slashes under the folder.
    EXPECT_EQ(*status::ErrorLogFile::Resolve(logs, AsBytes("sub\\b.log")), logs + "sub/b.log");
}

TEST_F(ErrorLogFileTest, LongNamesAreCutToThePathBuffer) {
    std::string name(255, 'n');
    auto path = status::ErrorLogFile::Resolve(logs, AsBytes(name));
    ASSERT_TRUE(path);
    // The result is cut to the buffer length and is not refused.
    EXPECT_EQ(path->size(), status::ErrorLogFile::kPathBuffer);
}

TEST_F(ErrorLogFileTest, CompressesToOneZlibStream) {
    // Larger than one read piece, so the stream is built from several.
    std::string text;
    // The number formula varies the lines, so the text is not one repeated run that compresses to
    // almost nothing.
    for (int i = 0; text.size() < 3 * status::ErrorLogFile::kReadChunk; ++i) {
        text += "line " + std::to_string(i * 7919 % 10007) + " of the log\n";
    }
    std::ofstream(logs + "big.log") << text;
    std::vector<std::uint8_t> out;
    int error = 0;
    std::uint64_t size = 0;
    ASSERT_EQ(status::ErrorLogFile::Compress(logs + "big.log", out, error, size),
              status::ErrorLogFile::Result::kOk);
    EXPECT_EQ(size, text.size());
    // Spare room so uncompress never fails for lack of space.
    std::vector<std::uint8_t> plain(text.size() + 16);
    uLongf plainLength = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &plainLength, out.data(), out.size()), Z_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(plainLength)), text);
    // Level 9: no bigger than what compress2 at level 9 makes in one go.
    std::vector<std::uint8_t> once(compressBound(text.size()));
    uLongf onceLength = once.size();
    compress2(once.data(), &onceLength, reinterpret_cast<const Bytef*>(text.data()), text.size(),
              9);
    // 64 bytes of slack allow for piecewise flushing while still ruling out a weaker level.
    EXPECT_LE(out.size(), onceLength + 64);
}

TEST_F(ErrorLogFileTest, EmptyMissingAndTooLargeFiles) {
    std::ofstream(logs + "empty.log").close();
    std::vector<std::uint8_t> out;
    int error = 0;
    std::uint64_t size = 0;
    using Result = status::ErrorLogFile::Result;
    EXPECT_EQ(status::ErrorLogFile::Compress(logs + "empty.log", out, error, size), Result::kEmpty);
    EXPECT_EQ(status::ErrorLogFile::Compress(logs + "none.log", out, error, size),
              Result::kMissing);
    // A folder counts as missing, like a name that does not exist.
    EXPECT_EQ(status::ErrorLogFile::Compress(logs + "sub", out, error, size), Result::kMissing);
    // A sparse file just over the limit: refused before anything is read.
    ASSERT_EQ(truncate((logs + "a.log").c_str(),
                       static_cast<off_t>(status::ErrorLogFile::kMaxFileSize + 1)),
              0);
    EXPECT_EQ(status::ErrorLogFile::Compress(logs + "a.log", out, error, size), Result::kTooLarge);
    // A refused file leaves the output untouched.
    EXPECT_TRUE(out.empty());
}

}  // namespace
