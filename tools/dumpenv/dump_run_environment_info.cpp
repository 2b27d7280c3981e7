// DumpRunEnvironmentInfo "/ep:<gate>" "/lfp:<report file>": records the host, the limits that
// decide how many clients the gate can hold, the gate's version and build id and every module
// beside the gate with its SHA-256. Ends with 0 when the gate can run; otherwise with 1 and a
// line saying why on standard output. Limits below what the settings ask for are warnings, in
// the report and on standard output.
#include <SimpleIni.h>
#include <elf.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings_table.h"
#include "tools/resourcecheck/file_digest.h"

namespace {

namespace fs = std::filesystem;

// Modules the gate cannot start without.
const char* const kRequiredModules[] = {"Did4Ad.so", "KvConfig.so", "REVedArivuzi.so",
                                        "daRizorOrozez.so"};
// File descriptors the gate needs beyond one per client (log files, sockets, modules).
constexpr long kSpareFiles = 64;

// Removes one pair of enclosing double quotes, so an argument that arrives as "/ep:..." with its
// quotes still on matches the prefixes in main. A lone quote character (size 1) and text quoted on
// one side only are left unchanged.
std::string Unquoted(std::string text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// Returns "" when the file cannot be opened or is empty; the callers report "" as unknown.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A value of "KEY=value" or "Key:   value" files.
std::string FieldOf(const std::string& path, const std::string& key, char separator) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // A line matches only when it begins with the key immediately followed by the separator,
        // so "MemTotal:" matches but "MemTotalX:" does not. The first matching line wins.
        if (line.rfind(key + separator, 0) != 0) continue;
        // key.size() + 1 skips the key and the one separator character.
        std::string value = line.substr(key.size() + 1);
        // Leading spaces, tabs and an opening quote are dropped, and trailing quotes and spaces
        // are trimmed next: PRETTY_NAME="Some Linux" gives Some Linux, and "MemTotal:   16384 kB"
        // gives "16384 kB". A value made only of such characters becomes "".
        value.erase(0, value.find_first_not_of(" \t\""));
        while (!value.empty() && (value.back() == '"' || value.back() == ' ')) value.pop_back();
        return value;
    }
    // The result is the same for a missing file and a missing key.
    return "";
}

std::string Limit(rlim_t value) {
    // RLIM_INFINITY is spelled out; any other limit prints as a decimal number.
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// The GNU build id of an ELF file as hex, "" when it has none.
std::string BuildId(const std::string& path) {
    // Only 64-bit ELF files are read; a short read, a bad magic or a 32-bit class gives "".
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return "";
    }
    // Each program header is read from its own offset, e_phoff + i * e_phentsize, so entries
    // larger than Elf64_Phdr are still stepped over correctly.
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return "";
        // Only note segments are searched, and any segment over 1 MiB is skipped so the buffer
        // below stays bounded.
        if (segment.p_type != PT_NOTE || segment.p_filesz > (1u << 20)) continue;
        std::vector<char> notes(segment.p_filesz);
        in.seekg(static_cast<std::streamoff>(segment.p_offset));
        if (!in.read(notes.data(), static_cast<std::streamsize>(notes.size()))) return "";
        std::size_t at = 0;
        // Each note is a 12-byte header, then the name and the descriptor, each padded to a
        // multiple of 4. With n_namesz 4 and n_descsz 20 at offset 0, name is at 12, desc at 16
        // and the next note at 36.
        while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
            Elf64_Nhdr note{};
            std::memcpy(&note, notes.data() + at, sizeof note);
            std::size_t name = at + sizeof note;
            std::size_t desc = name + ((note.n_namesz + 3u) & ~3u);
            std::size_t next = desc + ((note.n_descsz + 3u) & ~3u);
            // A note that runs past the segment's end stops the scan of that segment.
            if (next > notes.size()) break;
            // The 4 bytes compared include the terminating NUL of "GNU".
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(notes.data() + name, "GNU", 4) == 0) {
                std::string hex;
                static constexpr char kDigits[] = "0123456789abcdef";
                // Two lowercase hex digits per byte, high nibble first, so a 20-byte id becomes 40
                // characters.
                for (std::size_t i2 = 0; i2 < note.n_descsz; ++i2) {
                    auto b = static_cast<unsigned char>(notes[desc + i2]);
                    hex.push_back(kDigits[b >> 4]);
                    hex.push_back(kDigits[b & 0x0F]);
                }
                return hex;
            }
            at = next;
        }
    }
    // Reached when no note segment holds a GNU build-id note.
    return "";
}

