// The status logic process over a fake core (log-in, sends, the request thread and its queue),
// the gate's request handler ("GetErrorLog", base information), and the script side: the
// binding module's conversions and errors, and the script worker's calls.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "diag/log.h"
#include "packet/mmorpg_packet.h"
#include "script/python_script_ex.h"
#include "status/ipy_sslogic_process.h"
#include "status/ss_logic_process.h"
#include "status/ss_net_core_module.h"
#include "status/status_records.h"
#include "status/status_request_handler.h"
#include "tests/client/fake_settings.h"
#include "tests/packet/log_capture.h"
#include "tests/status/fake_core.h"
#include "tests/support/child_process.h"

namespace {

using status::Bytes;
using testing_support::FakeCore;
using testing_support::LogCapture;
using testing_support::WaitUntil;

// The working directory for the whole run, holding the script and the logs folder.
testing_support::TempDir* g_work = nullptr;

// The script acts on the body's first two bytes: 09 01 raises, and 09 02 loops forever, which the
// stop test needs. Any other body logs the full data length and sends back 08 02 followed by the
// rest of the body.
const char* kScript = R"(import LogUI
import _IPY_SSLogicProcess as ipy

handle = ipy.new_IPY_SSLogicProcess()

def ServerStatusOnCommand(data):
    # data: frame head (6) + packet head (9) + body
    body = data[15:]
    if body[:2] == b'\x09\x01':
        raise RuntimeError('script refuses')
    if body[:2] == b'\x09\x02':
        while True:
            pass
    LogUI.Msg('script saw %d bytes' % len(data))
    reply = b'\x08\x02' + body[2:]
    return ipy.IPY_SSLogicProcess_SendPack(handle, bytes(9), 9, reply, len(reply))
)";

class StatusEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_work = new testing_support::TempDir();
        mkdir((*g_work / "logs").c_str(), 0700);
        // Written at the top level under the file name that the worker's failure log names.
        std::ofstream(*g_work / "ProcessServerStatus.py") << kScript;
        ASSERT_EQ(chdir(g_work->path().c_str()), 0);
        diag::GetLog().setLogPath((*g_work / "logs").c_str(), "");
        // Registered here, before any test runs Python that imports _IPY_SSLogicProcess.
        ASSERT_TRUE(RegisterScriptBinding());
    }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new StatusEnvironment);

class LogicTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake core is shared by the whole process, so each test starts from empty queues and
        // the default answers.
        core().Reset();
        // Points the logic process at the fake core. TearDown installs null again so the next test
        // chooses afresh.
        status::InstallSSNetCore(&FakeCore::Get);
        logic = GetSSLogicProcess();
        ASSERT_NE(logic, nullptr);
        // Server type 7 appears in every base-info key the tests below check.
        logic->SetServerInfo("ZadoVezivi", 7, 0);
    }
    void TearDown() override {
        // Re-reads the instance rather than using logic, because a test releases it and creates a
        // new one.
        if (GetSSLogicProcess() != nullptr) GetSSLogicProcess()->Release();
        status::InstallSSNetCore(nullptr);
    }
    static FakeCore& core() { return FakeCore::instance(); }
    // Waits for at least n sent packets and takes them.
    std::vector<FakeCore::Sent> WaitSent(std::size_t n) {
        std::vector<FakeCore::Sent> all;
        // Sends arrive from the request thread, so packets are gathered over several polls until n
        // have come or 5 s pass. The result may hold fewer than n, so callers check its size.
        WaitUntil(
            [&] {
                for (auto& s : core().TakeSent()) all.push_back(std::move(s));
                return all.size() >= n;
            },
            5000);
        return all;
    }

    CSSLogicProcess* logic = nullptr;
};

Bytes OwnHead() {
    return {0, 0, 0, 0, 0, 0, 0, 13, 13};
}

