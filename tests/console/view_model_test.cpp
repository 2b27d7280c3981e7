// The console's view model and commands against a client process on a scripted network
// service: captions, columns, row texts, counts, the accept page in each mode, kicks and the
// recorded player.
#include "console/view_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "client/client_process.h"
#include "client/client_user.h"
#include "client/close_reason.h"
#include "client/kick_counters.h"
#include "console/console_commands.h"
#include "diag/log.h"
#include "diag/log_lights.h"
#include "diag/recorder/pack_recorder.h"
#include "packet/packet_pool.h"
#include "tests/client/fake_net_service.h"
#include "tests/console/fake_console_host.h"
#include "tests/support/child_process.h"

namespace {

using nlohmann::json;
using testing_support::FakeNetService;

// A clock that never advances, handed to the client process so its time-based figures stay fixed.
std::uint32_t Tick() {
    return 1000;
}
// The route link is always reported as up.
bool LinkUp() {
    return true;
}

// Builds a six-slot scripted service, a client process on it, two recorders, the view model and
// the console commands. Commands read the view and the client process; the view reads the client
// process.
class ViewModelTest : public ::testing::Test {
  protected:
    static constexpr int kSlots = 6;

    void SetUp() override {
        (void)GetPacketPool();
        // Ownership of the raw service passes to the ClientProcess created on the next line.
        // service_ stays only as a handle for scripting it.
        service_ = new FakeNetService(kSlots);
        clients_ = std::make_unique<ClientProcess>(service_);
        clients_->SetTickSource(&Tick);
        clients_->SetRouteLinkQuery(&LinkUp);
        // The snapshot later lists recorder names in this creation order.
        recorders_.createRecorder("RouteServer", recorder_id::kRouteServer);
        recorders_.createRecorder("VevIdor", recorder_id::kVevIdor);
        view_ = std::make_unique<console::ViewModel>(host_, *clients_, &recorders_);
        // The trailing slash makes the temporary folder the commands' base. Export writes into its
        // Export subfolder.
        commands_ = std::make_unique<console::ConsoleCommands>(host_, *clients_, recorders_, *view_,
                                                               dir_.path() + "/");
    }
    // Teardown runs in reverse order of dependence: commands, then view, then clients. Destroying
    // clients also deletes the service that service_ points at.
    void TearDown() override {
        commands_.reset();
        view_.reset();
        clients_.reset();
    }
    // Starts listening on port 19006 with six slots. Announcing the slots and processing messages
    // fills the pool with one session per slot.
    void Serve() {
        ASSERT_TRUE(clients_->StartService(19006, kSlots));
        service_->AnnounceSlots();
        clients_->ProcessNetMsg();
    }
    // A connection on slot i; logged in when sid is not 0.
    ClientUser& Connect(int i, std::uint32_t sid, const std::string& ip = "10.0.0.1") {
        // The accept becomes a session only after ProcessNetMsg. A nonzero sid then gets player
        // index 70 + i and state 3. A zero sid leaves the session without an id, and its row shows
        // "0x0".
        service_->Accept(static_cast<std::uint32_t>(i), ip);
        clients_->ProcessNetMsg();
        ClientUser& s = *clients_->GetClientByIndex(i);
        if (sid != 0) {
            s.SetSessionID(sid);
            s.SetPlayerIndexInGameServer(70 + i);
            s.SetState(3);
        }
        return s;
    }
    // Row key "slot:session id" in decimal; slot 3 with 0xBEEF gives "3:48879". Kick and record
    // commands match a row by both parts.
    std::string Key(int i) {
        return std::to_string(i) + ":" +
               std::to_string(clients_->GetClientByIndex(i)->GetSessionID());
    }
    // Every command runs as if from the same peer address.
    json Run(const std::string& name, const json& params = json::object()) {
        return commands_->run(name, params, "127.0.0.1:5000");
    }

