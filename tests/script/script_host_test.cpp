// The script host: which file a call uses, how failures are reported (and not retried), the
// LogUI module, the error text and the history cap.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "script/python_script_ex.h"
#include "tests/packet/log_capture.h"
#include "tests/support/child_process.h"

namespace {

// Set once by ScriptEnvironment::SetUp. Every WriteFile path is resolved against it, so it must
// exist before any test writes a script.
testing_support::TempDir* g_work = nullptr;

void WriteFile(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next line of the test imports it.
    std::ofstream(*g_work / name) << text;
}

// Scripts live in a fresh working directory, entered before the interpreter starts.
class ScriptEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_work = new testing_support::TempDir();
        // The Script subfolder is made up front so that ScriptsInTheScriptFolderAreFound can place
        // a file in it without creating the folder itself.
        mkdir((*g_work / "Script").c_str(), 0700);
        ASSERT_EQ(chdir(g_work->path().c_str()), 0);
        // GetScriptHost is called here, after the directory change, so the host exists before the
        // first test runs instead of being built inside whichever test happens to run first.
        GetScriptHost();
    }
};
// The pointer is kept only so the registration runs during static initialization. Google Test owns
// the environment object from here on.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new ScriptEnvironment);

// Calls file.function() and returns str(result), or "<null>" when the call failed.
std::string Call(const std::string& file, const std::string& function) {
    CPythonScriptEx& host = GetScriptHost();
    // The scope covers the handling of the result as well as the call, because PyObject_Str,
    // PyUnicode_AsUTF8 and the reference drops below also work on interpreter objects.
    CPythonScript::CallScope scope(host);
    // The tuple is empty because every function these tests call takes no arguments.
    PyObject* result = host.CallFunction(file, function, PyTuple_New(0));
    // A null result stands for every failure these tests provoke: a missing file, a missing or
    // non-callable function, and a raised exception.
    if (result == nullptr) return "<null>";
    PyObject* s = PyObject_Str(result);
    // The UTF-8 buffer belongs to s, so it is copied into text before s is released on the next
    // line.
    std::string text = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    Py_DECREF(result);
    return text;
}

