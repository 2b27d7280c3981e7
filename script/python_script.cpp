// The script host: interpreter start, LogUI, the message history, module table and the calls
// into operator scripts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
// Python.h first: it must precede the standard headers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>

#include "base/ascii_case.h"
#include "diag/log.h"
#include "diag/paths.h"
#include "script/python_script.h"
#include "script/python_script_ex.h"

// One module's C functions while it is built: names holds each function's name and doc string in
// its own heap string, so the char pointers stored in methods stay valid while the vectors grow.
// def and moduleName are what the created module points at, so a table must outlive its module.
struct CPythonScript::MethodTable {
    std::vector<PyMethodDef> methods;
    std::vector<std::unique_ptr<std::string>> names;
    PyModuleDef def{};
    std::string moduleName;
};

namespace {

// The name sits in a heap node of its own, so the pointer handed to PyImport_AppendInittab does
// not move when the list grows.
struct BuiltinModule {
    std::string name;
    PyInitFunction init;
};

// Guards the built-in list and the interpreter start together, so a module cannot be appended
// while a constructor is starting Python.
std::mutex g_builtinLock;
std::vector<std::unique_ptr<BuiltinModule>>& Builtins() {
    static std::vector<std::unique_ptr<BuiltinModule>> list;
    return list;
}

// True only for an existing regular file; a folder of the same name does not count.
bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string TimeOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// str(object) as UTF-8, "" when it cannot be had (the error is cleared).
std::string Text(PyObject* object) {
    if (object == nullptr) return {};
    PyObject* s = PyObject_Str(object);
    if (s == nullptr) {
        PyErr_Clear();
        return {};
    }
    const char* utf8 = PyUnicode_AsUTF8(s);
    std::string out = utf8 != nullptr ? utf8 : "";
    if (utf8 == nullptr) PyErr_Clear();
    Py_DECREF(s);
    return out;
}

// Two passes: snprintf with a null buffer measures the text, then writes into a string of exactly
// that size; the +1 is the terminator the string keeps anyway. A negative measure (a format error)
// yields an empty string.
std::string Format(const char* format, const std::string& a, const std::string& b) {
    int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
    return out;
}

// Puts a folder at the given place of sys.path.
void InsertSearchPath(Py_ssize_t at, const std::string& folder) {
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (path == nullptr || !PyList_Check(path)) return;
    PyObject* item = PyUnicode_DecodeFSDefault(folder.c_str());
    if (item == nullptr) {
        PyErr_Clear();
        return;
    }
    // PyList_Insert takes its own reference, so the item is released here; an index past the end
    // appends.
    PyList_Insert(path, at, item);
    Py_DECREF(item);
}

}  // namespace

// Must run before the first host starts Python. Called twice with one name, the second call finds
// it and returns true without appending again; called after the start it returns false.
bool CPythonScript::AddBuiltinModule(const char* name, PyInitFunction init) {
    std::lock_guard<std::mutex> lock(g_builtinLock);
    if (Py_IsInitialized()) return false;
    for (const auto& m : Builtins()) {
        if (m->name == name) return true;
    }
    Builtins().push_back(std::make_unique<BuiltinModule>(BuiltinModule{name, init}));
    const BuiltinModule& added = *Builtins().back();
    return PyImport_AppendInittab(added.name.c_str(), added.init) == 0;
}

// call_ is declared before gil_, so the call lock is taken before the interpreter's lock;
// destruction runs in reverse and releases the interpreter's lock first.
CPythonScript::CallScope::CallScope(CPythonScript& host)
    : call_(host.callLock_), gil_(static_cast<int>(PyGILState_Ensure())) {}

CPythonScript::CallScope::~CallScope() {
    PyGILState_Release(static_cast<PyGILState_STATE>(gil_));
}

