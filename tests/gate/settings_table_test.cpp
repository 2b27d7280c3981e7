// The settings rows: their consistency, the typed getters, the reload's use of the policies and
// the README's settings table.
#include "base/settings_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diag/settings_read.h"
#include "gate/gate_settings.h"
#include "gate/settings_reload.h"
#include "tests/packet/log_capture.h"
#include "tests/support/child_process.h"

namespace {

using settings::Id;
using settings::Row;

// Values as the file's texts; a key without a value answers the caller's fallback.
class MapSettings final : public SettingsObject {
  public:
    // Key to value text. A key that is absent makes every getter return the caller's fallback.
    std::map<std::string, std::string> values;

    bool open(const char*, const char*) override { return true; }
    bool save() override { return true; }
    bool getBool(const char* key, bool fallback) override {
        auto it = values.find(key);
        // Only the text "1" reads as true; any other text reads as false.
        return it == values.end() ? fallback : it->second == "1";
    }
    int getInt(const char* key, int fallback) override {
        auto it = values.find(key);
        // std::stoi throws on text that is not a number; the tests here store only numbers.
        return it == values.end() ? fallback : std::stoi(it->second);
    }
    const char* getString(const char* key, const char* fallback) override {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second.c_str();
    }
    // The setters store texts in the same form the getters parse, so a value written can be read
    // back.
    void setBool(const char* key, bool value) override { values[key] = value ? "1" : "0"; }
    void setString(const char* key, const char* value) override { values[key] = value; }
    void setInt(const char* key, int value) override { values[key] = std::to_string(value); }
    // Declared defaults are dropped, so a missing key answers the fallback passed by
    // settings::GetInt and the other getters, which must therefore pass the row's default
    // themselves.
    void defaultBool(const char*, bool) override {}
    void defaultInt(const char*, int) override {}
    void defaultString(const char*, const char*) override {}
    const char* fileName() override { return ""; }
    const char* lastError() override { return ""; }
};

std::string Lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(SettingsTableTest, RowsAreUniqueAndTheirDefaultsLieInTheirRanges) {
    std::set<std::pair<settings::File, std::string>> keys;
    for (const Row& row : settings::kRows) {
        SCOPED_TRACE(row.key);
        // Keys are compared in lower case within each file, so two keys that differ only in case
        // count as declared twice.
        EXPECT_TRUE(keys.insert({row.file, Lower(row.key)}).second) << "key declared twice";
        // FindRow given the lower-case key must return this very row, which shows that lookup
        // ignores case.
        EXPECT_EQ(settings::FindRow(row.file, Lower(row.key)), &row);
        // Every row needs a description; it fills the last column of the README table.
        EXPECT_GT(std::strlen(row.description), 0u);
        switch (row.kind) {
            case settings::Kind::kText:
                EXPECT_NE(row.text, nullptr);
                break;
            case settings::Kind::kYesNo:
                EXPECT_TRUE(row.number == 0 || row.number == 1);
                break;
            case settings::Kind::kInteger:
                // A range may be a single value, but the default must lie inside it.
                EXPECT_LE(row.low, row.high);
                EXPECT_GE(row.number, row.low);
                EXPECT_LE(row.number, row.high);
                break;
        }
    }
    // Both gate files share a section: one key may not live in both.
    for (const Row& row : settings::kRows) {
        if (row.file == settings::File::kMain) {
            // A key of the main file must not also be found among the local file's rows.
            EXPECT_EQ(settings::FindRow(settings::File::kLocal, row.key), nullptr) << row.key;
        }
    }
}

TEST(SettingsTableTest, ReloadPoliciesFollowWhereEachSettingIsTaken) {
    // Taken only when the gate starts: the listener, the capacity, the route link's address and
    // binding, the instance sign, the server id, the I/O threads, the scheduling policy and the
    // console (opened once per process).
    const std::set<Id> restart = {
        Id::kRouteAddress, Id::kInstanceSign,          Id::kClientPort,    Id::kCapacity,
        Id::kRoutePort,    Id::kBindAddress,           Id::kBindToAddress, Id::kServerIdOffset,
        Id::kNetIoThreads, Id::kBatchScheduling,       Id::kConsoleBind,   Id::kConsolePort,
        Id::kMetricsPort,  Id::kConsoleMaxConnections, Id::kConsoleHosts,  Id::kConsoleAllowRemote};
    for (const Row& row : settings::kRows) {
        SCOPED_TRACE(row.key);
        // Rows of the error-notice file are never reloaded; every other row is restart or live,
        // depending on whether it is in the set above.
        if (row.file == settings::File::kErrorNotice) {
            EXPECT_EQ(row.reload, settings::Reload::kNever);  // a reload does not read its file
        } else if (restart.count(row.id) != 0) {
            EXPECT_EQ(row.reload, settings::Reload::kRestart);
        } else {
            EXPECT_EQ(row.reload, settings::Reload::kLive);
        }
    }
}

TEST(SettingsTableTest, GettersAnswerTheRowsDefaultsAndRanges) {
    // MapSettings ignores declared defaults, so these answers come from the fallbacks the getters
    // pass in.
    MapSettings object;  // nothing declared: a missing key shows the row's default
    EXPECT_EQ(settings::GetInt(object, Id::kStatusPort), 21888);
    EXPECT_TRUE(settings::GetBool(object, Id::kAutoConnect));
    EXPECT_EQ(settings::GetString(object, Id::kRouteAddress), "127.0.0.1");
    EXPECT_EQ(settings::GetInt(object, Id::kNoticeEventId), 22222);

    struct Case {
        Id id;
        const char* text;
        int expected;
    };
    // Each row says what happens to a value outside its range: it is clamped to the nearer end,
    // kept as it is, or replaced by the default. For example, -5 for the notice interval gives its
    // default of 60000, and -7 for the event id is inside a range that takes any value.
    const Case cases[] = {
        {Id::kStatusPort, "0", 1},          // clamped up
        {Id::kStatusPort, "70000", 65535},  // clamped down
        {Id::kStatusPort, "4000", 4000},    // inside
        {Id::kMinSendInterval, "-5", 0},
        {Id::kMaxClientPackPile, "0", 1},
        {Id::kRouteRecvBuffer, "0", 256},
        {Id::kAcceptMode, "5", 5},  // as it is: the filter switches itself off
        {Id::kPackFilterKind, "-3", -3},
        {Id::kNoticeInterval, "-5", 60000},  // the default
        {Id::kNoticeEventId, "-7", -7},      // any value
    };
    for (const Case& c : cases) {
        object.values[settings::RowOf(c.id).key] = c.text;
        EXPECT_EQ(settings::GetInt(object, c.id), c.expected) << settings::RowOf(c.id).key;
        // A second read must give the same answer.
        EXPECT_EQ(settings::GetInt(object, c.id), c.expected) << "asked again";
        // GetRawInt returns the stored value with no range applied, the same as std::stoi of the
        // text.
        EXPECT_EQ(settings::GetRawInt(object, c.id), std::stoi(c.text));
    }

    settings::SetBool(object, Id::kAutoConnect, false);
    EXPECT_FALSE(settings::GetBool(object, Id::kAutoConnect));
    // Text settings keep what was set, unchanged.
    settings::SetString(object, Id::kProxyFrom, "10.0.0.0/8");
    EXPECT_EQ(settings::GetString(object, Id::kProxyFrom), "10.0.0.0/8");
}

TEST(SettingsTableTest, AValueOutsideItsRangeIsSaidOncePerKeyAndValue) {
    testing_support::LogCapture log;
    MapSettings object;
    const char* key = settings::RowOf(Id::kDrainTimeLimit).key;
    // Values repeat and return after a different one: 90000 again after -1 gives no second
    // warning, so the test expects one warning per key and value.
    for (const char* text : {"90000", "90000", "-1", "90000", "-1"}) {
        object.values[key] = text;
        (void)settings::GetInt(object, Id::kDrainTimeLimit);
    }
    EXPECT_EQ(log.Count(kLevelWarn, "Setting DrainTimeLimit = 90000 is outside 0..86400; 86400"),
              1);
    EXPECT_EQ(log.Count(kLevelWarn, "Setting DrainTimeLimit = -1 is outside 0..86400; 0 is used"),
              1);
    // Read as it is: nothing to say.
    object.values[settings::RowOf(Id::kAcceptMode).key] = "9";
    (void)settings::GetInt(object, Id::kAcceptMode);
    // A row that reads outside values as they are logs no warning.
    EXPECT_EQ(log.Count(kLevelWarn, "cbb_AcceptMode"), 0);
}

// The real settings module, in a folder of its own.
class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept so that TearDown can return to the runner's folder; the settings module reads its
        // files from the current folder.
        previous_ = std::filesystem::current_path();
        std::filesystem::create_directories(dir_ / "Config");
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous_.c_str()), 0); }
    // dir_ is not relative to the current folder, so writing works whichever folder is current.
    void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }

    testing_support::TempDir dir_;
    std::string previous_;
};

