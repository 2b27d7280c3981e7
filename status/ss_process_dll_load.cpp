// Loading the status common logic module and offering it requests.
#include "status/ss_process_dll_load.h"

#include <vector>

#include "diag/log.h"
#include "packet/mmorpg_packet.h"

// Loading is refused when a module is already loaded. Missing exports leave their pointers null,
// and SetLogObject is called only when the module has it.
bool SSProcessDLLLoad::Load(SSPackSendFunc send, void* context, const std::string& file) {
    if (library_.loaded()) return false;
    if (!library_.load(file)) return false;
    setPackSendFunc_ = library_.function<SetPackSendFuncFn>("SetPackSendFunc");
    onStatusRequest_ = library_.function<OnStatusRequestFn>("OnStatusRequest");
    if (auto setLog = library_.function<SetLogObjectFn>("SetLogObject")) setLog(&diag::GetLog());
    if (setPackSendFunc_ != nullptr) setPackSendFunc_(send, context);
    return true;
}

void SSProcessDLLLoad::Unload() {
    if (!library_.loaded()) return;
    // The module's send function is cleared before unloading, so it holds no pointer into the
    // gate.
    if (setPackSendFunc_ != nullptr) setPackSendFunc_(nullptr, nullptr);
    library_.unload();
    setPackSendFunc_ = nullptr;
    onStatusRequest_ = nullptr;
}

bool SSProcessDLLLoad::OnStatusRequest(MMORPG::MMORPGPacket* packet) {
    if (!library_.loaded() || onStatusRequest_ == nullptr || packet == nullptr) return false;
    // The buffer is the 9-byte head followed by the body; a 30-byte body gives 39 bytes. The copy
    // is skipped for an empty body.
    std::vector<std::uint8_t> bytes(tagPackHead::kSize + packet->BodyLength());
    packet->m_PackHead.Write(
        std::span<std::uint8_t, tagPackHead::kSize>(bytes.data(), tagPackHead::kSize));
    if (packet->BodyLength() > 0) {
        std::copy(packet->Body().begin(), packet->Body().end(), bytes.begin() + tagPackHead::kSize);
    }
    return onStatusRequest_(bytes.data(), bytes.size());
}
