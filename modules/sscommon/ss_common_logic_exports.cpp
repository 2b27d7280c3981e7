// The exports of "SSCommonLogic.so".
#include "modules/sscommon/ss_common_logic.h"

// Default visibility keeps these C-named symbols exported for the gate's lookup, even when the
// module is built with hidden visibility.
#define SSCOMMON_EXPORT extern "C" __attribute__((visibility("default")))

// Each export forwards to the module's one CommonLogic object.
SSCOMMON_EXPORT void SetPackSendFunc(SSPackSendFunc send, void* context) {
    sscommon::CommonLogic::instance().SetSend(send, context);
}

SSCOMMON_EXPORT void SetLogObject(LogObject* log) {
    sscommon::CommonLogic::instance().SetLog(log);
}

SSCOMMON_EXPORT bool OnStatusRequest(const std::uint8_t* packet, std::size_t length) {
    return sscommon::CommonLogic::instance().OnStatusRequest(packet, length);
}