TEST_F(LogicTest, LoginCarriesTheNameCutTo59Bytes) {
    logic->SendServerLogin();
    auto sent = core().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].head, OwnHead());
    // 17 = 7 fixed bytes + the 10 bytes of "ZadoVezivi". The second log-in below gives 7 + 59 once
    // the 70-byte name is cut.
    EXPECT_EQ(sent[0].body.size(), 17u);
    std::string longName(70, 'n');
    logic->SetServerInfo(longName.c_str(), 7, 0);
    // A null name is ignored entirely: the server type 1 passed with it is not applied either, so
    // the type stays 7.
    logic->SetServerInfo(nullptr, 1, 1);  // a missing name changes nothing
    EXPECT_EQ(logic->GetServerType(), 7);
    logic->SendServerLogin();
    sent = core().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.size(), 7u + 59);
    // Byte 6 carries the name length: 59 after the cut, 10 for the first log-in.
    EXPECT_EQ(sent[0].body[6], 59);
}

// The fake clock returned by FakeTick. Tests move it by storing into it.
std::atomic<std::uint32_t> g_tick{0};
std::uint32_t FakeTick() {
    return g_tick.load();
}

TEST_F(LogicTest, KeepAliveEveryMinuteCountedFromCreationAndNoneWhileDisconnected) {
    // The instance is released and created again so its creation time comes from the fake clock.
    // Restoring the default source right after creation leaves this instance on FakeTick, as the
    // later passes show.
    logic->Release();
    // 0xFFFF0000 is 65536 ms before the 32-bit tick wraps. The +60000 pass comes before the wrap,
    // while +90000 and +200000 come after it.
    g_tick = 0xFFFF0000u;  // the tick wraps during the test
    CSSLogicProcess::SetTickSource(&FakeTick);
    logic = GetSSLogicProcess();
    CSSLogicProcess::SetTickSource(nullptr);
    // The packet pointer stays null; the passes here are used only for their timing and keep-alive
    // behaviour.
    MMORPG::MMORPGPacket* packet = nullptr;
    auto passAt = [&](std::uint32_t tick) {
        g_tick = tick;
        logic->RequestPass(packet);
        return core().TakeSent().size();
    };
    // The keep-alive falls due exactly 60000 ms after creation: 59999 sends nothing and 60000
    // sends one.
    EXPECT_EQ(passAt(0xFFFF0000u + 59999), 0u);
    EXPECT_EQ(passAt(0xFFFF0000u + 60000), 1u);
    // This tick is past the wrap but only 30000 ms after the last keep-alive, so nothing is sent.
    EXPECT_EQ(passAt(0xFFFF0000u + 90000), 0u);
    core().connected = false;
    // While disconnected, the pass returns kIdleDisconnectedMs and sends nothing, even once 200000
    // ms have passed since creation.
    EXPECT_EQ(logic->RequestPass(packet), CSSLogicProcess::kIdleDisconnectedMs);
    g_tick = 0xFFFF0000u + 200000;
    EXPECT_EQ(logic->RequestPass(packet), CSSLogicProcess::kIdleDisconnectedMs);
    EXPECT_TRUE(core().TakeSent().empty());
    core().connected = true;
    // Back online, the overdue keep-alive goes out on the first pass.
    logic->RequestPass(packet);
    auto sent = core().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].head, OwnHead());
    EXPECT_EQ(sent[0].body, (Bytes{1, 4, 179}));
}

TEST_F(LogicTest, SendPackRefusesMissingOrEmptyParts) {
    const std::uint8_t head[9] = {};
    const std::uint8_t body[3] = {1, 2, 3};
    struct Case {
        const std::uint8_t* head;
        int headLength;
        const std::uint8_t* body;
        int bodyLength;
    };
    // Each case leaves exactly one part null or of zero length. All are refused with the same log
    // line, and nothing reaches the core.
    for (const Case& c : {Case{head, 9, body, 0}, Case{head, 9, nullptr, 3},
                          Case{nullptr, 9, body, 3}, Case{head, 0, body, 3}}) {
        LogCapture log;
        EXPECT_FALSE(logic->SendPack(c.head, c.headLength, c.body, c.bodyLength));
        EXPECT_TRUE(log.Has(kLevelError, "SendPack:szContent == NULL || nLen == 0"));
    }
    EXPECT_TRUE(core().TakeSent().empty());
    EXPECT_TRUE(logic->SendPack(head, 9, body, 3));
    // With the core's Send failing, SendPack reports that failure.
    core().sendAnswer = false;
    EXPECT_FALSE(logic->SendPack(head, 9, body, 3));
}

