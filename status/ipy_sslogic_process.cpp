// The native side of the script binding: SendPack and the module's registration.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// Python.h first: it must precede the standard headers.
#include <cstdint>

#include "script/python_script.h"
#include "status/ipy_sslogic_process.h"
#include "status/ss_logic_process.h"
#include "status/ss_net_core_module.h"

bool IPY_SSLogicProcess::SendPack(char* head, int headLength, char* body, int bodyLength) {
    if (!status::IsSSNetCoreLoaded()) return false;
    CSSLogicProcess* logic = GetSSLogicProcess();
    if (logic == nullptr) return false;
    bool sent = false;
    // The send only queues bytes, but nothing of Python is touched meanwhile: let other
    // threads run scripts.
    Py_BEGIN_ALLOW_THREADS sent =
        logic->SendPack(reinterpret_cast<const std::uint8_t*>(head), headLength,
                        reinterpret_cast<const std::uint8_t*>(body), bodyLength);
    Py_END_ALLOW_THREADS return sent;
}

bool RegisterScriptBinding() {
    return CPythonScript::AddBuiltinModule("_IPY_SSLogicProcess", &PyInit__IPY_SSLogicProcess);
}

extern "C" __attribute__((visibility("default"))) void _init_IPY_SSLogicProcess() {
    if (!Py_IsInitialized()) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* module = PyImport_ImportModule("_IPY_SSLogicProcess");
    if (module == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(module);
    }
    PyGILState_Release(gil);
}