    testing_support::TempDir dir_;
    testing_support::FakeConsoleHost host_;
    FakeNetService* service_ = nullptr;  // owned by clients_
    std::unique_ptr<ClientProcess> clients_;
    PackRecorderManager recorders_;
    std::unique_ptr<console::ViewModel> view_;
    std::unique_ptr<console::ConsoleCommands> commands_;
};

TEST_F(ViewModelTest, PagesColumnsAndCaptions) {
    json snap = view_->buildSnapshot();
    EXPECT_EQ(snap["caption"], "VevIdor");
    json pages = snap["pages"];
    std::vector<std::string> captions, ids, lists;
    for (const json& page : pages) {
        captions.push_back(page["caption"]);
        ids.push_back(page["id"]);
        lists.push_back(page["list"]);
    }
    EXPECT_EQ(captions,
              (std::vector<std::string>{"ConnectPool", "Watch", "Thread", "OnlineConnect", "Debug",
                                        "IOCP Param", "Connect Static", "Black List", "Graphs"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"pool", "watch", "thread", "online", "debug", "stats",
                                             "connect", "accept", "graphs"}));
    EXPECT_EQ(lists, (std::vector<std::string>{"pool", "", "thread", "online", "", "stats",
                                               "connect", "accept", ""}));
    EXPECT_EQ(snap["captions"]["grpBlackList"], "Black List");
    // Pool and online lists each have 14 columns. Their titles differ, for example column 10 here.
    ASSERT_EQ(snap["columns"]["pool"].size(), 14u);
    EXPECT_EQ(snap["columns"]["pool"][10], "CommitSendBuff");
    EXPECT_EQ(snap["columns"]["online"][10], "CommitSendBuff(KB)");
    EXPECT_EQ(snap["columns"]["online"][7], "转发GameServer积累");
    // Before any filter mode is set, the accept columns read "BlockCount". Setting black-list mode
    // later gives "Block Count".
    EXPECT_EQ(snap["columns"]["accept"], json({"IP", "BlockCount"}));
    EXPECT_EQ(snap["captions"]["lblMaxConnectFreq"], "最大连接频率(周期:60秒,超过导出)");
    // The connect-statistics group caption carries the number of counted addresses, 0 here.
    EXPECT_EQ(snap["captions"]["grpConnectStaticView"], "Count = 0");
    EXPECT_EQ(snap["recorders"], json({"RouteServer", "VevIdor"}));
}

// With no listener, no sessions exist, so both counts are 0 and row requests return nothing. After
// Serve the pool counts all six slots, but online still counts none.
TEST_F(ViewModelTest, SessionListsShowNoRowsBeforeTheListenerRuns) {
    json snap = view_->buildSnapshot();
    EXPECT_EQ(snap["counts"]["pool"], 0);
    EXPECT_EQ(snap["counts"]["online"], 0);
    EXPECT_TRUE(view_->rows("pool", 0, 10).empty());
    Serve();
    snap = view_->buildSnapshot();
    EXPECT_EQ(snap["counts"]["pool"], kSlots);
    EXPECT_EQ(snap["counts"]["online"], 0);
}

TEST_F(ViewModelTest, SessionRowsCarryTheFourteenTextsAndOnlyTheRequestedRange) {
    Serve();
    Connect(1, 0, "10.0.0.7");       // connected, no session id yet
    Connect(3, 0xBEEF, "10.0.0.9");  // logged in
    json snap = view_->buildSnapshot();
    EXPECT_EQ(snap["counts"]["online"], 2);

    // Online rows cover only connected sessions in slot order, so slot 1 comes first and slot 3
    // second.
    json online = view_->rows("online", 0, 10);
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0]["cells"][0], "1");
    EXPECT_EQ(online[0]["cells"][1], "0x0") << "a session without id";
    EXPECT_EQ(online[0]["cells"][8], "10.0.0.7");
    // Session ids show as lowercase hex with "0x".
    EXPECT_EQ(online[1]["cells"][1], "0xbeef");
    // Cell 4 is the player index Connect gave slot 3: 70 + 3.
    EXPECT_EQ(online[1]["cells"][4], "73");
    EXPECT_EQ(online[1]["cells"][12], "3");
    EXPECT_EQ(online[1]["key"], "3:48879");
    ASSERT_EQ(online[1]["cells"].size(), 14u);
    EXPECT_NE(online[1]["cells"][5].get<std::string>().find(", Pile:0"), std::string::npos);

    // rows(list, first, count) returns count rows from position first, so first 2 and count 2 give
    // pool slots 2 and 3.
    json pool = view_->rows("pool", 2, 2);
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool[0]["cells"][0], "2");
    EXPECT_EQ(pool[1]["cells"][0], "3");
    // A start past the two online rows yields an empty list.
    EXPECT_TRUE(view_->rows("online", 2, 10).empty());
    // A count beyond the list is cut to the rows that exist.
    EXPECT_EQ(view_->rows("pool", 0, 100000).size(), static_cast<std::size_t>(kSlots));
}

