// The script worker "ThreadProcessScript": a registered worker thread (it shows in the thread
// views) that hands the logic process's queued requests to the script, so that the network and
// status threads never wait for Python. Started by the thread manager's startAll, ended by its
// exitAll in the stop sequence, before anything it uses is released.
#pragma once

class CSSLogicProcess;

class CScriptWorker {
  public:
    static constexpr const char* kName = "ThreadProcessScript";
    // The longest pause of an idle worker; a queued request ends it at once.
    static constexpr int kIdlePauseMs = 50;

    // Registers the worker with the thread manager unless it is registered already (a start
    // after a stop registers it again), and gives the logic process its wake signal.
    static void Register(CSSLogicProcess& logic);

  private:
    static int Step(void* userData, int index);
};
