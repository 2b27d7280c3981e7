// The packet recorder: counting, the record cap, filter modes and watch strings, notify, export.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "diag/recorder/batched_record.h"
#include "diag/recorder/pack_recorder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A disabled direction stores nothing, but its counter still advances on each packet, so serials
// stay continuous across enabling and disabling.
TEST(OneWayPackRec, DisabledDirectionStillCounts) {
    OneWayPackRec dir("Test Recv");
    const Bytes p = {0xFF, 0xCC, 0x0A};
    dir.record(p);
    dir.record(p);
    EXPECT_EQ(dir.recordCount(), 0);
    EXPECT_EQ(dir.counter(), 2u);
    dir.setEnabled(true);
    dir.record(p, 0x1234, 7);
    ASSERT_EQ(dir.rebuildView(), 1);
    auto shown = dir.shownAt(0);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->Serial, 3u);  // shows that two were skipped
    // Each byte becomes two upper-case hex digits and a blank, the last blank included.
    EXPECT_EQ(shown->HexText, "FF CC 0A ");
    EXPECT_EQ(shown->Data, p);
    EXPECT_EQ(shown->SessionID, 0x1234u);
    EXPECT_EQ(shown->PackOrder, 7);
    // Eight characters, the length of a clock time such as 09:05:01.
    EXPECT_EQ(shown->TimeText.size(), 8u);
    EXPECT_FALSE(dir.shownAt(1).has_value());
    // Any index outside the current view, negative ones included, gives an empty result rather
    // than a record.
    EXPECT_FALSE(dir.shownAt(-1).has_value());

    // Clearing keeps the numbering.
    dir.clear();
    EXPECT_EQ(dir.rebuildView(), 0);
    dir.record(p);
    // Clearing empties the records but not the counter, which stood at 3, so the next record is
    // serial 4.
    EXPECT_EQ(dir.shownAt(0)->Serial, 4u);
}

// A batch counts its unrecorded packets when it ends, and before a packet it records, so a
// record's serial is the same as with one call per packet; a batch over two directions counts
// each in its own.
TEST(BatchedRecord, CountsAtTheEndAndKeepsSerialsInOrder) {
    OneWayPackRec dir("Test Send");
    OneWayPackRec other("Test Recv");
    const Bytes p = {1, 2, 3};
    {
        BatchedRecord batch;
        batch.Record(dir, p, 1, 0);
        batch.Record(dir, p, 1, 0);
        EXPECT_EQ(dir.counter(), 0u);  // not yet: counted together
        dir.setEnabled(true);
        // With the direction now enabled, the batch first adds its two pending packets and then
        // counts this one, so the counter reaches 3 and the stored record gets serial 3.
        batch.Record(dir, p, 1, 0);
        EXPECT_EQ(dir.counter(), 3u);
        dir.setEnabled(false);
        batch.Record(dir, p, 1, 0);
        // Moving to another direction settles the pending count of the first, which is why dir
        // reads 4 before the batch ends.
        batch.Record(other, p, 1, 0);
        EXPECT_EQ(dir.counter(), 4u);
    }
    // The packet for other is counted only when the batch leaves scope.
    EXPECT_EQ(other.counter(), 1u);
    ASSERT_EQ(dir.rebuildView(), 1);
    EXPECT_EQ(dir.shownAt(0)->Serial, 3u);
}

TEST(OneWayPackRec, StartsAgainFromEmptyAtTheCap) {
    OneWayPackRec dir("Cap Send");
    dir.setEnabled(true);
    const Bytes p = {1};
    for (std::size_t i = 0; i < OneWayPackRec::kMaxRecords; ++i) dir.record(p);
    EXPECT_EQ(dir.recordCount(), 100000);
    // One record past kMaxRecords (100000) empties the store first, so only the new record
    // remains, and it keeps the running serial 100001.
    dir.record(p);
    EXPECT_EQ(dir.recordCount(), 1);
    EXPECT_EQ(dir.shownAt(0)->Serial, 100001u);
}

