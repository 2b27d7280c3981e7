// CPythonScript: the gate's embedded Python interpreter. It starts the interpreter once, offers
// scripts the module LogUI (Msg writes into the gate's log), keeps a history of script messages
// and calls a named function of a script file, importing the file as a module on first use.
//
// Threads: the interpreter is started by the thread that creates the host, which then releases
// the interpreter's lock. Every later use takes that lock (CallScope); calls into scripts are
// serialised by the host's call lock, always taken before the interpreter's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct _object;
using PyObject = _object;
struct PyMethodDef;
struct PyModuleDef;
using PyCFunction = PyObject* (*)(PyObject*, PyObject*);
using PyInitFunction = PyObject* (*)();

// One imported script: the lower-cased script path, the module and its namespace (both null
// until the import succeeded). The host owns the references.
struct tagModuleDict {
    std::string name;
    PyObject* module = nullptr;
    PyObject* dict = nullptr;
};

class CPythonScript {
  public:
    static constexpr std::size_t kHistoryCap = 10000;
    // A script call longer than this draws a warning naming the function and the time.
    static constexpr long long kSlowCallMs = 1000;

    // Holds the host's call lock and then the interpreter's lock for the scope. Required around
    // CallFunction, LoadFromFile, GetErrorText and any use of Python objects.
    class CallScope {
      public:
        explicit CallScope(CPythonScript& host);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

      private:
        std::unique_lock<std::recursive_mutex> call_;
        int gil_;
    };

    // Registers a built-in extension module; only effective before the first host starts the
    // interpreter (Python 3 fixes its table of built-in modules at start). False afterwards.
    static bool AddBuiltinModule(const char* name, PyInitFunction init);

    // Starts the interpreter (unless something else has) and registers LogUI. The
    // executable path becomes the interpreter's program name; the working directory and its
    // Script/ folder go first on the module search path, before PYTHONPATH.
    CPythonScript();
    virtual ~CPythonScript();
    CPythonScript(const CPythonScript&) = delete;
    CPythonScript& operator=(const CPythonScript&) = delete;

    bool IsInitialized() const { return initialized_; }
    bool OwnsInterpreter() const { return ownsInterpreter_; }

    // Records a script message: the log (scriptError or scriptMessage), then the history line
    // "[category][#counter HH:MM:SS] : text". Any thread; the history has its own lock.
    void AddMessage(const std::string& category, const std::string& text, bool isError);

    // Adds a C function to the module being built; RegisterModule creates it under the name
    // and makes it importable. The caller holds the interpreter's lock.
    void AddMethod(const char* name, PyCFunction function, const char* doc);
    void RegisterModule(const char* name);

    // Calls `function` of the script `file` with the argument tuple (which is released here,
    // whatever the outcome). The result (a new reference), or null after an error message.
    // The caller holds a CallScope.
    PyObject* CallFunction(const std::string& file, const std::string& function, PyObject* args);
    // Imports the file as a module and enters it into the module table. Caller holds a CallScope.
    bool LoadFromFile(const std::string& file);
    // Describes the pending Python error and clears it. Caller holds the interpreter's lock.
    std::string GetErrorText();
    // False when the script's base name is also the name of a folder on its path.
    static bool CheckScriptName(const std::string& file);
    // The file with the first of .py, .pyo, .pyc that exists, else the file unchanged.
    static std::string ScriptPath(const std::string& file);

    // Raises KeyboardInterrupt in a script function that is running now (the stop sequence
    // uses it so that a script caught in a loop cannot hold the gate). A script blocked in a
    // system call sees it when the call returns. Any thread; takes the interpreter's lock.
    void InterruptRunningCall();

    // --- views, for the operator and the tests ---
    std::vector<std::string> History() const;
    int MessageCounter() const;
    // The keys of the module table and whether each entry holds a module.
    std::map<std::string, bool> ModuleTable();

  private:
    static PyObject* Msg(PyObject* self, PyObject* args);

    mutable std::mutex historyLock_;
    std::vector<std::string> history_;
    int messageCounter_ = 0;

    std::recursive_mutex callLock_;
    // The interpreter's id of the thread inside a script function, 0 when none.
    std::atomic<unsigned long> runningThread_{0};
    bool initialized_ = false;
    bool ownsInterpreter_ = false;
    std::map<std::string, std::unique_ptr<tagModuleDict>> modules_;

    // Method tables stay alive after registration: the interpreter keeps pointing at them.
    struct MethodTable;
    std::list<std::unique_ptr<MethodTable>> methodTables_;
    std::unique_ptr<MethodTable> current_;
};
