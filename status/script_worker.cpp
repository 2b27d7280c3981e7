// The script worker's registration and its step.
#include "status/script_worker.h"

#include "status/ss_logic_process.h"
#include "status/ss_net_core_module.h"
#include "thread/thread_manager.h"

void CScriptWorker::Register(CSSLogicProcess& logic) {
    ThreadManager& manager = ThreadManager::instance();
    for (int i = 0; i < manager.threadCount(); ++i) {
        SingleThread* thread = manager.threadAt(i);
        if (thread != nullptr && thread->name() == kName) {
            logic.SetScriptWake(thread->wakeSignal());
            return;
        }
    }
    SingleThread& thread = manager.addThread(kName, &CScriptWorker::Step, nullptr);
    logic.SetScriptWake(thread.wakeSignal());
}

int CScriptWorker::Step(void* /*userData*/, int /*index*/) {
    // The logic process is looked up on every step: it is released only after the worker ended.
    CSSLogicProcess* logic = status::IsSSNetCoreLoaded() ? GetSSLogicProcess() : nullptr;
    if (logic == nullptr) return kIdlePauseMs;
    return logic->ProcessScriptCommands() ? 0 : kIdlePauseMs;
}
