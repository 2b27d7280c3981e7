// CPythonScriptEx: the script host the gate creates, with a switch that sends trace lines to
// the log (off) or to a private list (on); and GetScriptHost, the one host of the process.
#pragma once

#include <string>
#include <vector>

#include "script/python_script.h"

class CPythonScriptEx : public CPythonScript {
  public:
    CPythonScriptEx();
    ~CPythonScriptEx() override;

    // Empties the trace list and chooses where trace lines go; logs
    // "CPythonScriptEx::EnableTrack(%d) OK".
    void EnableTrack(bool on);
    bool TrackEnabled() const { return track_; }
    void Trace(const std::string& line);
    const std::vector<std::string>& TraceLines() const { return traceLines_; }

  private:
    bool track_ = false;
    std::vector<std::string> traceLines_;
};

// The process's script host, created (and the interpreter started) on the first call; never
// destroyed. Create it from one thread first (the main loop does, at Start).
CPythonScriptEx& GetScriptHost();
// True once GetScriptHost has created the host.
bool IsScriptHostCreated();
