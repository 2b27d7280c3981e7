// IPY_SSLogicProcess: what Python scripts see of the status link, through the built-in module
// "_IPY_SSLogicProcess" that SWIG generates from ipy_sslogic_process.i. Scripts send packets to
// the status server with IPY_SSLogicProcess_SendPack(obj, head, head_len, body, body_len).
#pragma once

struct _object;
using PyObject = _object;

class IPY_SSLogicProcess {
  public:
    // SendPack of the status logic process; false without the status network core.
    bool SendPack(char* head, int headLength, char* body, int bodyLength);
};

// Adds "_IPY_SSLogicProcess" to the interpreter's built-in modules. Call before the script host
// starts the interpreter (the main window does, before creating the host); false afterwards.
bool RegisterScriptBinding();

extern "C" {
// The module's entry point made by SWIG.
PyObject* PyInit__IPY_SSLogicProcess();
// Imports the module into the running interpreter (nothing before the interpreter runs): the
// status logic process calls it from Start when scripts are used. Exported by the gate.
void _init_IPY_SSLogicProcess();
}
