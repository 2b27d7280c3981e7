// How long one call of the status script takes: 1,000 unclaimed requests, each handed to
// ServerStatusOnCommand of ProcessServerStatus.py, which answers through SendPack (to a core
// that only records). Prints the median and p99 of one call, and the time per request through
// the whole path (request thread -> script queue -> script worker step).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "diag/log.h"
#include "packet/mmorpg_packet.h"
#include "script/python_script_ex.h"
#include "status/ipy_sslogic_process.h"
#include "status/ss_logic_process.h"
#include "status/ss_net_core_module.h"
#include "tests/status/fake_core.h"
#include "tests/support/child_process.h"

namespace {

constexpr int kRequests = 1000;

const char* kScript = R"(import _IPY_SSLogicProcess as ipy
handle = ipy.new_IPY_SSLogicProcess()
head = bytes([0, 0, 0, 0, 0, 0, 0, 13, 13])
def ServerStatusOnCommand(data):
    reply = b'\x08\x02' + data[17:]
    return ipy.IPY_SSLogicProcess_SendPack(handle, head, 9, reply, len(reply))
)";

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

}  // namespace

int main() {
    testing_support::TempDir work;
    std::ofstream(work / "ProcessServerStatus.py") << kScript;
    if (chdir(work.path().c_str()) != 0) return 1;
    mkdir((work / "logs").c_str(), 0700);
    diag::GetLog().setLogPath((work / "logs").c_str(), "");
    RegisterScriptBinding();
    status::InstallSSNetCore(&testing_support::FakeCore::Get);
    testing_support::FakeCore& core = testing_support::FakeCore::instance();
    CPythonScriptEx& host = GetScriptHost();
    CSSLogicProcess* logic = GetSSLogicProcess();
    logic->Start(true);

    // 1. One call at a time, as the script worker makes it.
    std::vector<std::uint8_t> request = {0xFF, 0xCC, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 7,
                                         13,   7,    7,  1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<double> micros;
    micros.reserve(kRequests);
    for (int i = 0; i < kRequests + 50; ++i) {
        auto begin = std::chrono::steady_clock::now();
        {
            CPythonScript::CallScope scope(host);
            PyObject* args =
                Py_BuildValue("(y#)", request.data(), static_cast<Py_ssize_t>(request.size()));
            PyObject* result = host.CallFunction(CSSLogicProcess::kScriptFile,
                                                 CSSLogicProcess::kScriptFunction, args);
            Py_XDECREF(result);
        }
        double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count();
        if (i >= 50) micros.push_back(us);  // the first calls import the script
    }
    std::size_t answered = core.TakeSent().size();

    // 2. The whole path: requests queued by the request thread, drained by worker steps.
    for (int i = 0; i < kRequests; ++i) core.Queue({7, 7, static_cast<std::uint8_t>(i)});
    auto begin = std::chrono::steady_clock::now();
    logic->Resume();
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(kRequests)) {
        if (!logic->ProcessScriptCommands())
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        sent += core.TakeSent().size();
    }
    double pathMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    logic->Stop();
    logic->Release();

    std::printf("script calls: %d answered %zu\n", kRequests, answered - 50);
    std::printf("one script call (us): median %.1f  p99 %.1f  max %.1f\n", Percentile(micros, 0.5),
                Percentile(micros, 0.99), Percentile(micros, 1.0));
    std::printf("whole path: %d requests in %.1f ms (%.1f us per request)\n", kRequests, pathMs,
                pathMs * 1000.0 / kRequests);
    return 0;
}