TEST_F(SettingsFileTest, AReloadHoldsRestartRowsAndTakesLiveOnes) {
    // Content read when the gate starts; the files are rewritten below, before the reload.
    write("Config/Config.ini", "[KestServer]\nedt_Port=20000\nConsolePort=0\nlabMaxPack=10\n");
    write("KestZadoVezivi.ini", "[KestServer]\nedt_SrvIp=127.0.0.2\n");
    SettingsObject& main = gate::OpenSettings(settings::File::kMain);
    SettingsObject& local = gate::OpenSettings(settings::File::kLocal);
    write("Config/Config.ini", "[KestServer]\nedt_Port=20001\nConsolePort=19999\nlabMaxPack=11\n");
    write("KestZadoVezivi.ini", "[KestServer]\nedt_SrvIp=127.0.0.3\nedtMutexSign=other\n");

    std::vector<std::string> restart;
    EXPECT_TRUE(gate::ReloadSettingsFile(local, settings::File::kLocal, &restart));
    EXPECT_TRUE(gate::ReloadSettingsFile(main, settings::File::kMain, &restart));
    // Restart keys are reported in call order, local file first, and labMaxPack, a live key, is
    // not among them.
    EXPECT_EQ(restart,
              (std::vector<std::string>{"edt_SrvIp", "edtMutexSign", "edt_Port", "ConsolePort"}));
    // The restart rows keep the values they held before the reload, while the live labMaxPack
    // takes the new 11. kInstanceSign keeps its value too, although the file now sets it; the
    // original file did not set it, so that value is the row's default.
    EXPECT_EQ(settings::GetInt(main, Id::kClientPort), 20000);
    EXPECT_EQ(settings::GetInt(main, Id::kConsolePort), 0);
    EXPECT_EQ(settings::GetInt(main, Id::kMaxPackToSend), 11);
    EXPECT_EQ(settings::GetString(local, Id::kRouteAddress), "127.0.0.2");
    EXPECT_EQ(settings::GetString(local, Id::kInstanceSign), "ZadoVezivi");
}