// Counts history entries that contain text anywhere, not entries equal to it.
int HistoryCount(const std::string& text) {
    int n = 0;
    for (const std::string& line : GetScriptHost().History()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

void RunPython(const std::string& code) {
    CPythonScript::CallScope scope(GetScriptHost());
    // An ASSERT inside a void helper returns only from this helper, not from the calling test. The
    // failure is still recorded, with the code attached.
    ASSERT_EQ(PyRun_SimpleString(code.c_str()), 0) << code;
}

TEST(ScriptHost, StartsTheInterpreterAndReleasesIt) {
    EXPECT_TRUE(GetScriptHost().IsInitialized());
    EXPECT_TRUE(GetScriptHost().OwnsInterpreter());
    // The starting thread does not keep the interpreter's lock.
    EXPECT_FALSE(PyGILState_Check());
}

TEST(ScriptHost, SourceFileWinsOverCompiledOneAndCompiledAloneIsUsed) {
    // prio.py and prio.pyc are given different bodies, so the returned text shows which of the two
    // files was loaded.
    WriteFile("prio.py", "def f():\n    return 'source'\n");
    WriteFile("prio_src.py", "def f():\n    return 'compiled'\n");
    WriteFile("onlyc_src.py", "def f():\n    return 'compiled only'\n");
    // py_compile writes each *_src.py as bytecode under the target .pyc name, so each .pyc returns
    // text that its namesake .py never contains.
    RunPython(
        "import py_compile\n"
        "py_compile.compile('prio_src.py', cfile='prio.pyc')\n"
        "py_compile.compile('onlyc_src.py', cfile='onlyc.pyc')\n");
    EXPECT_EQ(Call("prio.py", "f"), "source");
    EXPECT_EQ(Call("onlyc.py", "f"), "compiled only");
    // The table is keyed by the file actually loaded: the .pyc name when only compiled code
    // exists, and no entry at all under the requested .py name.
    auto table = GetScriptHost().ModuleTable();
    EXPECT_TRUE(table["prio.py"]);
    EXPECT_TRUE(table["onlyc.pyc"]);
    EXPECT_EQ(table.count("onlyc.py"), 0u);
}

TEST(ScriptHost, ScriptsInTheScriptFolderAreFound) {
    WriteFile("Script/inscript.py", "def f():\n    return 'from Script'\n");
    EXPECT_EQ(Call("inscript.py", "f"), "from Script");
}

TEST(ScriptHost, MissingScriptIsReportedOnEveryCallAfterOneImport) {
    testing_support::LogCapture log;
    EXPECT_EQ(Call("NoSuchScript.py", "f"), "<null>");
    EXPECT_EQ(Call("NoSuchScript.py", "f"), "<null>");
    // The interpreter's import error appears once for two calls, so the second call reports the
    // failure again without importing again.
    EXPECT_EQ(HistoryCount("Error Message:\r\nModuleNotFoundError:No module named 'NoSuchScript'"),
              1);
    EXPECT_EQ(HistoryCount("[NoSuchScript.py]"), 3);
    EXPECT_EQ(log.Count(kLevelPyErr, "Can Not Find File!"), 2);
    // operator[] on the returned table yields false whether the key is absent or stored as false,
    // so this only shows that no loaded module is recorded under that name.
    EXPECT_FALSE(GetScriptHost().ModuleTable()["nosuchscript.py"]);
}

TEST(ScriptHost, MissingFunctionListsTheNamesTheModuleDefines) {
    // The module defines a function and a plain value, so the failure log can be checked to list
    // both kinds of name, plus the module's own __name__.
    WriteFile("hasnames.py", "def present():\n    pass\nsome_value = 1\n");
    testing_support::LogCapture log;
    EXPECT_EQ(Call("hasnames.py", "absent"), "<null>");
    EXPECT_EQ(log.Count(kLevelPyErr, "Function : absent Run Fail : NoError Or Unknown"), 1);
    EXPECT_EQ(log.Count(kLevelPyErr, "present"), 1);
    EXPECT_EQ(log.Count(kLevelPyErr, "some_value"), 1);
    EXPECT_EQ(log.Count(kLevelPyErr, "__name__"), 1);
    // Not callable counts as missing.
    EXPECT_EQ(Call("hasnames.py", "some_value"), "<null>");
}

TEST(ScriptHost, RaisingFunctionGivesTypeValueAndTraceback) {
    WriteFile("raiser.py", "def inner():\n    raise ValueError('boom')\ndef f():\n    inner()\n");
    EXPECT_EQ(Call("raiser.py", "f"), "<null>");
    std::vector<std::string> history = GetScriptHost().History();
    ASSERT_FALSE(history.empty());
    const std::string& line = history.back();
    EXPECT_NE(line.find("Error Message:\r\nValueError:boom\r\nTraceback:\r\n"), std::string::npos)
        << line;
    // Each frame shows up as its function name followed by ": ", so the positions of these two
    // markers give the order of the frames.
    std::size_t outer = line.find("f: ");
    std::size_t inner = line.find("inner: ");
    ASSERT_NE(outer, std::string::npos) << line;
    ASSERT_NE(inner, std::string::npos) << line;
    EXPECT_LT(outer, inner);  // outermost first
    EXPECT_NE(line.find("raiser.py(# 2)\r\n"), std::string::npos) << line;
}

TEST(ScriptHost, MsgWritesToTheLogAndHistoryAndReturnsTheText) {
    // The script imports LogUI like any other module. Msg hands back the text it was given, and
    // that text becomes the call's result.
    WriteFile("talker.py", "import LogUI\ndef f():\n    return LogUI.Msg('x said hello')\n");
    testing_support::LogCapture log;
    EXPECT_EQ(Call("talker.py", "f"), "x said hello");
    EXPECT_EQ(log.Count(kLevelInfo, "x said hello"), 1);
    std::string last = GetScriptHost().History().back();
    // rfind with start 0 is a starts-with test: the entry must begin with "[Alert][#".
    EXPECT_EQ(last.rfind("[Alert][#", 0), 0u) << last;
    // 16 is the length of "] : x said hello", so this checks that the entry ends with that text.
    EXPECT_EQ(last.substr(last.size() - 16), "] : x said hello");
    // A wrong argument is the interpreter's own TypeError.
    WriteFile("badtalker.py", "import LogUI\ndef f():\n    return LogUI.Msg(5)\n");
    EXPECT_EQ(Call("badtalker.py", "f"), "<null>");
    EXPECT_NE(GetScriptHost().History().back().find("TypeError"), std::string::npos);
}

TEST(ScriptHost, HistoryIsEmptiedWhenItPassesTheCap) {
    CPythonScriptEx& host = GetScriptHost();
    // Counting starts from whatever earlier tests left in the history. For example, with a cap of
    // 100 and 40 entries present, 61 messages are added, giving 101 entries.
    for (std::size_t n = host.History().size(); n <= CPythonScript::kHistoryCap; ++n) {
        host.AddMessage("T", "line", false);
    }
    EXPECT_EQ(host.History().size(), CPythonScript::kHistoryCap + 1);
    // One message past the cap empties the history before it is stored, which leaves only "after".
    host.AddMessage("T", "after", false);
    ASSERT_EQ(host.History().size(), 1u);
    EXPECT_NE(host.History()[0].find("] : after"), std::string::npos);
}

TEST(ScriptHost, ScriptNamedLikeItsFolderDrawsTheWarning) {
    struct Case {
        const char* file;
        bool ok;
    };
    // A file is refused only when its name matches its immediate folder. Matching a higher folder,
    // or only partly matching ("b/ab.py"), is accepted.
    for (const Case& c : {Case{"Script/ProcessServerStatus/ProcessServerStatus.py", false},
                          Case{"a/b/b.py", false}, Case{"Script/ProcessServerStatus.py", true},
                          Case{"ProcessServerStatus.py", true}, Case{"b/ab.py", true}}) {
        EXPECT_EQ(CPythonScript::CheckScriptName(c.file), c.ok) << c.file;
    }
    testing_support::LogCapture log;
    CPythonScript::CallScope scope(GetScriptHost());
    // No such file is written, so the test looks only at the name-check warning, which must be
    // logged once.
    GetScriptHost().LoadFromFile("Script/dupname/dupname.py");
    EXPECT_EQ(log.Count(kLevelPyErr, "请检查python脚本名称是否和目录名相同"), 1);
}

TEST(ScriptHost, TraceSwitchLogsItsState) {
    testing_support::LogCapture log;
    GetScriptHost().EnableTrack(true);
    GetScriptHost().Trace("kept");
    EXPECT_EQ(GetScriptHost().TraceLines().size(), 1u);
    GetScriptHost().EnableTrack(false);
    // Switching tracking off discards the lines gathered while it was on.
    EXPECT_TRUE(GetScriptHost().TraceLines().empty());
    EXPECT_EQ(log.Count(kLevelInfo, "CPythonScriptEx::EnableTrack(1) OK"), 1);
    EXPECT_EQ(log.Count(kLevelInfo, "CPythonScriptEx::EnableTrack(0) OK"), 1);
}

TEST(ScriptHost, ACallLongerThanASecondIsLogged) {
    // The 1.05 s sleep puts the call just past the one-second threshold.
    WriteFile("slow.py", "import time\ndef f():\n    time.sleep(1.05)\n    return 'late'\n");
    testing_support::LogCapture log;
    EXPECT_EQ(Call("slow.py", "f"), "late");
    // Only calls over a second are logged; how much over depends on the machine's load.
    EXPECT_TRUE(log.Has(kLevelPyWarn, "Script function f of slow.py took "));
}

}  // namespace
