// The network service statistics view (row texts, last-second changes) and the log lights
// (captions, colours, lighting).
#include <gtest/gtest.h>

#include <map>

#include "diag/iocp_params_view.h"
#include "diag/log.h"
#include "diag/log_lights.h"

namespace {

// A service whose statistics the test sets.
class StatsService final : public INetService {
  public:
    // The remaining overrides return fixed answers, so the tests steer the view through params
    // alone.
    bool Start(std::uint16_t, int) override { return true; }
    void Stop() override {}
    INetClient* GetClient(std::uint32_t) override { return nullptr; }
    bool GetMsg(NetMsg*) override { return false; }
    bool Send(std::uint32_t, const void*, std::uint32_t) override { return false; }
    void Close(std::uint32_t) override {}
    bool IsRunning() override { return true; }
    // operator[] inserts a zero for an id the test never set. Unset statistics therefore read as
    // 0; the second test relies on this, since it sets only ids 1, 2 and 12.
    std::uint64_t GetParam(int id) override { return params[id]; }
    void SetParam(int, std::uint64_t) override {}
    int Maintain() override { return 0; }
    void Release() override {}
    std::map<int, std::uint64_t> params;
};

// Every statistic id from 0 to netsvc::kStatCount - 1 is given 1000 + id. Ids 14 and 15 are then
// overridden to exercise the kilobyte and megabyte formats.
TEST(StatisticsViewTest, RowsHoldTheTextsOfTheTable) {
    StatsService service;
    diag::CIOCPParamsView view(&service);
    // Rows appear only after refresh() has read the service.
    EXPECT_TRUE(view.rows().empty()) << "no rows before the first refresh";
    for (int id = 0; id < netsvc::kStatCount; ++id) service.params[id] = 1000 + id;
    service.params[15] = 512;
    // 5 × 1024 + 1023 = 6143 bytes, and row 14 must read "5 KB". The kilobyte figure drops the
    // remainder instead of rounding it up.
    service.params[14] = 5 * 1024 + 1023;
    view.refresh();
    // The table has 38 rows whatever kStatCount is.
    ASSERT_EQ(view.rows().size(), 38u);
    struct Case {
        int id;
        const char* text;
    };
    const Case cases[] = {
        {0, "+Max Client:1000"},
        {3, "+OPCOUNT:1003"},
        {12, "+POP_RECV_MSG_TOTAL:1012,LastPopRecvCount:1012"},
        {13, "+POP_SEND_MSG_TOTAL:1013,LastPopSendCount:1013"},
        {14, "+COMMIT_SEND_TOTALBYTE:5 KB"},
        // 512 x 4112 / 2072576 = 1 in integer division, then "%5.2f".
        {15, "+NETMSG_OBJPOOL_COUNT:512[ 1.00 MB]"},
        {22, "+MAXQUEUE_KICKOUT:1022"},
        {27, "+TIME_KICK_OUT_COUNT:1027"},
        {37, "+POST_ACCEPT_ERR_COUNT:1037"},
    };
    // Rows are indexed by statistic id, so row c.id holds the text of statistic c.id.
    for (const Case& c : cases) EXPECT_EQ(view.rows()[c.id], c.text) << "row " << c.id;
    // A second refresh must rebuild the 38 rows rather than append to them.
    view.refresh();
    EXPECT_EQ(view.rows().size(), 38u);
}

// The first refresh measures against zero, so each last-second figure equals its total. The second
// refresh shows the difference between the two totals: id 1 goes from 10 KB to 14 KB, giving 4 KB;
// id 2 is unchanged, giving 0 KB; id 12 goes from 40 to 45, giving 5.
TEST(StatisticsViewTest, LastSecondFiguresAreTheWholeTotalFirstThenTheChange) {
    StatsService service;
    diag::CIOCPParamsView view(&service);
    service.params[1] = 10 * 1024;
    service.params[2] = 3 * 1024;
    service.params[12] = 40;
    view.refresh();
    EXPECT_EQ(view.rows()[1], "+Recv Total Byte:10 KB,Last Sec Recv Byte:10 KB");
    EXPECT_EQ(view.rows()[2], "+Send Total Byte:3 KB,LastSecSendBYTE:3 KB");
    service.params[1] = 14 * 1024;
    service.params[12] = 45;
    view.refresh();
    EXPECT_EQ(view.rows()[1], "+Recv Total Byte:14 KB,Last Sec Recv Byte:4 KB");
    EXPECT_EQ(view.rows()[2], "+Send Total Byte:3 KB,LastSecSendBYTE:0 KB");
    EXPECT_EQ(view.rows()[12], "+POP_RECV_MSG_TOTAL:45,LastPopRecvCount:5");
}

// RowText is static and takes an id, the current value and four last-second changes. For row 15
// the worked values are: 1000 × 4112 / 2072576 = 1, printed as " 1.00"; 503 × 4112 = 2068336,
// below the divisor, so 0; 51200 × 4112 / 2072576 = 101 in integer division.
TEST(StatisticsViewTest, RowFifteenAlwaysEndsInWholeMegabytesAndWideValuesKeepTheirDigits) {
    std::array<std::uint64_t, 4> none{};
    EXPECT_EQ(diag::CIOCPParamsView::RowText(15, 1000, none),
              "+NETMSG_OBJPOOL_COUNT:1000[ 1.00 MB]");
    EXPECT_EQ(diag::CIOCPParamsView::RowText(15, 503, none), "+NETMSG_OBJPOOL_COUNT:503[ 0.00 MB]");
    EXPECT_EQ(diag::CIOCPParamsView::RowText(15, 51200, none),
              "+NETMSG_OBJPOOL_COUNT:51200[101.00 MB]");
    // "%I64u" keeps all 64 bits; "%d" of a change shows its low 32 bits.
    EXPECT_EQ(diag::CIOCPParamsView::RowText(0, 0x100000001ull, none), "+Max Client:4294967297");
    // Entry 2 of the change array is the one row 12 prints. 0x100000005 prints as 5 because only
    // its low 32 bits reach "%d".
    std::array<std::uint64_t, 4> changes{0, 0, 0x100000005ull, 0};
    EXPECT_EQ(diag::CIOCPParamsView::RowText(12, 7, changes),
              "+POP_RECV_MSG_TOTAL:7,LastPopRecvCount:5");
}

// Levels 0 to 8 map to their captions, spelled and padded as the code has them, and to the CSS
// colour of each level.
TEST(LogLightsTest, CaptionsAndColoursOfTheLevels) {
    const std::map<int, std::pair<const char*, std::string>> table = {
        {0, {"Nomal", "#aaaaaa"}},  {1, {" Info", "#87ceeb"}}, {2, {"Debug", "#800080"}},
        {3, {"PyWarn", "#0000ff"}}, {4, {" Warn", "#00ffff"}}, {5, {"Design", "#008000"}},
        {6, {"PyErr", "#ffd700"}},  {7, {"Error", "#ff4500"}}, {8, {"Fatal", "#ff0000"}},
    };
    for (const auto& [level, expected] : table) {
        EXPECT_STREQ(diag::LogLights::Caption(level), expected.first);
        EXPECT_EQ(diag::LogLights::Colour(level).css(), expected.second);
    }
}

// Seven lights cover levels 2 to 8. They sit 38 apart starting at 2, so the panel is 2 + 38 × 7 =
// 268 wide. Each starts with the text "0" on the grey of level 0.
TEST(LogLightsTest, SevenUnlitLightsUntilTheirLevelWritesThenTheCountInTheLevelColour) {
    // The log is process-wide, so earlier tests may already have raised counts. That is why the
    // PyErr count is read first and only untouched levels are checked for "0".
    LogObject& log = diag::GetLog();
    diag::LogLights lights(&log);
    lights.build();
    std::vector<diag::LogLight> all = lights.lights();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(lights.panelWidth(), 268);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].level, static_cast<int>(i) + 2);
        EXPECT_EQ(all[i].left, 2 + 38 * static_cast<int>(i));
        EXPECT_EQ(all[i].text, "0");
        EXPECT_EQ(all[i].background.css(), "#aaaaaa");
    }
    int before = log.levelCount(kLevelPyErr);
    log.logPyErr("a script failed");
    // Level 0 has no light, so this line must leave every light unchanged.
    log.logNomal("level 0 has no light");
    lights.refresh();
    all = lights.lights();
    // Light 4 is level 6, i.e. 4 + 2.
    EXPECT_EQ(all[4].caption, "PyErr");
    EXPECT_EQ(all[4].text, std::to_string(before + 1));
    EXPECT_EQ(all[4].background.css(), "#ffd700");
    for (int i : {0, 1, 3, 5, 6}) {
        if (log.levelCount(i + 2) == 0) {
            EXPECT_EQ(all[static_cast<std::size_t>(i)].text, "0");
        }
    }

    // setCounts takes seven counts in light order. Index 2 (level 4) lights in its level colour,
    // and index 4 going back to 0 turns grey with the text "0".
    lights.setCounts({0, 0, 3, 0, 0, 0, 0});
    all = lights.lights();
    EXPECT_EQ(all[2].text, "3");
    EXPECT_EQ(all[2].background.css(), "#00ffff");
    EXPECT_EQ(all[4].text, "0");
    EXPECT_EQ(all[4].background.css(), "#aaaaaa") << "setCounts with 0 turns a light grey again";
}

}  // namespace
