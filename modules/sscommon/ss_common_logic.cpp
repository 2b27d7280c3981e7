// The "ListLog" answer of the status common logic module.
#include "modules/sscommon/ss_common_logic.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "modules/log_object.h"

namespace sscommon {
namespace {

// Sizes of the server packet head, the command name field and the request body's fixed part: 2 tag
// bytes, an option byte, the 32-byte name and the parameter length byte.
constexpr std::size_t kHead = 9;
constexpr std::size_t kNameSize = 32;
constexpr std::size_t kFixed = 36;

}  // namespace

// The function-local static is built on first use, and C++ makes that first construction
// thread-safe.
CommonLogic& CommonLogic::instance() {
    static CommonLogic logic;
    return logic;
}

// Function and context change together under the lock, so a request never pairs one call's
// function with another call's context.
void CommonLogic::SetSend(SSPackSendFunc send, void* context) {
    std::lock_guard<std::mutex> lock(lock_);
    send_ = send;
    context_ = context;
}

void CommonLogic::SetLog(LogObject* log) {
    std::lock_guard<std::mutex> lock(lock_);
    log_ = log;
}

std::string CommonLogic::ListFolder(const std::string& folder) {
    std::vector<std::string> lines;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // Entries whose stat fails, and anything stat does not report as a regular file, are
            // left out of the list.
            if (stat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            lines.push_back(name + "\t" + std::to_string(static_cast<long long>(st.st_size)) +
                            "\t" + std::to_string(static_cast<long long>(st.st_mtime)) + "\n");
        }
        closedir(dir);
    }
    // Each line starts with the file name, so sorting the lines orders them by name; a folder that
    // cannot be opened gives an empty text.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
}

bool CommonLogic::OnStatusRequest(const std::uint8_t* packet, std::size_t length) {
    // A request shorter than the 9-byte head plus the 36 fixed body bytes (45 in all) is not ours.
    if (packet == nullptr || length < kHead + kFixed) return false;
    const std::uint8_t* body = packet + kHead;
    std::size_t bodyLength = length - kHead;
    if (body[0] != 3 || body[1] != 4) return false;
    char name[kNameSize + 1] = {};
    std::memcpy(name, body + 3, kNameSize);
    // The copy always ends within the field, so a name longer than 31 characters cannot match.
    name[kNameSize - 1] = 0;
    if (std::strcmp(name, "ListLog") != 0) return false;
    std::size_t p = body[35];
    if (kFixed + p > bodyLength) p = 0;  // a parameter past the body is not echoed

    SSPackSendFunc send;
    void* context;
    LogObject* log;
    {
        std::lock_guard<std::mutex> lock(lock_);
        send = send_;
        context = context_;
        log = log_;
    }
    if (log == nullptr || send == nullptr) return true;  // nowhere to look or to answer
    std::string list = ListFolder(log->logDirectory());

    // The fixed reply parts are 3 tag bytes, 32 name bytes, 4 length bytes and 1 parameter length
    // byte, 40 in all; a 100-byte list with a 2-byte parameter makes 142.
    std::vector<std::uint8_t> reply(40 + list.size() + p);
    std::uint8_t* w = reply.data();
    w[0] = 1;
    w[1] = 5;
    w[2] = 0;
    std::memcpy(w + 3, name, kNameSize);
    std::uint32_t n = static_cast<std::uint32_t>(list.size());
    // The list length is written low byte first.
    for (int i = 0; i < 4; ++i) w[35 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::memcpy(w + 39, list.data(), list.size());
    w[39 + list.size()] = static_cast<std::uint8_t>(p);
    if (p > 0) std::memcpy(w + 40 + list.size(), body + kFixed, p);

    // The reply head: zero but the request's pool index and both server types 13.
    std::uint8_t head[kHead] = {};
    head[4] = packet[4];
    head[5] = packet[5];
    head[7] = 13;
    head[8] = 13;
    if (!send(context, head, static_cast<int>(kHead), reply.data(),
              static_cast<int>(reply.size()))) {
        log->logWarn("SSCommonLogic: the ListLog reply (%zu bytes) was not sent", reply.size());
    }
    return true;
}

}  // namespace sscommon