TEST_F(LogicTest, StopEndsAThreadThatWasNeverResumed) {
    LogCapture log;
    // With no request thread, Resume returns 0 without reaching the core, whose Resume would give
    // 8.
    EXPECT_EQ(logic->Resume(), 0);  // no thread yet
    // Start hands back the core's 7 and creates the request thread paused; IsRunning stays false
    // until Resume.
    EXPECT_EQ(logic->Start(false), 7);
    EXPECT_TRUE(logic->HasRequestThread());
    EXPECT_FALSE(logic->IsRunning());
    // Stop returns 1 when it ended a thread and 0 when there was none.
    EXPECT_EQ(logic->Stop(), 1);
    EXPECT_FALSE(logic->HasRequestThread());
    EXPECT_EQ(logic->Stop(), 0);
    EXPECT_TRUE(log.Has(kLevelWarn, "Begin wait SSProcess thread end"));
    EXPECT_TRUE(log.Has(kLevelWarn, "exit wait  SSProcess thread end"));
    EXPECT_TRUE(log.Has(kLevelWarn, "ThreadProcessSSRequest exit"));
    // It can be started again, as by a later Start action.
    EXPECT_EQ(logic->Start(false), 7);
    EXPECT_EQ(logic->Resume(), 8);
    EXPECT_TRUE(logic->IsRunning());
    EXPECT_EQ(logic->Stop(), 1);
}

TEST_F(LogicTest, RequestThreadLogsInAgainAnswersBaseInfoAndQueuesTheRest) {
    logic->SetLineID(3);
    logic->Start(true);
    logic->Resume();
    // The log-in flag is raised before the requests are queued, so the thread's first send is a
    // new log-in, ahead of any reply.
    core().needLogin = true;
    // Pool 42 is answered directly with base information, and pool 43 goes to the script queue, as
    // the checks below show.
    core().Queue({6, 1}, 42);
    core().Queue({9, 9, 1}, 43);
    auto sent = WaitSent(2);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].body[0], 1);  // the log-in first
    const FakeCore::Sent& reply = sent[1];
    // The fallback reply: the request's head with both server types 13, two figures.
    EXPECT_EQ(reply.head, (Bytes{0, 0, 0, 0, 42, 0, 0, 13, 13}));
    status::tagSVCBaseInfoReply figures;
    ASSERT_TRUE(figures.ReadData(reply.body));
    ASSERT_EQ(figures.Figures.size(), 2u);
    EXPECT_EQ(figures.Figures[0].Key, status::MakeInfoKey(56, 0, 3, 7));
    EXPECT_EQ(figures.Figures[1].Key, status::MakeInfoKey(57, 0, 3, 7));
    // Queueing happens on the request thread, so the count is polled.
    EXPECT_TRUE(WaitUntil([&] { return logic->GetScriptCommandCount() == 1; }, 5000));
    MMORPG::MMORPGPacket_Stack queued;
    ASSERT_TRUE(logic->PopScriptCommand(&queued));
    EXPECT_EQ(queued.GetPoolIndex(), 43);
    EXPECT_EQ(queued.BodyLength(), 3u);
    logic->Stop();
}

