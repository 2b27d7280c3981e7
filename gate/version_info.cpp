// The version text: the version and the library list come from the build (compile
// definitions), the build id from the executable's own ELF notes.
#include "gate/version_info.h"

#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>

#ifndef VEVIDOR_VERSION
#define VEVIDOR_VERSION "unknown"
#endif
#ifndef VEVIDOR_LIBRARY_VERSIONS
#define VEVIDOR_LIBRARY_VERSIONS "unknown"
#endif

namespace gate {
namespace {

// Looks through the main program's note segments for NT_GNU_BUILD_ID.
int FindBuildId(dl_phdr_info* info, std::size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_NOTE) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
        const unsigned char* end = p + segment.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, p, sizeof note);
            const unsigned char* name = p + sizeof note;
            const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
            if (desc + note.n_descsz > end) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                char hex[3];
                for (unsigned k = 0; k < note.n_descsz; ++k) {
                    std::snprintf(hex, sizeof hex, "%02x", desc[k]);
                    *out += hex;
                }
                return 1;
            }
            p = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    return 1;  // the first object is the main program: stop there
}

}  // namespace

const char* Version() {
    return VEVIDOR_VERSION;
}

std::string BuildId() {
    std::string id;
    dl_iterate_phdr(FindBuildId, &id);
    return id;
}

std::string VersionText() {
    const std::string id = BuildId();
    std::string text = std::string("vevidor ") + Version() + "\n";
    text += "build id: " + (id.empty() ? std::string("none") : id) + "\n";
#if defined(__clang__)
    text += "compiler: clang " __clang_version__ "\n";
#elif defined(__GNUC__)
    text += "compiler: gcc " __VERSION__ "\n";
#endif
    text += "libraries: " VEVIDOR_LIBRARY_VERSIONS;
    return text;
}

}  // namespace gate