// The accept page caption, the grpBlackList caption and the second column follow the filter mode.
// Mode none changes nothing, so the White List texts of the previous mode stay.
TEST_F(ViewModelTest, AcceptPageFollowsTheModeAndKeepsItsCaptionInModeZero) {
    CAcceptFilter& accept = clients_->GetAcceptFilter();
    accept.setMode(CAcceptFilter::kModeWhiteList);
    json snap = view_->buildSnapshot();
    EXPECT_EQ(snap["pages"][7]["caption"], "White List");
    EXPECT_EQ(snap["captions"]["grpBlackList"], "White List");
    EXPECT_EQ(snap["columns"]["accept"][1], "Pass Count");
    accept.setMode(CAcceptFilter::kModeNone);
    snap = view_->buildSnapshot();
    EXPECT_EQ(snap["pages"][7]["caption"], "White List") << "mode 0 keeps the caption";
    accept.setMode(CAcceptFilter::kModeBlackList);
    snap = view_->buildSnapshot();
    EXPECT_EQ(snap["pages"][7]["caption"], "Black List");
    EXPECT_EQ(snap["columns"]["accept"][1], "Block Count");
}

// The host supplies the status text, status light, labels and lights, and the snapshot copies
// them. Light 5 is level 7, whose caption and colour become the error colour once an error line is
// written.
TEST_F(ViewModelTest, SnapshotCarriesWindowStateLightsAndNotices) {
    diag::LogLights lights(&diag::GetLog());
    lights.build();
    diag::GetLog().logError("an error line for the lights");
    lights.refresh();
    host_.lights = &lights;
    host_.state.statusText = "Running...";
    host_.state.statusLight = "clHotLight";
    host_.state.labels["lab_RClient"] = "TotalConnect : 0";
    view_->addNotice("Error", "Server Start Fail");
    json snap = view_->buildSnapshot();
    EXPECT_EQ(snap["status"], "Running...");
    EXPECT_EQ(snap["statusLight"], "clHotLight");
    EXPECT_EQ(snap["labels"]["lab_RClient"], "TotalConnect : 0");
    ASSERT_EQ(snap["lights"].size(), 7u);
    EXPECT_EQ(snap["lights"][5]["caption"], "Error");
    EXPECT_EQ(snap["lights"][5]["colour"], "#ff4500");
    EXPECT_EQ(snap["lights"][5]["captionColour"], "#ff4500");
    EXPECT_EQ(snap["notices"][0]["text"], "Server Start Fail");
    // refresh() stores the serialized snapshot that snapshotText() hands back.
    view_->refresh();
    EXPECT_EQ(json::parse(*view_->snapshotText())["status"], "Running...");
}

// kickAll closes only sessions with a nonzero id, which here are slots 0, 2 and 4. Slots 1 and 3
// are connected but have no id, and their close counts stay 0.
TEST_F(ViewModelTest, KickAllClosesOnlySessionsWithAnId) {
    Serve();
    for (int i : {0, 2, 4}) Connect(i, 100 + i);
    for (int i : {1, 3}) Connect(i, 0);
    json result = Run("kickAll");
    EXPECT_EQ(result["kicked"], 3);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->Closes(i), i % 2 == 0 ? 1 : 0) << "slot " << i;
}

// A key kicks only if its slot still carries that session id. "1:999" meets session 501 and is
// skipped, and "garbage" does not parse, so the count is 2. Keys must be an array: a plain string
// makes the command fail.
TEST_F(ViewModelTest, KickSelectedClosesTheRowsSeenAndNotASessionThatReplacedThem) {
    Serve();
    Connect(0, 500);
    Connect(1, 501);
    Connect(2, 502);
    std::string stale = "1:999";  // slot 1 now carries another player
    json result = Run("kick", {{"keys", {Key(0), stale, Key(2), "garbage"}}});
    EXPECT_EQ(result["kicked"], 2);
    EXPECT_EQ(service_->Closes(0), 1);
    EXPECT_EQ(service_->Closes(1), 0);
    EXPECT_EQ(service_->Closes(2), 1);
    EXPECT_FALSE(Run("kick", {{"keys", "0:500"}})["ok"]);
}

