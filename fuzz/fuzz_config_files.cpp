// Fuzzes the readers of the operator's files: the settings reader (the INI check and load with
// declared defaults), the packet filter file and the accept file. The input is written to a
// scratch file and read by each; every getter must answer, the filter must stay consistent.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/accept_filter.h"
#include "client/packet_filter.h"
#include "diag/settings_read.h"
#include "fuzz/fuzz_log.h"
#include "modules/settings/ini_settings.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PointFuzzLogAtScratchFolder();
    char name[] = "/tmp/vevidor-fuzz-file-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    g_path = name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::FILE* file = std::fopen(g_path.c_str(), "wb");
        if (file == nullptr) return 0;
        if (size != 0) std::fwrite(data, 1, size, file);
        std::fclose(file);
    }

    kvconfig::IniSettings settings;
    const bool opened = settings.open(g_path.c_str(), "KestServer");
    // A refusal always says why; an acceptance never does.
    if (opened == (*settings.lastError() != '\0')) std::abort();
    // Every row of the main file declared and read back; a refused file holds the defaults.
    settings::DeclareSettings(settings, settings::File::kMain);
    for (const settings::Row& row : settings::kRows) {
        if (row.file != settings::File::kMain) continue;
        const char* text = settings.getString(row.key, "");
        if (text == nullptr) std::abort();
        if (row.kind == settings::Kind::kInteger) {
            const int value = settings.getInt(row.key, 0);
            if (!opened && value != row.number) std::abort();
            const int used = settings::InRange(row, value);
            if (row.outside == settings::Outside::kClamp && (used < row.low || used > row.high)) {
                std::abort();
            }
        } else if (row.kind == settings::Kind::kYesNo) {
            // Declared: the fallback never shows.
            if (settings.getBool(row.key, false) != settings.getBool(row.key, true)) std::abort();
        } else if (!opened && std::strcmp(text, row.text) != 0) {
            std::abort();
        }
    }

    const PacketFilterFileReport report = CPacketFilter::Check(g_path);
    CPacketFilter filter;
    const bool loaded = filter.load(g_path);
    const bool clean =
        report.status == PacketFilterFileReport::Status::kOk && report.badLineCount == 0;
    if (loaded != clean || filter.isEnabled() != clean) std::abort();
    if (report.firstBadLines.size() > PacketFilterFileReport::kReportedBadLines) std::abort();

    CAcceptFilter accept;
    accept.setMode(CAcceptFilter::kModeBlackList);
    if (accept.load(g_path)) {
        (void)accept.check("10.0.0.1");
        (void)accept.check(
            std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64)));
    }
    return 0;
}