// README.md, found from the working folder or the test's own folder upwards.
std::filesystem::path FindReadme() {
    std::vector<std::filesystem::path> starts = {std::filesystem::current_path()};
    std::error_code error;
    // /proc/self/exe gives the test binary's own path. If it cannot be read, the search starts
    // only from the working folder.
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) starts.push_back(self.parent_path());
    for (std::filesystem::path at : starts) {
        // Climbs one parent at a time, stopping before the root.
        for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
            // Requiring base/settings_table.h beside the README avoids taking an unrelated
            // README.md from further up.
            if (std::filesystem::exists(at / "README.md") &&
                std::filesystem::exists(at / "base/settings_table.h")) {
                return at / "README.md";
            }
        }
    }
    // An empty path; the test then fails with a message.
    return {};
}

// The README line of a row.
std::string ReadmeLine(const Row& row) {
    std::string file = settings::InfoOf(row.file).name;
    for (char& c : file) {
        // Backslashes in the file name become forward slashes.
        if (c == '\\') c = '/';
    }
    std::string kind, value, range;
    switch (row.kind) {
        case settings::Kind::kText:
            kind = "text";
            // An empty default shows as "(empty)"; any other text is shown in backticks.
            value = *row.text != '\0' ? "`" + std::string(row.text) + "`" : "(empty)";
            break;
        case settings::Kind::kYesNo:
            kind = "yes-no";
            value = std::to_string(row.number);
            break;
        case settings::Kind::kInteger:
            kind = "integer";
            value = std::to_string(row.number);
            // The full int range shows as "any". A top of INT_MAX leaves the range open above, for
            // example "1..".
            if (row.low == INT_MIN && row.high == INT_MAX) {
                range = "any";
            } else {
                range = std::to_string(row.low) + ".." +
                        (row.high == INT_MAX ? std::string() : std::to_string(row.high));
            }
            if (row.outside == settings::Outside::kAsIs) range += ", outside read as is";
            if (row.outside == settings::Outside::kDefault) range += ", outside the default";
            break;
    }
    const char* reload = row.reload == settings::Reload::kLive      ? "live"
                         : row.reload == settings::Reload::kRestart ? "restart"
                                                                    : "never";
    // Columns in order: key, file, kind, default, range, reload policy, description. The README
    // line must match this text exactly.
    return "| `" + std::string(row.key) + "` | `" + file + "` | " + kind + " | " + value + " | " +
           range + " | " + reload + " | " + row.description + " |";
}

TEST(SettingsTableTest, TheReadmeListsEveryRowAsItIs) {
    const std::filesystem::path readme = FindReadme();
    ASSERT_FALSE(readme.empty()) << "README.md not found above " << std::filesystem::current_path();
    std::ifstream in(readme);
    std::vector<std::string> listed;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        // Each "## " heading resets the section; only the lines under exactly "## Settings" count.
        // Lines starting "| `" are the setting rows, and the header and separator lines are
        // skipped because they start differently.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Settings";
        if (inSection && line.rfind("| `", 0) == 0) listed.push_back(line);
    }
    std::vector<std::string> expected;
    for (const Row& row : settings::kRows) expected.push_back(ReadmeLine(row));
    std::ostringstream table;
    for (const std::string& line : expected) table << line << "\n";
    // The message prints the whole expected table, ready to copy into README.md.
    EXPECT_EQ(listed, expected) << "the rows of \"## Settings\" in README.md should read:\n"
                                << table.str();
}

}  // namespace