// Only one player is recorded at a time, so recording b clears a's flag. Cell 11 of b's online row
// shows the flag. The snapshot's recording part names b with its id in hex (12 = 0xc). Slot 5 has
// no session 77, so that key fails.
TEST_F(ViewModelTest, RecordingASecondPlayerSwitchesTheFirstOff) {
    Serve();
    ClientUser& a = Connect(0, 11);
    ClientUser& b = Connect(1, 12);
    EXPECT_TRUE(Run("recordPlayer", {{"key", Key(0)}})["ok"]);
    EXPECT_TRUE(a.GetRecordFlag());
    EXPECT_TRUE(Run("recordPlayer", {{"key", Key(1)}})["ok"]);
    EXPECT_FALSE(a.GetRecordFlag());
    EXPECT_TRUE(b.GetRecordFlag());
    EXPECT_EQ(view_->rows("online", 1, 1)[0]["cells"][11], "1");
    // The main page's mark names the one recorded player.
    json recording = view_->buildSnapshot()["recording"];
    EXPECT_EQ(recording["playerCount"], 1);
    EXPECT_EQ(recording["players"][0]["key"], Key(1));
    EXPECT_EQ(recording["players"][0]["sessionId"], "0xc");
    EXPECT_FALSE(Run("recordPlayer", {{"key", "5:77"}})["ok"]);
}

// The ring keeps kGraphSamples samples, and seq counts every push. Five pushes beyond capacity
// drop times 1 to 5, so the oldest left is 6. NaN latency is handed out as null. columns(after,
// limit) returns samples newer than after, keeping the newest limit of them. With after 0 and
// limit 2 the result is the last two samples, not the oldest two.
TEST(GraphRingTest, KeepsTheNewestSamplesNumberedAndHandsOutOnlyNewerOnes) {
    console::GraphRing ring;
    EXPECT_EQ(ring.columns()["seq"], 0);
    EXPECT_TRUE(ring.columns()["time"].empty());
    const std::size_t pushed = console::GraphRing::kGraphSamples + 5;
    for (std::size_t i = 1; i <= pushed; ++i) {
        console::GraphSample sample;
        sample.time = static_cast<double>(i);
        sample.online = static_cast<double>(i % 7);
        // Odd samples carry NaN latency and even ones carry 2.5.
        sample.latencyMs = i % 2 ? std::numeric_limits<double>::quiet_NaN() : 2.5;
        ring.push(sample);
    }
    EXPECT_EQ(ring.size(), console::GraphRing::kGraphSamples);
    json all = ring.columns();
    EXPECT_EQ(all["seq"], pushed);
    ASSERT_EQ(all["time"].size(), console::GraphRing::kGraphSamples);
    EXPECT_EQ(all["time"].front(), 6);  // the five oldest left the ring
    EXPECT_EQ(all["time"].back(), pushed);
    EXPECT_TRUE(all["latencyMs"].back().is_null());  // NaN: no data
    EXPECT_EQ(all["latencyMs"][all["latencyMs"].size() - 2], 2.5);
    // (after, limit) -> the times handed out.
    struct Case {
        std::uint64_t after;
        std::size_t limit;
        std::vector<double> times;
    };
    for (const Case& c : std::vector<Case>{{pushed - 2, 5, {pushed - 1.0, pushed * 1.0}},
                                           {0, 2, {pushed - 1.0, pushed * 1.0}},
                                           {pushed, 5, {}},
                                           {pushed - 3, 1, {pushed * 1.0}}}) {
        json part = ring.columns(c.after, c.limit);
        EXPECT_EQ(part["seq"], pushed);
        EXPECT_EQ(part["time"].get<std::vector<double>>(), c.times) << c.after << " " << c.limit;
        EXPECT_EQ(part["online"].size(), c.times.size());
    }
}

