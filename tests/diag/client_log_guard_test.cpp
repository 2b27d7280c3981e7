// Client bytes in log lines: escaping and cutting, and the rate limits of client-caused lines
// with their once-a-second report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/client_log_limiter.h"
#include "diag/client_text.h"
#include "tests/packet/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ClientText, EscapesEverythingButPrintableAscii) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Host: 1.2.3.4", "Host: 1.2.3.4"},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("n\0l", 3), "n\\x00l"},
        {"tab\there", "tab\\x09here"},
        {"back\\slash", "back\\x5Cslash"},
        {"\x7F\xFF\xE4\xBD\xA0", "\\x7F\\xFF\\xE4\\xBD\\xA0"},
        {"100%s%n", "100%s%n"},  // written as an argument, never as the format
    };
    for (const Case& c : cases) EXPECT_EQ(diag::ClientText(c.in), c.out) << c.out;
}

TEST(ClientText, CutsAtTheBoundAndNotesTheLength) {
    EXPECT_EQ(diag::ClientText(std::string(256, 'a')), std::string(256, 'a'));
    EXPECT_EQ(diag::ClientText(std::string(257, 'a')), std::string(256, 'a') + "...(257 bytes)");
    // The bound counts client bytes, so an escaped text is at most four times as long.
    const std::string escaped = diag::ClientText(std::string(10000, '\n'));
    EXPECT_EQ(escaped, [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += "\\x0A";
        return s + "...(10000 bytes)";
    }());
    EXPECT_EQ(diag::ClientHex(Bytes{0xFF, 0xCC, 0x0A}), "FF CC 0A ");
    EXPECT_EQ(diag::ClientHex(Bytes(5, 0x41), 2), "41 41 ...(5 bytes)");
}

TEST(LineBudget, RefillsAtItsRateUpToOneSecond) {
    diag::LineBudget budget(10, 1000);
    int taken = 0;
    for (int i = 0; i < 50; ++i) taken += budget.take(5000, 10) ? 1 : 0;
    EXPECT_EQ(taken, 10) << "a full second's worth at first";
    EXPECT_FALSE(budget.take(5050, 10)) << "50 ms give half a line";
    EXPECT_TRUE(budget.take(5100, 10));
    EXPECT_FALSE(budget.take(5100, 10));
    // Bytes are a limit of their own.
    diag::LineBudget bytes(100, 1000);
    EXPECT_TRUE(bytes.take(0, 900));
    EXPECT_FALSE(bytes.take(0, 200));
    EXPECT_TRUE(bytes.take(200, 200));
    // A long pause refills one second, not more; a clock that goes back refills nothing.
    EXPECT_TRUE(budget.take(900000, 10));
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(budget.take(900000, 10));
    EXPECT_FALSE(budget.take(900000, 10));
    EXPECT_FALSE(budget.take(100, 10));
    budget.reset();
    EXPECT_TRUE(budget.take(100, 10));
}

TEST(ClientLogLimiter, PerConnectionAndGlobalBudgetsWithASuppressedCount) {
    testing_support::LogCapture log;
    diag::ClientLogLimiter limiter(30, 1 << 20);
    diag::LineBudget a(20, 1 << 20);
    diag::LineBudget b(20, 1 << 20);
    int passedA = 0;
    int passedB = 0;
    for (int i = 0; i < 100; ++i) passedA += limiter.admit(&a, 100, 1000) ? 1 : 0;
    for (int i = 0; i < 100; ++i) passedB += limiter.admit(&b, 100, 1000) ? 1 : 0;
    EXPECT_EQ(passedA, 20) << "one connection stops at its own budget";
    EXPECT_EQ(passedB, 10) << "the rest of the global budget";
    EXPECT_EQ(limiter.suppressedTotal(), 170u);
    EXPECT_FALSE(log.Has(kLevelWarn, "suppressed"));
    limiter.tick(1999);
    EXPECT_FALSE(log.Has(kLevelWarn, "suppressed")) << "once a second, not sooner";
    limiter.tick(2000);
    EXPECT_TRUE(
        log.Has(kLevelWarn,
                "Log lines caused by clients suppressed: 170 in the last 1000 ms (170 in all)"));
    limiter.tick(3500);
    EXPECT_EQ(log.Count(kLevelWarn, "suppressed"), 1) << "nothing suppressed, nothing said";
    EXPECT_TRUE(limiter.admit(nullptr, 100, 3500));
}

}  // namespace