CPythonScript::CPythonScript() : current_(std::make_unique<MethodTable>()) {
    {
        std::lock_guard<std::mutex> lock(g_builtinLock);
        // Only a host that finds no interpreter running configures and starts one; a host made
        // later uses the running interpreter without owning it.
        if (!Py_IsInitialized()) {
            PyConfig config;
            PyConfig_InitPythonConfig(&config);
            // The gate owns its signals (SIGINT and SIGTERM stop it through the main loop).
            config.install_signal_handlers = 0;
            config.parse_argv = 0;
            std::string program = diag::ExecutableDir() + "vevidor";
            PyStatus status =
                PyConfig_SetBytesString(&config, &config.program_name, program.c_str());
            // Python starts only when the program name was accepted; either failure status is
            // reported below.
            if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
            PyConfig_Clear(&config);
            if (PyStatus_Exception(status)) {
                diag::GetLog().logPyErr("Python start failed: %s",
                                        status.err_msg != nullptr ? status.err_msg : "unknown");
            } else {
                ownsInterpreter_ = true;
            }
        }
    }
    // After a failed start the host stays uninitialised and only records the error.
    if (!Py_IsInitialized()) {
        AddMessage("Sys", "python init fail!", true);
        return;
    }
    initialized_ = true;
    // sys.path and the module creation below need the interpreter's lock; Ensure works whether or
    // not this thread already holds it.
    PyGILState_STATE gil = PyGILState_Ensure();
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        // Working directory /srv/gate gives sys.path starting "/srv/gate", "/srv/gate/Script";
        // LoadFromFile's import by bare name finds scripts there.
        InsertSearchPath(0, cwd);
        InsertSearchPath(1, std::string(cwd) + "/Script");
    }
    // The method must be added before RegisterModule, which closes the table and creates the
    // module.
    AddMethod("Msg", &CPythonScript::Msg, "Message Handle");
    RegisterModule("LogUI");
    PyGILState_Release(gil);
    // The starting thread lets go of the interpreter: every use takes its lock from now on.
    if (ownsInterpreter_) PyEval_SaveThread();
}

CPythonScript::~CPythonScript() = default;

void CPythonScript::AddMessage(const std::string& category, const std::string& text, bool isError) {
    if (isError) {
        diag::GetLog().scriptError(0, text.c_str());
    } else {
        diag::GetLog().scriptMessage(0, text.c_str());
    }
    std::lock_guard<std::mutex> lock(historyLock_);
    // The history is emptied whole rather than trimmed: once it holds more than kHistoryCap lines,
    // all are dropped before the new one goes in.
    if (history_.size() > kHistoryCap) history_.clear();
    // The line carries the counter before its increment, so the first message after LoadFromFile
    // resets it reads #0.
    std::string line = "[" + category + "][#" + std::to_string(messageCounter_) + " " +
                       TimeOfDay() + "] : " + text;
    history_.push_back(std::move(line));
    ++messageCounter_;
}

void CPythonScript::AddMethod(const char* name, PyCFunction function, const char* doc) {
    current_->names.push_back(std::make_unique<std::string>(name));
    current_->names.push_back(std::make_unique<std::string>(doc));
    // The name is second to last and the doc last in names.
    const char* n = current_->names[current_->names.size() - 2]->c_str();
    const char* d = current_->names.back()->c_str();
    // METH_VARARGS: the C function receives its arguments as one tuple.
    current_->methods.push_back(PyMethodDef{n, function, METH_VARARGS, d});
}

void CPythonScript::RegisterModule(const char* name) {
    MethodTable& table = *current_;
    // The all-null entry marks the end of the method array for the interpreter.
    table.methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    table.moduleName = name;
    // m_size -1: the module keeps no per-module state.
    table.def = PyModuleDef{PyModuleDef_HEAD_INIT,
                            table.moduleName.c_str(),
                            nullptr,
                            -1,
                            table.methods.data(),
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};
    PyObject* module = PyModule_Create(&table.def);
    // The table moves into the list even when creation fails; moving the unique_ptr leaves the
    // table where it is, so the pointers in def stay valid, and current_ starts a fresh table for
    // the next module.
    methodTables_.push_back(std::move(current_));
    current_ = std::make_unique<MethodTable>();
    if (module == nullptr) {
        PyErr_Clear();
        AddMessage("SysNameSpace", "python init can't find module!", true);
        return;
    }
    // Importable by name from now on.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // The modules dict takes its own reference, which keeps the module alive after the release
    // below.
    PyDict_SetItemString(modules, name, module);
    Py_DECREF(module);
}

PyObject* CPythonScript::Msg(PyObject* /*self*/, PyObject* args) {
    const char* text = nullptr;
    // A non-string argument makes parsing fail with a Python exception already set; returning null
    // raises it in the script.
    if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
    std::string message = text;
    // Static: messages go to the process's host, whichever host made the module.
    GetScriptHost().AddMessage("Alert", message, false);
    // The script gets its own text back as a str.
    return PyUnicode_FromString(message.c_str());
}

