// SSCommonLogic: answers the status server's common command "ListLog" with one line per file
// of the gate's log folder, "name TAB size TAB modification-time-in-unix-seconds LF", so that the
// status server knows what it may ask "GetErrorLog" for. Everything else it leaves.
//
//   request (body):  3 4 | u8 option | name[32] | u8 p | p bytes
//   reply (body):    1 5 0 | name[32] | u32 n | n bytes (the list) | u8 p | p bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "modules/ss_common_logic.h"

namespace sscommon {

class CommonLogic {
  public:
    static CommonLogic& instance();

    void SetSend(SSPackSendFunc send, void* context);
    void SetLog(LogObject* log);
    // True when the request was a "ListLog" command (answered, or refused with a log line).
    bool OnStatusRequest(const std::uint8_t* packet, std::size_t length);

    // The listing text of a folder: files only, sorted by name.
    static std::string ListFolder(const std::string& folder);

  private:
    std::mutex lock_;
    SSPackSendFunc send_ = nullptr;
    void* context_ = nullptr;
    LogObject* log_ = nullptr;
};

}  // namespace sscommon
