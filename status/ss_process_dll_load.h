// SSProcessDLLLoad: the loader of the optional status common logic module "SSCommonLogic.so"
// (by plain name, so the gate's own folder is searched). A missing module or export is silent.
#pragma once

#include <string>

#include "diag/module_library.h"
#include "modules/ss_common_logic.h"

namespace MMORPG {
class MMORPGPacket;
}

class SSProcessDLLLoad {
  public:
    static constexpr const char* kModuleFile = "SSCommonLogic.so";

    SSProcessDLLLoad() = default;
    ~SSProcessDLLLoad() { Unload(); }
    SSProcessDLLLoad(const SSProcessDLLLoad&) = delete;
    SSProcessDLLLoad& operator=(const SSProcessDLLLoad&) = delete;

    // Loads the module (false when already loaded or not loadable) and hands it the send
    // function and the log; true even when an export is missing.
    bool Load(SSPackSendFunc send, void* context, const std::string& file = kModuleFile);
    void Unload();
    bool IsLoaded() const { return library_.loaded(); }
    // True only when the module is loaded, has the export and handled the request.
    bool OnStatusRequest(MMORPG::MMORPGPacket* packet);

  private:
    modules::ModuleLibrary library_;
    SetPackSendFuncFn setPackSendFunc_ = nullptr;
    OnStatusRequestFn onStatusRequest_ = nullptr;
};