std::string CPythonScript::ScriptPath(const std::string& file) {
    std::size_t slash = file.find_last_of('/');
    std::size_t dot = file.find_last_of('.');
    // A dot before the last slash belongs to a folder, so the whole file is the stem. Example:
    // "Script/login.txt" gives stem "Script/login" and tries Script/login.py first;
    // "Script/a.b/run" stays as it is.
    std::string stem = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                           ? file
                           : file.substr(0, dot);
    for (const char* ext : {".py", ".pyo", ".pyc"}) {
        if (FileExists(stem + ext)) return stem + ext;
    }
    return file;
}

bool CPythonScript::CheckScriptName(const std::string& file) {
    std::size_t slash = file.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    dir += "/";
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    base = base.substr(0, base.find('.'));
    // Example: "Script/login/login.py" has base "login" and a folder "/login/" on its path, so the
    // result is false; "Script/main.py" gives true.
    return dir.find("/" + base + "/") == std::string::npos;
}

PyObject* CPythonScript::CallFunction(const std::string& file, const std::string& function,
                                      PyObject* args) {
    PyObject* result = nullptr;
    std::string path = ScriptPath(file);
    // The key is the lower-cased resolved path, the key LoadFromFile files its entry under, so
    // "Script/Login" and "script/login" share one entry.
    std::string key = AsciiLower(path);
    auto entry = modules_.find(key);
    if (entry == modules_.end()) {
        // A failed import still leaves an entry with a null module, so later calls report "Can Not
        // Find File!" without importing again.
        LoadFromFile(path);
        entry = modules_.find(key);
    }
    // Reached only when the load left no entry at all.
    if (entry == modules_.end()) {
        AddMessage(path, "dict is NULL!", true);
    } else if (entry->second->module == nullptr) {
        AddMessage(path, "Can Not Find File!", true);
    } else {
        tagModuleDict& m = *entry->second;
        PyObject* dict = m.dict != nullptr ? m.dict : PyModule_GetDict(m.module);
        if (dict == nullptr) {
            AddMessage(
                path,
                Format("Function : %s Run Fail,can't Find pDict : %s", function, GetErrorText()),
                true);
        } else {
            // PyDict_GetItemString returns null for a missing name without raising, so the error
            // text may read "NoError Or Unknown"; the keys listed next show what the script does
            // define.
            PyObject* callable = PyDict_GetItemString(dict, function.c_str());  // borrowed
            if (callable == nullptr || !PyCallable_Check(callable)) {
                AddMessage(path, Format("Function : %s Run Fail : %s", function, GetErrorText()),
                           true);
                PyObject* keys = PyDict_Keys(dict);
                if (keys != nullptr) {
                    for (Py_ssize_t i = 0; i < PyList_Size(keys); ++i) {
                        AddMessage(path, Text(PyList_GetItem(keys, i)), true);
                    }
                    Py_DECREF(keys);
                }
            } else {
                auto begin = std::chrono::steady_clock::now();
                // The thread's interpreter id lets InterruptRunningCall aim at this call; it goes
                // back to 0 right after, whatever the outcome.
                runningThread_.store(PyThread_get_thread_ident());
                result = PyObject_CallObject(callable, args);
                runningThread_.store(0);
                if (result == nullptr) AddMessage(path, GetErrorText(), true);
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
                if (ms > kSlowCallMs) {
                    diag::GetLog().logPyWarn("Script function %s of %s took %lld ms",
                                             function.c_str(), path.c_str(),
                                             static_cast<long long>(ms));
                }
            }
        }
    }
    // args is released on every path, failed lookups included, so the caller must not release it
    // again.
    Py_XDECREF(args);
    return result;
}