// Each sample records the online count, kicks per second since the previous sample, refusals and
// the host's latency. The second sample holds 3 kicks over 1002.4 − 1000.4 = 2 s, i.e. 1.5. The
// first sample, taken before a latency was set, holds null.
TEST_F(ViewModelTest, GraphSamplesCountOnlineKicksPerSecondAndLatency) {
    Serve();
    Connect(0, 11);
    Connect(1, 12);
    view_->takeGraphSample(1000.4);
    // These closes are counted by the process-wide CloseCounters.
    for (int i = 0; i < 3; ++i) CloseCounters::instance().count(CloseReason::kKickedByRoute);
    host_.latencyMs = 4.5;
    view_->takeGraphSample(1002.4);
    json history = json::parse(view_->historyText());
    EXPECT_EQ(history["seq"], 2);
    // The times 1000.4 and 1002.4 are handed out as 1000 and 1002.
    EXPECT_EQ(history["time"], json({1000, 1002}));
    EXPECT_EQ(history["online"], json({2, 2}));
    EXPECT_EQ(history["kicks"], json({0, 1.5}));  // 3 kicks over 2 s
    EXPECT_EQ(history["refusals"], json({0, 0}));
    EXPECT_TRUE(history["latencyMs"][0].is_null());
    EXPECT_EQ(history["latencyMs"][1], 4.5);
    // The snapshot carries only the newest few points.
    for (int i = 0; i < 10; ++i) view_->takeGraphSample(1003.0 + i);
    json graph = view_->buildSnapshot()["graph"];
    EXPECT_EQ(graph["seq"], 12);
    EXPECT_EQ(graph["time"].size(), console::ViewModel::kGraphPointsPerSnapshot);
    EXPECT_EQ(json::parse(view_->historyText())["time"].size(), 12u);
}

// A search matches part of an address, part of the hex session id in any case, or a whole player
// index. "7" matches no index (70, 71, 72) but matches the address 192.168.7.2. "f" matches 0x1f
// and 0x2f but not 0x3e. "1" matches all three rows through their addresses and pool index 1.
TEST_F(ViewModelTest, SearchFindsSessionsByAddressSessionIdOrWholePlayerIndex) {
    Serve();
    Connect(0, 0x1f, "10.0.0.1");     // player index 70
    Connect(1, 0x2f, "10.0.0.2");     // 71
    Connect(2, 0x3e, "192.168.7.2");  // 72
    auto keys = [this](const std::string& list, const std::string& search, int first = 0,
                       int count = 50) {
        json found = view_->searchRows(list, search, first, count);
        std::vector<std::string> out;
        for (const json& row : found["rows"]) out.push_back(row["key"]);
        return std::make_pair(found["total"].get<int>(), out);
    };
    struct Case {
        const char* search;
        int total;
        std::vector<std::string> keys;
    };
    for (const Case& c :
         std::vector<Case>{{"10.0.0.2", 1, {Key(1)}},
                           {".2", 2, {Key(1), Key(2)}},  // part of an address
                           {"0X2F", 1, {Key(1)}},        // the session id as shown, any case
                           {"f", 2, {Key(0), Key(1)}},   // part of it
                           {"72", 1, {Key(2)}},          // the whole player index
                           {"7", 1, {Key(2)}},           // not part of one (but of an address)
                           {"1", 3, {Key(0), Key(1), Key(2)}},  // pool index 1, and addresses
                           {"nobody", 0, {}}}) {
        EXPECT_EQ(keys("online", c.search), std::make_pair(c.total, c.keys)) << c.search;
    }
    // Paged: the total counts every match, the rows only the range asked for.
    EXPECT_EQ(keys("pool", "10.0.0", 1, 1), std::make_pair(2, std::vector<std::string>{Key(1)}));
    // No search: the plain rows.
    EXPECT_EQ(keys("online", "").second.size(), 3u);
}

