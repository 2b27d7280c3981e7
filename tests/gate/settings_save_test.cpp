// Save after a reload: a restart-only key keeps its running value in memory, but the file keeps
// the operator's newer value; live keys are written as they run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client_process.h"
#include "diag/settings_read.h"
#include "gate/gate_settings.h"
#include "gate/settings_applier.h"
#include "gate/settings_reload.h"
#include "modules/settings_object.h"
#include "tests/support/child_process.h"

namespace {

using testing_support::TempDir;

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SettingsSaveTest, ReloadThenSaveKeepsTheFilesNewerRestartOnlyValue) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Config");
    const std::string file = dir / "Config/Config.ini";
    std::ofstream(file) << "[KestServer]\nedt_Port=2000\ncbb_TimeOut=60\n";
    const std::string previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    SettingsObject& main = gate::OpenSettings(settings::File::kMain);
    SettingsObject& local = gate::OpenSettings(settings::File::kLocal);

    // The operator edits the file: a new port (restart-only) and a new time-out (live).
    std::ofstream(file, std::ios::trunc) << "[KestServer]\nedt_Port=2001\ncbb_TimeOut=90\n";
    std::vector<std::string> needRestart;
    ASSERT_TRUE(gate::ReloadSettingsFile(main, settings::File::kMain, &needRestart));
    EXPECT_EQ(needRestart, std::vector<std::string>{"edt_Port"});

    gate::SettingsApplier applier(local, main, GetClientProcess(), nullptr);
    applier.Save();
    applier.Save();  // a second Save (its view of the file reopened) changes nothing
    ASSERT_EQ(chdir(previous.c_str()), 0);

    const std::string saved = Slurp(file);
    EXPECT_NE(saved.find("edt_Port=2001"), std::string::npos) << saved;
    EXPECT_NE(saved.find("cbb_TimeOut=90"), std::string::npos) << saved;
    EXPECT_EQ(settings::GetInt(main, settings::Id::kClientPort), 2000);  // still running on it
    EXPECT_EQ(settings::GetInt(main, settings::Id::kClientTimeout), 90);
}

}  // namespace