TEST(OneWayPackRec, FilterModesAndWatchStrings) {
    OneWayPackRec dir("Filter Recv");
    dir.setEnabled(true);
    dir.record(Bytes{0xAB, 0x01});
    dir.record(Bytes{0x02, 0x03});
    dir.record(Bytes{0x0A, 0xBC});  // "0A BC": "AB" does not occur across the blank

    dir.setFilterMode(kFilterShowOnly);
    EXPECT_EQ(dir.rebuildView(), 0);  // no watch strings: nothing matches
    dir.setFilterMode(kFilterHide);
    EXPECT_EQ(dir.rebuildView(), 3);

    dir.addWatch("ab");  // lower case never matches the upper-case text
    dir.setFilterMode(kFilterShowOnly);
    EXPECT_EQ(dir.rebuildView(), 0);
    dir.addWatch("AB");
    dir.addWatch("03");
    EXPECT_EQ(dir.watchCount(), 3);
    // Show-only keeps records whose hex text holds any watch string: serial 1 has AB and serial 2
    // has 03.
    EXPECT_EQ(dir.rebuildView(), 2);
    EXPECT_EQ(dir.shownAt(0)->Serial, 1u);
    EXPECT_EQ(dir.shownAt(1)->Serial, 2u);
    dir.setFilterMode(kFilterHide);
    // Hide keeps the rest, so only serial 3 remains.
    EXPECT_EQ(dir.rebuildView(), 1);
    EXPECT_EQ(dir.shownAt(0)->Serial, 3u);

    dir.deleteWatch(5);  // ignored
    // Removing index 0 drops "ab", so "AB" moves up to index 0.
    dir.deleteWatch(0);
    EXPECT_EQ(dir.watchAt(0), "AB");
    // An index past the end gives an empty string.
    EXPECT_EQ(dir.watchAt(9), "");
    dir.clearWatches();
    EXPECT_EQ(dir.watchCount(), 0);
    dir.setFilterMode(kFilterNone);
    EXPECT_EQ(dir.rebuildView(), 3);
}

TEST(OneWayPackRec, NotifiesOnlyForRecordsTheViewShows) {
    OneWayPackRec dir("Notify Recv");
    dir.setEnabled(true);
    int calls = 0;
    // The callback receives the context pointer given here, so it can bump the test's counter.
    dir.setNotify([](void* c) { ++*static_cast<int*>(c); }, &calls);
    dir.record(Bytes{1});
    EXPECT_EQ(calls, 1);
    dir.addWatch("01");
    dir.setFilterMode(kFilterHide);
    dir.record(Bytes{1});
    dir.record(Bytes{2});
    // Under hide with 01 watched, only the packet {2} is shown, so only it notifies.
    EXPECT_EQ(calls, 2);
    dir.setFilterMode(kFilterShowOnly);
    dir.record(Bytes{1});
    dir.record(Bytes{2});
    // Under show-only the roles swap, and only {1} notifies.
    EXPECT_EQ(calls, 3);
    dir.clearNotify();
    dir.record(Bytes{1});
    EXPECT_EQ(calls, 3);
    dir.setEnabled(false);
    dir.setNotify([](void* c) { ++*static_cast<int*>(c); }, &calls);
    // A disabled direction does not notify, even with a callback set.
    dir.record(Bytes{1});
    EXPECT_EQ(calls, 3);
}