// The capacity setting of the gate's main settings file in the working directory.
long ClientCapacity() {
    // The table row supplies both the default value and the key. The row's file entry supplies the
    // file name and section.
    const settings::Row& row = settings::RowOf(settings::Id::kCapacity);
    const long fallback = row.number;
    const settings::FileInfo& info = settings::InfoOf(row.file);
    std::string file = info.name;
    // Backslashes become slashes, so a Windows-style relative name opens on Linux.
    for (char& c : file) {
        if (c == '\\') c = '/';
    }
    CSimpleIniA ini;
    // When the file cannot be loaded, the table default is used. GetLongValue also falls back to
    // it when the key is absent.
    if (ini.LoadFile(file.c_str()) < 0) return fallback;
    return ini.GetLongValue(info.section, row.key, fallback);
}

// Where the loader finds a module by plain name: beside the gate, then LD_LIBRARY_PATH.
std::string FindModule(const std::string& gateDir, const std::string& name) {
    // The gate's directory is searched first, then each non-empty LD_LIBRARY_PATH entry in order
    // (empty entries such as in "a::b" are skipped). The first path that exists wins.
    std::vector<std::string> dirs{gateDir};
    if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream list(path);
        std::string dir;
        while (std::getline(list, dir, ':')) {
            if (!dir.empty()) dirs.push_back(dir);
        }
    }
    for (const auto& dir : dirs) {
        std::error_code ec;
        // The error_code overload turns an inaccessible directory into "not here" instead of an
        // exception.
        if (fs::exists(dir + "/" + name, ec)) return dir + "/" + name;
    }
    // "" means the module was found in none of the directories.
    return "";
}

// The text holds the report in writing order. Warnings and failures are also kept as lists, so
// main can count them, echo them to standard output and pick the exit code.
struct Report {
    std::ostringstream text;
    std::vector<std::string> warnings;
    std::vector<std::string> failures;

    void warn(const std::string& line) {
        warnings.push_back(line);
        text << "Warning: " << line << '\n';
    }
    void fail(const std::string& line) {
        failures.push_back(line);
        text << "Failure: " << line << '\n';
    }
};

void DescribeHost(Report& r) {
    // The struct is zero-initialised, so if uname fails its fields print as empty strings.
    utsname name{};
    uname(&name);
    r.text << "[Host]\n";
    r.text << "host name: " << name.nodename << '\n';
    r.text << "kernel: " << name.sysname << ' ' << name.release << ' ' << name.version << ' '
           << name.machine << '\n';
    std::string distribution = FieldOf("/etc/os-release", "PRETTY_NAME", '=');
    r.text << "distribution: " << (distribution.empty() ? "unknown" : distribution) << '\n';
    // sysconf returns -1 when the count is unavailable, and that value is printed as is.
    r.text << "cores online: " << sysconf(_SC_NPROCESSORS_ONLN) << '\n';
    // The values are copied as /proc/meminfo gives them, e.g. "16384 kB", and are empty when a
    // field is absent.
    r.text << "memory total: " << FieldOf("/proc/meminfo", "MemTotal", ':') << '\n';
    r.text << "memory available: " << FieldOf("/proc/meminfo", "MemAvailable", ':') << '\n';
}

void DescribeLimits(Report& r) {
    long capacity = ClientCapacity();
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    r.text << "[Limits]\n";
    r.text << "cbb_ThreadNum (clients): " << capacity << '\n';
    r.text << "open files: soft " << Limit(files.rlim_cur) << ", hard " << Limit(files.rlim_max)
           << '\n';
    // A limit is too low when it is finite and below capacity + 64. With capacity 1000, a soft
    // limit of 1024 warns (1024 < 1064) and a hard limit of 4096 does not.
    auto below = [&](rlim_t value) {
        return value != RLIM_INFINITY && static_cast<long long>(value) < capacity + kSpareFiles;
    };
    if (below(files.rlim_cur)) {
        r.warn("open files soft limit " + Limit(files.rlim_cur) + " is below cbb_ThreadNum " +
               std::to_string(capacity) + " + " + std::to_string(kSpareFiles) +
               ": raise it (ulimit -n, LimitNOFILE=)");
    }
    if (below(files.rlim_max)) {
        r.warn("open files hard limit " + Limit(files.rlim_max) + " is below cbb_ThreadNum " +
               std::to_string(capacity) + " + " + std::to_string(kSpareFiles) +
               ": raise it (ulimit -Hn, LimitNOFILE=)");
    }
    std::string backlog = ReadFirstLine("/proc/sys/net/core/somaxconn");
    r.text << "net.core.somaxconn: " << (backlog.empty() ? "unknown" : backlog) << '\n';
    // The backlog wanted is the capacity capped at 4096: capacity 500 wants 500, capacity 10000
    // wants 4096.
    long wanted = capacity < 4096 ? capacity : 4096;
    // A non-numeric value reads as 0 through atol and therefore warns. An unreadable file only
    // prints unknown.
    if (!backlog.empty() && std::atol(backlog.c_str()) < wanted) {
        r.warn("net.core.somaxconn " + backlog + " is below " + std::to_string(wanted) +
               ": bursts of connecting clients may be refused");
    }
    std::string ports = ReadFirstLine("/proc/sys/net/ipv4/ip_local_port_range");
    // The kernel separates the two ports with a tab; spaces keep the report line plain, e.g.
    // "32768 60999".
    for (char& c : ports) {
        if (c == '\t') c = ' ';
    }
    r.text << "net.ipv4.ip_local_port_range: " << (ports.empty() ? "unknown" : ports) << '\n';
}