TEST_F(LogicTest, ARequestThatThrowsIsLoggedAndTheNextIsServed) {
    // Bodies starting with 8 throw. Every other body returns false, which leaves it to the
    // built-in handling; there the reply to {6, 1} starts with 5.
    logic->SetRequestHandler([](MMORPG::MMORPGPacket* packet) -> bool {
        if (packet->Body()[0] == 8) throw std::runtime_error("broken request");
        return false;
    });
    LogCapture log;
    logic->Start(false);
    logic->Resume();
    core().Queue({8, 1});
    core().Queue({6, 1});
    auto sent = WaitSent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body[0], 5);
    // The exception is caught for the single request and logged with its first two bytes as "8/1".
    // The thread keeps serving, and its thread-wide catch message never appears.
    EXPECT_TRUE(log.Has(kLevelFatal, "request 8/1 failed: broken request"));
    EXPECT_TRUE(logic->HasRequestThread());
    EXPECT_FALSE(log.Has(kLevelFatal, "ThreadProcessSSRequest catch a exception!"));
    logic->Stop();
}

TEST_F(LogicTest, ScriptQueueKeepsTheNewestRequests) {
    LogCapture log;
    logic->Start(true);
    const int extra = 5;
    // All requests, with pool indexes 0, 1, 2 and so on, are queued before Resume, so the thread
    // meets them in one burst.
    for (int i = 0; i < CSSLogicProcess::kMaxScriptCommands + extra; ++i) {
        core().Queue({9, 9}, static_cast<std::uint16_t>(i));
    }
    logic->Resume();
    // An empty core queue shows every request was taken. Stop then makes sure the thread has
    // finished queueing before the counts are read.
    ASSERT_TRUE(WaitUntil([&] { return core().GetRecvCount() == 0; }, 10000));
    logic->Stop();
    EXPECT_EQ(logic->GetScriptCommandCount(), CSSLogicProcess::kMaxScriptCommands);
    EXPECT_EQ(logic->ScriptDropCount(), static_cast<std::uint64_t>(extra));
    // One warning is logged even though five requests were dropped.
    EXPECT_EQ(log.Count(kLevelWarn, "Script command queue full"), 1);
    MMORPG::MMORPGPacket_Stack oldest;
    ASSERT_TRUE(logic->PopScriptCommand(&oldest));
    // Pool indexes 0 to 4 were dropped to make room. With a cap of N, indexes 5 to N+4 remain, so
    // the oldest one kept is 5.
    EXPECT_EQ(oldest.GetPoolIndex(), extra);
}

class HandlerTest : public LogicTest {
  protected:
    void SetUp() override {
        LogicTest::SetUp();
        CStatusRequestHandler::Sources sources;
        // Only the logic source is given, so base information lacks the figures from other
        // sources.
        sources.logic = logic;
        handler = std::make_unique<CStatusRequestHandler>(sources);
        // File names are appended directly to this path, so it already ends with a separator, as
        // the expected messages show.
        logs = diag::GetLog().logDirectory();
    }
    // A "GetErrorLog" request for the name, pool index 77.
    bool Ask(const std::string& name) {
        // The pool index comes back as byte 4 of the reply head.
        request.m_PackHead.PoolIndex = 77;
        request.ReadData(status::tagCSVCommonCmd::Build(
            "GetErrorLog", std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
        return handler->OnStatusServerCommand(&request);
    }
    std::unique_ptr<CStatusRequestHandler> handler;
    MMORPG::MMORPGPacket_Stack request;
    std::string logs;
};

TEST_F(HandlerTest, GetErrorLogSendsTheFileCompressed) {
    // 100000 bytes with a newline at every 97th position, so the file spans many lines and is
    // large enough to be worth compressing.
    std::string text(100000, 'x');
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '\n';
    std::ofstream(logs + "today.log") << text;
    EXPECT_TRUE(Ask("today.log"));
    auto sent = core().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].head, (Bytes{0, 0, 0, 0, 77, 0, 0, 13, 13}));
    status::CommonReplyView reply;
    ASSERT_TRUE(reply.ReadData(sent[0].body));
    EXPECT_EQ(reply.Name, "GetErrorLog");
    EXPECT_EQ(std::string(reply.Param.begin(), reply.Param.end()), "today.log");
    // plain is sized to the original text. uncompress fails if the data would expand beyond that
    // size, and n reports the length actually produced.
    std::vector<std::uint8_t> plain(text.size());
    uLongf n = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &n, reply.Data.data(), reply.Data.size()), Z_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(n)), text);
}