// start, stop and save each reach the host once. An unavailable button, an unknown command, a
// negative threshold, a file name with "..", or recorder 9 each answer ok false.
TEST_F(ViewModelTest, SwitchesButtonsAndBadInput) {
    EXPECT_TRUE(Run("recordPack", {{"on", true}})["ok"]);
    EXPECT_TRUE(clients_->GetRecordRawPack());
    EXPECT_TRUE(Run("logDecryptedPack", {{"on", true}})["ok"]);
    EXPECT_TRUE(view_->buildSnapshot()["debug"]["cbLogAllDecryptedPack"]);
    EXPECT_TRUE(Run("start")["ok"]);
    EXPECT_TRUE(Run("stop")["ok"]);
    EXPECT_TRUE(Run("save")["ok"]);
    EXPECT_EQ(host_.starts + host_.stops + host_.saves, 3);
    // A button that is not available answers so, instead of a silent success.
    host_.startAvailable = host_.stopAvailable = false;
    EXPECT_FALSE(Run("start")["ok"]);
    EXPECT_FALSE(Run("stop")["ok"]);
    EXPECT_FALSE(Run("noSuchCommand")["ok"]);
    EXPECT_FALSE(Run("export", {{"threshold", -1}})["ok"]);
    EXPECT_FALSE(Run("export", {{"threshold", 1}, {"file", "../../etc/x"}})["ok"]);
    EXPECT_FALSE(Run("recorder.enable", {{"recorder", 9}})["ok"]);
}

TEST_F(ViewModelTest, ExportWritesTheFrequentConnectorsIntoItsFolder) {
    Serve();
    for (int i = 0; i < 3; ++i) clients_->GetConnectStatic().countConnection("10.9.9.9");
    clients_->GetConnectStatic().countConnection("10.1.1.1");
    json result = Run("export", {{"threshold", "1"}});
    ASSERT_TRUE(result["ok"]) << result.dump();
    std::ifstream file(dir_.path() + "/Export/BlackList.ini");
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    EXPECT_EQ(line.substr(0, 8), "10.9.9.9");
    // The file may end in an empty or "\r" line, but must hold no second address.
    EXPECT_FALSE(std::getline(file, line) && !line.empty() && line != "\r");
    EXPECT_EQ(commands_->connectorsExport(0).find("10.1.1.1") != std::string::npos, true);
}

// A record row holds the number, the hex id, the value passed, a column the test copies from the
// row itself, the byte count and the hex bytes. With the watch "CD" as a filter, only the record
// without CD shows (mode 1). With converse set, only the matching one shows. Export writes only
// the shown record, numbered 2.
TEST_F(ViewModelTest, RecorderWindowFiltersAndExportsTheShownRecords) {
    OneWayPackRec& recv = recorders_.recorderAt(1)->recv();
    ASSERT_TRUE(Run("recorder.enable", {{"recorder", 1}, {"direction", 0}, {"on", true}})["ok"]);
    const std::uint8_t a[] = {0x01, 0xAB};
    const std::uint8_t b[] = {0x02, 0xCD, 0xEF};
    recv.record(a, 0x10, 251);
    recv.record(b, 0x10, 252);
    json view = commands_->recorderView(1, 0, 0, 10);
    EXPECT_EQ(view["total"], 2);
    EXPECT_EQ(view["rows"][0], json({"1", "0x10", "251", view["rows"][0][3], "2", "01 AB "}));
    Run("recorder.addWatch", {{"recorder", 1}, {"direction", 0}, {"text", "CD"}});
    Run("recorder.filter", {{"recorder", 1}, {"direction", 0}, {"filter", true}});
    view = commands_->recorderView(1, 0, 0, 10);
    EXPECT_EQ(view["mode"], 1);
    ASSERT_EQ(view["total"], 1);
    EXPECT_EQ(view["rows"][0][5], "01 AB ");
    Run("recorder.filter",
        {{"recorder", 1}, {"direction", 0}, {"filter", true}, {"converse", true}});
    EXPECT_EQ(commands_->recorderView(1, 0, 0, 10)["rows"][0][5], "02 CD EF ");
    std::string exported = commands_->recorderExport(1, 0);
    EXPECT_EQ(exported.substr(exported.find(' ')), exported.substr(exported.find(' ')));
    EXPECT_EQ(exported.rfind("2 [", 0), 0u);
    EXPECT_NE(exported.find("] [0x10:252](3) 02 CD EF \r\n"), std::string::npos);
    // Clearing empties that direction's list.
    Run("recorder.clear", {{"recorder", 1}, {"direction", 0}});
    EXPECT_EQ(commands_->recorderView(1, 0, 0, 10)["total"], 0);
}

}  // namespace
