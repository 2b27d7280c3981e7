// The main window's status link steps: load, connect and log in, resume, stop, destroy.
#include "status/status_link.h"

#include <atomic>

#include "diag/log.h"
#include "diag/settings_read.h"
#include "modules/settings_object.h"
#include "route/run_state.h"
#include "script/python_script_ex.h"
#include "status/ipy_sslogic_process.h"
#include "status/script_worker.h"
#include "status/ss_logic_process.h"
#include "status/ss_net_core_module.h"
#include "status/status_request_handler.h"

namespace status {
namespace {

// The logic process the common logic module may send through; null once it is released.
std::atomic<CSSLogicProcess*> g_sendTarget{nullptr};

// The context is ignored. g_sendTarget is read on every call, so a send after Destroy returns
// false.
bool SendThunk(void* /*context*/, const std::uint8_t* head, int headLength,
               const std::uint8_t* body, int bodyLength) {
    CSSLogicProcess* logic = g_sendTarget.load();
    return logic != nullptr && logic->SendPack(head, headLength, body, bodyLength);
}

bool TakeLineId(std::uint32_t lineId) {
    if (!IsSSNetCoreLoaded()) return false;
    CSSLogicProcess* logic = g_sendTarget.load();
    // Before Connect publishes the target, the line id goes to GetSSLogicProcess, which creates
    // the object if it does not exist yet.
    if (logic == nullptr) logic = GetSSLogicProcess();
    if (logic == nullptr) return false;
    logic->SetLineID(static_cast<int>(lineId));
    return true;
}

}  // namespace

void PublishFixedDriveRoots() {}

StatusLink::StatusLink() = default;

StatusLink::~StatusLink() = default;

void StatusLink::LoadModule() {
    LoadSSNetCore();
    // The route server's line id is taken only when the core module loaded.
    if (IsSSNetCoreLoaded()) server::SetLineIdHandler(&TakeLineId);
}

bool StatusLink::Connect(SettingsObject& settings, INetProcess* clients, GameServerProcess* route,
                         const StatusText& statusText) {
    // Without the core the start sequence goes on, so this returns true.
    if (!IsSSNetCoreLoaded()) return true;
    LogObject& log = diag::GetLog();
    statusText("Connecting to StatusServer...");
    CSSLogicProcess* logic = GetSSLogicProcess();
    std::string address = settings::GetString(settings, settings::Id::kStatusAddress);
    int port = settings::GetInt(settings, settings::Id::kStatusPort);
    if (logic == nullptr || !logic->Connect(address, port)) {
        log.info("SSLogicProcess connect failed！");
        log.logDebug("Status server %s:%d did not answer", address.c_str(), port);
        statusText("Connect to StatusServer failed");
        return false;
    }
    // The binding module joins the interpreter's built-in modules before it starts.
    RegisterScriptBinding();
    GetScriptHost();
    logic->SetServerInfo("ZadoVezivi", 7, 0);
    CStatusRequestHandler::Sources sources;
    sources.logic = logic;
    sources.clients = clients;
    sources.route = route;
    sources.settings = &settings;
    sources.commonLogic = &commonLogic_;
    auto handler = std::make_unique<CStatusRequestHandler>(sources);
    CStatusRequestHandler* raw = handler.get();
    // The lambda holds a raw pointer that handler_ owns. Destroy releases the logic process,
    // ending its thread, before handler_ is reset.
    logic->SetRequestHandler(
        [raw](MMORPG::MMORPGPacket* packet) { return raw->OnStatusServerCommand(packet); });
    // The request thread is not running (made by Start below): the old handler may go.
    handler_ = std::move(handler);
    // Start's result is not checked. The script worker is registered next, which gives the logic
    // process its wake signal before the log-in.
    logic->Start(true);
    CScriptWorker::Register(*logic);
    logic->SendServerLogin();
    log.info("Status server connect successfully!");
    // The send target is published before the common logic module is loaded, so sends the module
    // makes while loading find it. A module that is already loaded refuses a second Load.
    g_sendTarget.store(logic);
    commonLogic_.Load(&SendThunk, nullptr);
    statusText("Connect to StatusServer OK");
    PublishFixedDriveRoots();
    return true;
}

void StatusLink::Resume() {
    if (!IsSSNetCoreLoaded()) return;
    if (CSSLogicProcess* logic = GetSSLogicProcess()) logic->Resume();
}

void StatusLink::Stop() {
    if (!IsSSNetCoreLoaded()) return;
    if (CSSLogicProcess* logic = GetSSLogicProcess()) logic->Stop();
}

void StatusLink::Destroy() {
    if (IsSSNetCoreLoaded()) {
        server::SetLineIdHandler(nullptr);
        // The send target is cleared before Release, so later module sends return false. Release
        // runs before FreeSSNetCore because it still closes and releases the core.
        g_sendTarget.store(nullptr);
        if (CSSLogicProcess* logic = GetSSLogicProcess()) logic->Release();
        FreeSSNetCore();
    }
    // The common logic module and the handler are released even without the core.
    commonLogic_.Unload();
    handler_.reset();
}

}  // namespace status