TEST_F(HandlerTest, GetErrorLogRefusalsAndEmptyReplies) {
    std::ofstream(logs + "empty.log").close();
    struct Case {
        std::string name;
        bool replied;
        int level;
        std::string message;
    };
    // Names that reach outside the log directory get no reply at all. A missing or empty file
    // still gets a reply, with empty data.
    const Case cases[] = {
        {"../escape.log", false, kLevelWarn, "Invalid filename: ../escape.log"},
        {"/etc/passwd", false, kLevelWarn, "Invalid filename: /etc/passwd"},
        {"missing.log", true, kLevelWarn, "Can't find file:" + logs + "missing.log"},
        {"empty.log", true, kLevelWarn, "file size is zero : " + logs + "empty.log"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_TRUE(Ask(c.name)) << c.name;
        auto sent = core().TakeSent();
        ASSERT_EQ(sent.size(), c.replied ? 1u : 0u) << c.name;
        if (c.replied) {
            status::CommonReplyView reply;
            ASSERT_TRUE(reply.ReadData(sent[0].body));
            EXPECT_TRUE(reply.Data.empty()) << c.name;
        }
        EXPECT_TRUE(log.Has(c.level, c.message)) << c.name;
    }
}

// A name from the status server reaches the log escaped and cut like client text: a line
// break cannot start a forged line, an ESC byte cannot steer a terminal, a long name cannot
// stretch the line.
TEST_F(HandlerTest, PeerTextInLogLinesIsEscapedAndCut) {
    struct Case {
        std::string name;
        std::string message;
    };
    // The name holds a line break followed by text shaped like a log line.
    const std::string forged = "x.log\n2030-01-01 00:00:00.000 Fatal [1] FORGED";
    const Case cases[] = {
        {forged, "Can't find file:" + logs + "x.log\\x0A2030-01-01 00:00:00.000 Fatal [1] FORGED"},
        {"/\x1b[31mred\r", "Invalid filename: /\\x1B[31mred\\x0D"},
        {std::string(600, 'a') + "\n", "bytes)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_TRUE(Ask(c.name));
        core().TakeSent();
        EXPECT_TRUE(log.Has(kLevelWarn, c.message)) << c.message;
        // Every captured line, not only the expected one, must be free of CR, LF and ESC and
        // shorter than 512 bytes.
        for (const auto& [level, line] : log.Lines()) {
            EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
            EXPECT_LT(line.size(), 512u) << line;
        }
    }
}

TEST_F(HandlerTest, OtherCommandsAreLeftAndBadRepliesRefused) {
    // The command name must match exactly; one extra letter leaves the request unhandled.
    request.ReadData(status::tagCSVCommonCmd::Build("GetErrorLogs", {}));
    EXPECT_FALSE(handler->OnStatusServerCommand(&request));
    // Body 7 7 is not a common command and is left alone.
    request.ReadData(Bytes{7, 7});
    EXPECT_FALSE(handler->OnStatusServerCommand(&request));
    // A null request is reported as handled.
    EXPECT_TRUE(handler->OnStatusServerCommand(nullptr));
    LogCapture log;
    EXPECT_FALSE(handler->SendCommonCmdReply(nullptr, nullptr, 0));
    EXPECT_FALSE(handler->SendCommonCmdReply(&request, nullptr, 5));
    // Both calls log "Bad data" with a pointer value, hence the prefix match. Neither call sends
    // anything.
    EXPECT_EQ(log.Count(kLevelError, "Bad data : pData = 0x"), 2);
    EXPECT_TRUE(core().TakeSent().empty());
}

TEST_F(HandlerTest, BaseInfoFiguresInOrderWithTheErrorLinesWhenThereWereErrors) {
    logic->SetLineID(3);
    status::tagSVCBaseInfoReply reply = handler->BuildBaseInfo();
    // Without the client process and the route link: process figures, limits, online count.
    std::vector<std::uint32_t> items;
    for (const auto& f : reply.Figures) {
        status::InfoKeyParts k = status::SplitInfoKey(f.Key);
        EXPECT_EQ(k.lineId, 3u);
        EXPECT_EQ(k.serverType, 7u);
        items.push_back(k.item);
    }
    EXPECT_EQ(items, (std::vector<std::uint32_t>{56, 57, 58, 62, 63, 46, 47, 48, 49, 64}));
    LogObject& log = diag::GetLog();
    // The log is shared by the whole run, so whether an error text or a fatal text exists depends
    // on earlier tests. The expected count is therefore worked out from the log's own counters.
    bool errors = log.errorCount() > 0 || log.secondaryErrorCount() > 0;
    bool fatals = log.fatalErrorCount() > 0 || log.secondaryFatalCount() > 0;
    EXPECT_EQ(reply.Texts.size(), (errors ? 1u : 0u) + (fatals ? 1u : 0u));
    diag::GetLog().error("an error for the report");
    reply = handler->BuildBaseInfo();
    ASSERT_GE(reply.Texts.size(), 1u);
    // Once an error is logged, the first text is item 60 and starts with "C++
    // Error;LastErrorTime:".
    EXPECT_EQ(status::SplitInfoKey(reply.Texts[0].Key).item, 60u);
    EXPECT_EQ(reply.Texts[0].Text.rfind("C++ Error;LastErrorTime:", 0), 0u);
    // Length() must agree with the size of the serialized reply.
    EXPECT_EQ(reply.Write().size(), reply.Length());
}

// The limits reported are the ones the gate applies: clamped to their ranges.
TEST_F(HandlerTest, BaseInfoReportsTheLimitsAsTheGateUsesThem) {
    FakeSettings object;
    object.declareFilterDefaults();
    CStatusRequestHandler::Sources sources;
    sources.logic = logic;
    sources.settings = &object;
    CStatusRequestHandler withSettings(sources);
    struct Case {
        settings::Id id;
        int value;
        std::uint32_t item;
        std::uint64_t reported;
    };
    // Each value is reported after clamping: 0 becomes 1, -2 becomes 0, 2000000 becomes 1000000,
    // and 4567 stays as it is.
    const Case cases[] = {
        {settings::Id::kMaxQueuedSends, 0, 46, 1},
        {settings::Id::kRefuseBySendQueue, 4567, 47, 4567},
        {settings::Id::kRefuseByRecvQueue, -2, 48, 0},
        {settings::Id::kAttackValue, 2000000, 49, 1000000},
    };
    for (const Case& c : cases) settings::SetInt(object, c.id, c.value);
    const status::tagSVCBaseInfoReply reply = withSettings.BuildBaseInfo();
    for (const Case& c : cases) {
        bool found = false;
        for (const auto& f : reply.Figures) {
            if (status::SplitInfoKey(f.Key).item != c.item) continue;
            found = true;
            EXPECT_EQ(f.Value, c.reported) << settings::RowOf(c.id).key;
        }
        EXPECT_TRUE(found) << c.item;
    }
}

// Runs Python code in the gate's interpreter; `result` is the text of the variable `out`.
std::string RunPython(const std::string& code) {
    CPythonScriptEx& host = GetScriptHost();
    CPythonScript::CallScope scope(host);
    // A fresh globals dict for every run, so names from one run never reach the next. __builtins__
    // is set so that imports and built-in functions work.
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // Py_file_input runs the text as a module body. A null result means an exception was raised,
    // and its text comes from GetErrorText.
    PyObject* done = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    std::string out;
    if (done == nullptr) {
        out = "python failed: " + host.GetErrorText();
    } else {
        // The dict lookup returns a borrowed reference, so value is not released; text is
        // released.
        PyObject* value = PyDict_GetItemString(globals, "out");
        PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
        out = text != nullptr ? PyUnicode_AsUTF8(text) : "<no out>";
        Py_XDECREF(text);
    }
    Py_XDECREF(done);
    Py_DECREF(globals);
    return out;
}

// err turns each call into one string: "ok " with the result's repr, or the exception's type name
// and message. One failure therefore cannot stop the rest of the list.
const char* kErrorHelper = R"(import _IPY_SSLogicProcess as m
def err(fn, *args):
    try:
        return 'ok %r' % (fn(*args),)
    except Exception as e:
        return '%s: %s' % (type(e).__name__, e)
)";

TEST_F(LogicTest, BindingSendsBytesAsTheyAreAndReportsConversionErrors) {
    std::string out = RunPython(std::string(kErrorHelper) + R"(
o = m.new_IPY_SSLogicProcess()
s = m.IPY_SSLogicProcess_SendPack
out = '|'.join([
    err(s, o, bytes(9), 9, b'a\x00b', 3),
    err(s, o, bytes(9), 9, b'', 0),
    err(s, o, bytes(9), 9, 'text', 4),
    err(s, o, bytes(9), 9, b'ab', 'x'),
    err(s, o, bytes(9), 9, b'ab', 3),
    err(s, o, bytes(2), 9, b'ab', 2),
    err(s, o, bytes(9), 9),
    err(s, 5, bytes(9), 9, b'ab', 2),
])
)");
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits out on '|'; the final piece, which has no bar after it, is added after the loop.
    for (std::size_t bar; (bar = out.find('|', start)) != std::string::npos; start = bar + 1) {
        parts.push_back(out.substr(start, bar - start));
    }
    parts.push_back(out.substr(start));
    ASSERT_EQ(parts.size(), 8u) << out;
    // The body with a zero byte inside is sent as is. An empty body gives False, because SendPack
    // refuses a zero length.
    EXPECT_EQ(parts[0], "ok True");
    EXPECT_EQ(parts[1], "ok False");
    EXPECT_EQ(parts[2],
              "TypeError: in method 'IPY_SSLogicProcess_SendPack', argument 4 of type 'char *'");
    EXPECT_EQ(parts[3],
              "TypeError: in method 'IPY_SSLogicProcess_SendPack', argument 5 of type 'int'");
    // A length longer than the data is a ValueError, whether for the body (argument 5) or for the
    // head (argument 3). Only the message prefix is fixed.
    EXPECT_EQ(parts[4].rfind("ValueError: in method 'IPY_SSLogicProcess_SendPack', argument 5", 0),
              0u)
        << parts[4];
    EXPECT_EQ(parts[5].rfind("ValueError: in method 'IPY_SSLogicProcess_SendPack', argument 3", 0),
              0u)
        << parts[5];
    EXPECT_EQ(parts[6], "TypeError: IPY_SSLogicProcess_SendPack expected 5 arguments, got 3");
    EXPECT_EQ(parts[7],
              "TypeError: in method 'IPY_SSLogicProcess_SendPack', argument 1 of type "
              "'IPY_SSLogicProcess *'");
    auto sent = core().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // Only the first case reached the core, with its zero byte intact.
    EXPECT_EQ(sent[0].body, (Bytes{'a', 0, 'b'}));
    // Without the status network core every send answers False.
    status::InstallSSNetCore(nullptr);
    // With no core installed, a send answers False instead of raising.
    EXPECT_EQ(RunPython(std::string(kErrorHelper) +
                        "out = err(m.IPY_SSLogicProcess_SendPack, m.new_IPY_SSLogicProcess(), "
                        "bytes(9), 9, b'ab', 2)\n"),
              "ok False");
}

TEST(ScriptBinding, VectorsFollowTheirIndexRules) {
    std::string out = RunPython(std::string(kErrorHelper) + R"(
v = m.new_IntVector()
r = [err(m.IntVector_pop, v)]
m.IntVector_append(v, 5)
m.IntVector_append(v, 6)
r += [err(m.IntVector___getitem__, v, -1), err(m.IntVector___getitem__, v, -3),
      err(m.IntVector_size, v), err(m.IntVector_resize, v, 'x'),
      err(m.DoubleVector_size, m.new_DoubleVector(3)), err(m.IntVector_pop, 5)]
out = '|'.join(r)
)");
    // Pop on an empty vector raises IndexError. With [5, 6], index -1 gives 6, index -3 is out of
    // range, and the size is 2.
    EXPECT_NE(
        out.find("IndexError: pop from empty container|ok 6|IndexError: index out of range|ok 2|"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find("Wrong number or type of arguments for overloaded function 'IntVector_resize'"),
        std::string::npos)
        << out;
    // new_DoubleVector(3) has size 3. Passing an int to IntVector_pop fails on argument 1's type.
    EXPECT_NE(out.find("|ok 3|TypeError: in method 'IntVector_pop', argument 1 of type "
                       "'std::vector< int > *'"),
              std::string::npos)
        << out;
}

TEST_F(LogicTest, ScriptWorkerHandsRequestsToTheScriptAndGoesOnAfterAFailure) {
    // Makes sure the interpreter exists before the worker calls into the script.
    GetScriptHost();
    logic->Start(true);
    logic->Resume();
    // The first request makes the script raise. The second comes after it, so the test can show
    // that work continues after a failure.
    core().Queue({9, 1});        // the script raises
    core().Queue({7, 7, 0xAB});  // the script replies {8, 2, 0xAB}
    ASSERT_TRUE(WaitUntil([&] { return logic->GetScriptCommandCount() == 2; }, 5000));
    LogCapture log;
    // The first call handles both requests, the failing one and the next. The second call finds
    // the queue empty and returns false.
    EXPECT_TRUE(logic->ProcessScriptCommands());
    EXPECT_FALSE(logic->ProcessScriptCommands());
    EXPECT_TRUE(log.Has(kLevelPyErr,
                        "Call python function ServerStatusOnCommand, in py file "
                        "ProcessServerStatus.py fail"));
    EXPECT_TRUE(log.Has(kLevelPyErr, "RuntimeError:script refuses"));
    // 18 = 6 frame bytes + 9 head bytes + 3 body bytes, the data passed to ServerStatusOnCommand.
    EXPECT_TRUE(log.Has(kLevelInfo, "script saw 18 bytes"));
    auto sent = core().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Bytes{8, 2, 0xAB}));
    logic->Stop();
}