void DescribeGate(Report& r, const std::string& gate) {
    r.text << "[Gate]\n";
    r.text << "path: " << gate << '\n';
    std::error_code ec;
    // A missing gate, or a path that is not a regular file, is a failure; version and build id are
    // then not written.
    if (!fs::is_regular_file(gate, ec)) {
        r.fail("the gate's executable " + gate + " does not exist");
        return;
    }
    // The version is the value this tool was compiled with; it is not read from the gate file.
    r.text << "version: " << VEVIDOR_SOURCE_VERSION << '\n';
    // The build id does come from the gate file, and "none" covers both a missing note and an
    // unreadable or non-64-bit file.
    std::string id = BuildId(gate);
    r.text << "build id: " << (id.empty() ? "none" : id) << '\n';
}

void DescribeModules(Report& r, const std::string& gateDir) {
    r.text << "[Modules]\n";
    // Every listed name except the gate itself gets one line: name, size and SHA-256, or the errno
    // text when it cannot be digested.
    for (const std::string& name : resources::CoveredFiles(gateDir)) {
        if (name == "vevidor") continue;
        auto digest = resources::DigestFile(gateDir + "/" + name);
        if (digest) {
            r.text << name << "  " << digest->size << "  " << digest->sha256 << '\n';
        } else {
            r.text << name << "  unreadable: " << std::strerror(errno) << '\n';
        }
    }
    // Each required module must be found where the loader would look. A copy found outside the
    // gate's directory is reported with its path; a missing one is a failure and makes the exit
    // code 1.
    for (const char* required : kRequiredModules) {
        std::string found = FindModule(gateDir, required);
        if (found.empty()) {
            r.fail(std::string("required module ") + required + " is missing (looked in " +
                   gateDir + " and LD_LIBRARY_PATH)");
        } else if (found != gateDir + "/" + required) {
            r.text << required << " found at " << found << '\n';
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string gate;
    std::string reportFile;
    // Arguments may come in any order; a later /ep: or /lfp: replaces an earlier one, and anything
    // else is ignored.
    for (int i = 1; i < argc; ++i) {
        std::string arg = Unquoted(argv[i]);
        if (arg.rfind("/ep:", 0) == 0)
            gate = arg.substr(4);
        else if (arg.rfind("/lfp:", 0) == 0)
            reportFile = arg.substr(5);
    }
    if (gate.empty() || reportFile.empty()) {
        std::printf(
            "usage: DumpRunEnvironmentInfo \"/ep:<gate executable>\" \"/lfp:<report file>\"\n");
        // Exit code 2 is kept for usage errors, apart from 0 and 1 for the gate's result.
        return 2;
    }
    std::string gateDir = fs::path(gate).parent_path().string();
    // A gate given without a directory, e.g. "vevidor", has an empty parent path, which means the
    // working directory.
    if (gateDir.empty()) gateDir = ".";

    Report r;
    std::time_t now = std::time(nullptr);
    char when[32];
    // The time stamp is local time.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    r.text << "Run environment of the gate, " << when << '\n';
    DescribeHost(r);
    DescribeLimits(r);
    DescribeGate(r, gate);
    DescribeModules(r, gateDir);
    // The result line counts only the problems found so far. A failure to write the report file is
    // added after it and therefore appears only on standard output.
    r.text << "[Result]\n"
           << (r.failures.empty() ? "the gate can run" : "the gate cannot run") << ", "
           << r.warnings.size() << " warnings\n";

    std::ofstream out(reportFile, std::ios::trunc);
    out << r.text.str();
    out.flush();
    // The stream state is checked after the flush, so an open or write error both end up as a
    // failure and exit code 1.
    if (!out) {
        r.failures.push_back("cannot write the report " + reportFile + ": " + std::strerror(errno));
    }
    // Warnings are printed before failures. Both appear again here even though they are already in
    // the report.
    for (const auto& w : r.warnings) std::printf("Warning: %s\n", w.c_str());
    for (const auto& f : r.failures) std::printf("Cannot run: %s\n", f.c_str());
    return r.failures.empty() ? 0 : 1;
}