bool CPythonScript::LoadFromFile(const std::string& file) {
    try {
        {
            std::lock_guard<std::mutex> lock(historyLock_);
            // Each load restarts message numbering at 0, under the same lock AddMessage uses.
            messageCounter_ = 0;
        }
        if (!CheckScriptName(file)) {
            char text[1024];
            std::snprintf(text, sizeof text,
                          "文件 %s 读取有可能失败, "
                          "请检查python脚本名称是否和目录名相同(如果相同, 则执行不了)!",
                          file.c_str());
            AddMessage(file, text, true);
        }
        std::size_t slash = file.find_last_of('/');
        std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        // The module name is the base name up to the first dot: "Script/Login.py" imports "Login"
        // through sys.path, not the path. Only a base name starting with a dot ends up empty and
        // falls back to the whole file.
        name = name.substr(0, name.find('.'));
        if (name.empty()) name = file;
        std::string key = AsciiLower(file);
        auto& slot = modules_[key];
        // An existing entry is reused, so a repeated load rewrites its module and dict.
        if (!slot) {
            slot = std::make_unique<tagModuleDict>();
            slot->name = key;
        }
        // Scripts may have been added since the last import: look at the folders afresh.
        PyObject* importlib = PyImport_ImportModule("importlib");
        if (importlib != nullptr) {
            PyObject* done = PyObject_CallMethod(importlib, "invalidate_caches", nullptr);
            Py_XDECREF(done);
            Py_DECREF(importlib);
        }
        // Drops any error left by importlib or invalidate_caches so it is not taken for an import
        // error below.
        PyErr_Clear();
        // The import looks in sys.modules first, so a module already imported is returned as it
        // is, not reread from disk.
        PyObject* module = PyImport_ImportModule(name.c_str());
        if (module == nullptr) {
            AddMessage(file, GetErrorText(), true);
            return false;
        }
        slot->module = module;
        slot->dict = PyModule_GetDict(module);  // borrowed, lives with the module
        return true;
    } catch (const std::exception& e) {
        char text[1024];
        std::snprintf(text, sizeof text, "%s(%s) failed:Exception %s",
                      "CPythonScript::LoadFromFile", file.c_str(), e.what());
        AddMessage(file, text, true);
        return false;
    }
}

std::string CPythonScript::GetErrorText() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // PyErr_Fetch takes the error out of the interpreter: the three references are owned here and
    // released at the end.
    PyErr_Fetch(&type, &value, &traceback);
    // An exception raised by type alone (an interrupt, say) gets its value here.
    if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
    if (value == nullptr) {
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return "NoError Or Unknown";
    }
    std::string typeName =
        type != nullptr && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "";
    // Example: KeyError('x') gives "Error Message:\r\nKeyError:'x'"; a value whose type is not a
    // type object gives ":" plus its text.
    std::string text = "Error Message:\r\n" + typeName + ":" + Text(value);
    if (traceback != nullptr) {
        text += "\r\nTraceback:\r\n";
        // One line per frame, "name: file(# line)", from the outermost frame to the one that
        // raised.
        for (PyObject* tb = traceback; tb != nullptr && tb != Py_None;) {
            auto* entry = reinterpret_cast<PyTracebackObject*>(tb);
            // PyFrame_GetCode returns a new reference, released below with the attributes.
            PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
            PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_name");
            PyObject* filename =
                PyObject_GetAttrString(reinterpret_cast<PyObject*>(code), "co_filename");
            char line[1024];
            std::snprintf(line, sizeof line, "%s: %s(# %d)\r\n", Text(name).c_str(),
                          Text(filename).c_str(), entry->tb_lineno);
            text += line;
            Py_XDECREF(name);
            Py_XDECREF(filename);
            Py_XDECREF(code);
            tb = reinterpret_cast<PyObject*>(entry->tb_next);
        }
    }
    // Clears any error the attribute lookups or str calls left behind.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

void CPythonScript::InterruptRunningCall() {
    // A quick check without the interpreter's lock; the id is read again under it because the call
    // may have ended meanwhile.
    if (!initialized_ || runningThread_.load() == 0) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    unsigned long thread = runningThread_.load();
    // The exception appears in that thread when it next runs Python code, not here.
    if (thread != 0) PyThreadState_SetAsyncExc(thread, PyExc_KeyboardInterrupt);
    PyGILState_Release(gil);
}

std::vector<std::string> CPythonScript::History() const {
    std::lock_guard<std::mutex> lock(historyLock_);
    return history_;
}

int CPythonScript::MessageCounter() const {
    std::lock_guard<std::mutex> lock(historyLock_);
    return messageCounter_;
}

std::map<std::string, bool> CPythonScript::ModuleTable() {
    // Takes only the call lock, which is recursive, so a thread inside a CallScope may call this;
    // it reads entry pointers without the interpreter's lock.
    std::lock_guard<std::recursive_mutex> lock(callLock_);
    std::map<std::string, bool> out;
    for (const auto& [key, entry] : modules_) out[key] = entry->module != nullptr;
    return out;
}