TEST_F(LogicTest, StopInterruptsAScriptCaughtInALoop) {
    GetScriptHost();
    logic->Start(true);
    logic->Resume();
    // 9 2 sends the script into its endless loop, and 7 7 waits behind it.
    core().Queue({9, 2});
    core().Queue({7, 7});
    ASSERT_TRUE(WaitUntil([&] { return logic->GetScriptCommandCount() == 2; }, 5000));
    std::atomic<bool> returned{false};
    // Run on its own thread because the call blocks for as long as the script loops.
    std::thread worker([&] {
        logic->ProcessScriptCommands();
        returned = true;
    });
    // The script is in its loop: nothing comes back until the stop.
    EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 300));
    LogCapture log;
    // Stop interrupts the running script, which ends with KeyboardInterrupt in the log.
    logic->Stop();
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 5000));
    worker.join();
    // On failure, prints every captured line with its level.
    EXPECT_TRUE(log.Has(kLevelPyErr, "KeyboardInterrupt")) << [&] {
        std::string all;
        for (const auto& [level, line] : log.Lines())
            all += std::to_string(level) + " " + line + "\n";
        return all;
    }();
    // The request behind it waits for the next start.
    EXPECT_EQ(logic->GetScriptCommandCount(), 1);
}

}  // namespace
