// CPythonScriptEx (the trace switch) and the process's one script host.
#include "script/python_script_ex.h"

#include <atomic>

#include "diag/log.h"

namespace {
std::atomic<bool> g_created{false};
}

CPythonScriptEx::CPythonScriptEx() {
    EnableTrack(false);
}

CPythonScriptEx::~CPythonScriptEx() = default;

void CPythonScriptEx::EnableTrack(bool on) {
    traceLines_.clear();
    track_ = on;
    diag::GetLog().logInfo("CPythonScriptEx::EnableTrack(%d) OK", on ? 1 : 0);
}

void CPythonScriptEx::Trace(const std::string& line) {
    if (track_) {
        traceLines_.push_back(line);
    } else {
        diag::GetLog().logInfo("%s", line.c_str());
    }
}

CPythonScriptEx& GetScriptHost() {
    // Never destroyed: the interpreter stays up until the process ends.
    static CPythonScriptEx* host = [] {
        auto* made = new CPythonScriptEx();
        g_created.store(true);
        return made;
    }();
    return *host;
}

bool IsScriptHostCreated() {
    return g_created.load();
}
