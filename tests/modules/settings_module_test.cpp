// The settings module "KvConfig.so" loaded for real: defaults, files, save, texts, threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "modules/settings_object.h"
#include "tests/modules/module_loader.h"

namespace {

namespace fs = std::filesystem;
using testmodules::Export;
using testmodules::TempDir;

// Runs each test in an empty working directory, with a settings object of the module.
class SettingsModule : public ::testing::Test {
  protected:
    // The working directory moves into the temp directory only after the exports are found, so the
    // relative paths in the tests land there. A failed ASSERT returns before current_path changes,
    // which leaves TearDown restoring the unchanged path.
    void SetUp() override {
        create_ = Export<CreateConfigFn>("KvConfig.so", "CreateConfig");
        free_ = Export<FreeConfigFn>("KvConfig.so", "FreeConfig");
        ASSERT_NE(create_, nullptr);
        ASSERT_NE(free_, nullptr);
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    // Each object from Create is released through the module's own FreeConfig before the old
    // working directory comes back.
    void TearDown() override {
        for (SettingsObject* object : objects_) free_(object);
        fs::current_path(previous_);
    }

    // Records the object so that TearDown frees it. The returned reference points to the object,
    // not into the vector, so it stays valid as objects_ grows.
    SettingsObject& Create() {
        objects_.push_back(create_());
        return *objects_.back();
    }

    // Writes in binary mode so the bytes land exactly as given, including an embedded NUL. Missing
    // parent folders are created first.
    static void Write(const fs::path& path, const std::string& text) {
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // The main window's way: open, then declare a few defaults.
    static void DeclareMain(SettingsObject& s) {
        // Five defaults, three of them of different kinds, that the tests read back later.
        s.defaultInt("edt_Port", 19006);
        s.defaultInt("cbb_ThreadNum", 1500);
        s.defaultString("edtClientBindIP", "127.0.0.1");
        s.defaultBool("cbAutoConnect", true);
        s.defaultBool("cbBindIP", false);
    }

    TempDir dir_;
    fs::path previous_;
    CreateConfigFn create_ = nullptr;
    FreeConfigFn free_ = nullptr;
    std::vector<SettingsObject*> objects_;
};

TEST_F(SettingsModule, MissingFileAnswersDeclaredDefaultsOverFallbacks) {
    SettingsObject& s = Create();
    // Opening a file that does not exist still succeeds. The path may use backslashes.
    ASSERT_TRUE(s.open("Config\\Config.ini", "KestServer"));
    DeclareMain(s);
    EXPECT_EQ(s.getInt("edt_Port", 0), 19006);
    EXPECT_EQ(s.getInt("cbb_ThreadNum", 0), 1500);
    EXPECT_STREQ(s.getString("edtClientBindIP", ""), "127.0.0.1");
    EXPECT_TRUE(s.getBool("cbAutoConnect", false));
    EXPECT_FALSE(s.getBool("cbBindIP", true));
    // Keys without value or default answer the caller's fallback.
    EXPECT_EQ(s.getInt("undeclared", 7), 7);
    EXPECT_STREQ(s.getString("undeclared", "fb"), "fb");
    // fileName answers the path exactly as given, with its backslashes.
    EXPECT_STREQ(s.fileName(), "Config\\Config.ini");
    EXPECT_FALSE(fs::exists("Config"));  // opening creates nothing
}

TEST_F(SettingsModule, FileValuesWinAndBadNumbersReadAsMissing) {
    // Only the [KestServer] section counts, so edt_Port=1 under [Other] is ignored. EDT_PORT still
    // reaches edt_Port, so keys match without regard to case.
    Write("Config/Config.ini",
          "; comment\n[Other]\nedt_Port=1\n[KestServer]\nEDT_PORT=2000\nbad=12x\nhuge=99999999999\n"
          "spaced = 42 \nhex=0x10\nmin=-2147483648\nyes=Yes\nno=off\nmaybe=perhaps\n");
    SettingsObject& s = Create();
    ASSERT_TRUE(s.open("Config\\Config.ini", "KestServer"));
    DeclareMain(s);
    // Both keys have a declared default, so an unreadable value falls back to 5 or 6 rather than
    // to the caller's -1.
    s.defaultInt("bad", 5);
    s.defaultInt("huge", 6);
    s.defaultBool("maybe", true);
    struct IntCase {
        const char* key;
        int expected;
    };
    // "12x" is not a whole number, so it reads as missing and gives 5. 99999999999 does not fit an
    // int and gives 6. " 42 " is trimmed to 42, 0x10 reads as 16, and -2147483648 is still in
    // range.
    for (IntCase c :
         {IntCase{"edt_Port", 2000}, IntCase{"bad", 5}, IntCase{"huge", 6}, IntCase{"spaced", 42},
          IntCase{"hex", 16}, IntCase{"min", INT_MIN}, IntCase{"cbb_ThreadNum", 1500}}) {
        EXPECT_EQ(s.getInt(c.key, -1), c.expected) << c.key;
    }
    EXPECT_TRUE(s.getBool("yes", false));
    EXPECT_FALSE(s.getBool("no", true));
    EXPECT_TRUE(s.getBool("maybe", false));  // not a yes/no: the declared default
    // With no value and no default, the caller's fallback applies.
    EXPECT_FALSE(s.getBool("unknown", false));
}

TEST_F(SettingsModule, UnreadableOrMalformedFileIsRefusedAndDefaultsRemain) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Each text must be refused with exactly this lastError. The NUL case is 28 bytes long so that
    // the NUL survives into the string. 5 << 20 bytes is over the 4194304-byte limit.
    const Case cases[] = {
        {"[KestServer]\nedt_Port=2000\nthis line has no equals sign\n",
         "line 3: not a key=value line, a [section] or a comment"},
        {"[KestServer\nedt_Port=2000\n", "line 1: a section name without its closing \"]\""},
        {"[KestServer]\n=2000\n", "line 2: a value without a key"},
        {std::string("[KestServer]\nedt_Port=2000\n\0\n", 28), "line 3: holds a NUL byte"},
        {std::string(5u << 20, 'x'), "larger than 4194304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Write("bad.ini", c.text);
        SettingsObject& s = Create();
        EXPECT_FALSE(s.open("bad.ini", "KestServer"));
        EXPECT_EQ(std::string(s.lastError()), c.error);
        DeclareMain(s);
        // After a refused open, the declared defaults still answer as usual.
        EXPECT_EQ(s.getInt("edt_Port", 0), 19006);
    }
    // A directory whose name ends in .ini is refused as not being a regular file.
    fs::create_directory("adirectory.ini");
    SettingsObject& dir = Create();
    EXPECT_FALSE(dir.open("adirectory.ini", "KestServer"));
    EXPECT_EQ(std::string(dir.lastError()), "not a regular file");
    Write("good.ini", "[KestServer]\nedt_Port=2000\n");
    // The same object can open again after a failure, and a successful open clears lastError.
    EXPECT_TRUE(dir.open("good.ini", "KestServer"));
    EXPECT_EQ(std::string(dir.lastError()), "");
}

TEST_F(SettingsModule, SaveCreatesFoldersAndRoundTripsValuesAndDefaults) {
    // Config is created and then removed, so save has to create the folder itself.
    Write("Config/keep.ini", "");  // unrelated file in no way touched
    fs::remove_all("Config");
    SettingsObject& s = Create();
    ASSERT_TRUE(s.open("Config\\Config.ini", "KestServer"));
    DeclareMain(s);
    s.setInt("edt_Port", 20000);
    s.setString("edtSSIP", "10.0.0.5");
    s.setBool("cbBindIP", true);
    ASSERT_TRUE(s.save());
    ASSERT_TRUE(fs::exists("Config/Config.ini"));

    SettingsObject& again = Create();
    ASSERT_TRUE(again.open("Config/Config.ini", "KestServer"));
    EXPECT_EQ(again.getInt("edt_Port", 0), 20000);
    EXPECT_EQ(again.getInt("cbb_ThreadNum", 0), 1500);  // a default, written by save
    EXPECT_STREQ(again.getString("edtSSIP", ""), "10.0.0.5");
    EXPECT_STREQ(again.getString("edtClientBindIP", ""), "127.0.0.1");
    EXPECT_TRUE(again.getBool("cbBindIP", false));
    EXPECT_TRUE(again.getBool("cbAutoConnect", false));
    EXPECT_THAT(Read("Config/Config.ini"), ::testing::HasSubstr("[KestServer]"));

    // A later default in the saving object does not stick to values that came from defaults
    // before the save: the object still tells them apart.
    s.defaultInt("cbb_ThreadNum", 900);
    // 900 rather than 1500 shows that the earlier save did not turn the default into a stored
    // value.
    EXPECT_EQ(s.getInt("cbb_ThreadNum", 0), 900);
}

TEST_F(SettingsModule, GetStringTextsStayValidAfterLaterSets) {
    SettingsObject& s = Create();
    ASSERT_TRUE(s.open("local.ini", "KestServer"));
    s.defaultString("edtMutexSign", "ZadoVezivi");
    // The pointers kept here are checked only at the end, after many later sets and gets.
    const char* first = s.getString("edtMutexSign", "");
    EXPECT_EQ(s.getString("edtMutexSign", ""), first);  // same text, same pointer
    std::string longer(500, 'x');
    // Fifty sets of values over 500 characters force the stored text to grow.
    for (int i = 0; i < 50; ++i) s.setString("edtMutexSign", (longer + std::to_string(i)).c_str());
    const char* second = s.getString("edtMutexSign", "");
    s.setString("edtMutexSign", "again");
    const char* fallback = s.getString("nothing", "a fallback");
    s.getString("edtMutexSign", "");
    // Texts returned earlier still read their old contents after later sets, so getString never
    // invalidates a pointer it has handed out.
    EXPECT_STREQ(first, "ZadoVezivi");
    EXPECT_EQ(std::string(second), longer + "49");
    EXPECT_STREQ(fallback, "a fallback");
    EXPECT_STREQ(s.getString("edtMutexSign", ""), "again");
}

TEST_F(SettingsModule, GetIntIsSafeWhileTheOwnerSets) {
    SettingsObject& s = Create();
    ASSERT_TRUE(s.open("Config\\Config.ini", "KestServer"));
    DeclareMain(s);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int port = s.getInt("edt_Port", 0);
            // Each read must be either the default or one of the values 30000 to 30199 set by the
            // loop. Anything else counts as wrong.
            if (port != 19006 && (port < 30000 || port >= 30200)) ++wrong;
            if (s.getInt("cbb_ThreadNum", 0) != 1500) ++wrong;
        }
    });
    for (int i = 0; i < 200; ++i) {
        s.setInt("edt_Port", 30000 + i);
        s.setString(("key" + std::to_string(i)).c_str(), "value");
        s.getString("edtClientBindIP", "");
        // Saves at i = 0, 50, 100 and 150, while the reader runs.
        if (i % 50 == 0) s.save();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // The last set is i = 199, giving 30199.
    EXPECT_EQ(s.getInt("edt_Port", 0), 30199);
}

}  // namespace