TEST(OneWayPackRec, ExportLinesInViewOrder) {
    tagOnePackData data;
    data.Serial = 12;
    data.TimeText = "09:05:01";
    data.SessionID = 0xBEEF;
    data.PackOrder = -3;
    data.Data = {0xFF, 0xCC};
    data.HexText = "FF CC ";
    // Serial, time in brackets, session id in lower-case hex with its signed pack order, byte
    // count in parentheses, then the hex text and CRLF.
    EXPECT_EQ(FormatExportLine(data), "12 [09:05:01] [0xbeef:-3](2) FF CC \r\n");

    OneWayPackRec dir("Export Send");
    dir.setEnabled(true);
    dir.record(Bytes{0x11}, 1, 1);
    dir.record(Bytes{0x22}, 2, 2);
    dir.addWatch("22");
    dir.setFilterMode(kFilterShowOnly);
    dir.rebuildView();
    // Export walks the rebuilt view, so the hidden record 1 is absent and the text begins with
    // record 2.
    const std::string text = dir.exportShown();
    EXPECT_EQ(text.find("1 ["), std::string::npos);
    EXPECT_EQ(text.rfind("2 [", 0), 0u);
    EXPECT_NE(text.find("] [0x2:2](1) 22 \r\n"), std::string::npos);
}

// A writer thread records without pause while this thread rebuilds, reads, clears and edits
// watches; the test passes if it ends without a crash or hang.
TEST(OneWayPackRec, RecordingWhileTheViewReadsAndClears) {
    OneWayPackRec dir("Race Recv");
    dir.setEnabled(true);
    dir.setFilterMode(kFilterHide);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const Bytes p = {1, 2, 3};
        while (!stop) dir.record(p);
    });
    for (int i = 0; i < 2000; ++i) {
        dir.addWatch("02");
        int n = dir.rebuildView();
        if (n > 0) (void)dir.shownAt(n - 1);
        if (i % 100 == 0) dir.clear();
        dir.clearWatches();
    }
    stop = true;
    writer.join();
    SUCCEED();
}

// The window's tabs follow the creation order; the links find their recorders by these ids.
TEST(PackRecorderManager, MakesTheGateRecordersInTabOrder) {
    PackRecorderManager manager;
    manager.createGateRecorders();
    ASSERT_EQ(manager.recorderCount(), 3);
    const std::pair<int, const char*> expected[] = {
        {3, "RouteServer Recv"}, {7, "VevIdor Recv"}, {0, "UserDefine Recv"}};
    for (int i = 0; i < 3; ++i) {
        // Ids follow tab order 3, 7, 0 rather than numeric order.
        EXPECT_EQ(manager.recorderAt(i)->id(), expected[i].first);
        EXPECT_EQ(manager.recorderAt(i)->recv().name(), expected[i].second);
    }
}

TEST(PackRecorderManager, CreatesFindsAndSwitchesRecorders) {
    PackRecorderManager manager;
    PackRecorder* route = manager.createRecorder("RouteServer", 3);
    PackRecorder* gate = manager.createRecorder("VevIdor", 7);
    PackRecorder* user = manager.createRecorder("UserDefine", 0);
    EXPECT_EQ(manager.recorderCount(), 3);
    EXPECT_EQ(manager.recorderAt(0), route);
    EXPECT_EQ(manager.recorderAt(2), user);
    EXPECT_EQ(manager.recorderAt(3), nullptr);
    EXPECT_EQ(manager.recorderFor(7), gate);
    EXPECT_EQ(manager.recorderFor(5), nullptr);
    EXPECT_EQ(route->recv().name(), "RouteServer Recv");
    EXPECT_EQ(route->send().name(), "RouteServer Send");
    EXPECT_EQ(gate->id(), 7);

    // enableAll switches both directions of every recorder.
    manager.enableAll(true);
    EXPECT_TRUE(user->recv().enabled());
    EXPECT_TRUE(user->send().enabled());
    int calls = 0;
    route->recv().setNotify([](void* c) { ++*static_cast<int*>(c); }, &calls);
    // The manager-wide clearNotify removes the callback set just before, so the next record calls
    // nothing.
    manager.clearNotify();
    route->recv().record(Bytes{1});
    EXPECT_EQ(calls, 0);
    manager.enableAll(false);
    EXPECT_FALSE(route->recv().enabled());
    EXPECT_EQ(&GetPackRecorderManager(), &GetPackRecorderManager());
}

}  // namespace
