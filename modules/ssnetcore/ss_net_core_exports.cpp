// The export of "SSNetCore.so": the one core object of the module.
#include "modules/ssnetcore/ss_net_core.h"

#define SSCORE_EXPORT extern "C" __attribute__((visibility("default")))

SSCORE_EXPORT ISSNetCore* GetSSNetCore() {
    static sscore::SSNetCore core;
    return &core;
}
