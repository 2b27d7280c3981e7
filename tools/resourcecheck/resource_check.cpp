// ResourceCheck: compares the gate's folder (the folder of this program) with the manifest the
// build wrote there, and reports what differs on standard output and in
// "<log folder>/ResourceCheck.log". "--write-manifest OUT FILE..." writes the manifest.
//
// Exit codes: 0 everything matches, 1 differences found, 2 the check could not be made.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/resourcecheck/file_digest.h"

namespace {

namespace fs = std::filesystem;

// /proc/self/exe links to the running binary, so its parent folder is the one checked. If the link
// cannot be read, "." (the current directory) is used instead.
std::string OwnFolder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

// argv[2] is the output path and argv[3..] the files; with "--write-manifest OUT" alone, argc is 3
// and a manifest with only the comment line is written. Any unreadable file ends with exit 2
// before anything is written. Sorting by name makes the result independent of argument order.
int WriteManifest(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ResourceCheck --write-manifest OUT FILE...\n");
        return 2;
    }
    std::vector<resources::FileDigest> files;
    std::set<std::string> seen;
    for (int i = 3; i < argc; ++i) {
        auto digest = resources::DigestFile(argv[i]);
        if (!digest) {
            std::fprintf(stderr, "ResourceCheck: cannot read %s: %s\n", argv[i],
                         std::strerror(errno));
            return 2;
        }
        // When two paths share a base name, insert().second is false for the later one, so only
        // the first given is kept.
        if (seen.insert(digest->name).second) files.push_back(*digest);
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    // Written beside and renamed, so a reader never sees half a manifest.
    std::string out = argv[2];
    std::string temporary = out + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << resources::ManifestText(files);
        // A failed open sets failbit, so this single check covers both open and write failures.
        if (!file.flush()) {
            std::fprintf(stderr, "ResourceCheck: cannot write %s\n", temporary.c_str());
            return 2;
        }
    }
    std::error_code ec;
    fs::rename(temporary, out, ec);
    if (ec) {
        std::fprintf(stderr, "ResourceCheck: cannot write %s: %s\n", out.c_str(),
                     ec.message().c_str());
        return 2;
    }
    return 0;
}

// The differences between the folder and the manifest, one line each.
std::vector<std::string> Compare(const std::string& folder,
                                 const std::vector<resources::FileDigest>& manifest) {
    // Manifest entries are checked in manifest order, and covered files that are not listed are
    // appended afterwards. A listed file of any name is checked, not only vevidor or *.so.
    std::vector<std::string> lines;
    std::set<std::string> listed;
    for (const auto& expected : manifest) {
        listed.insert(expected.name);
        std::string path = folder + "/" + expected.name;
        std::error_code ec;
        // An error from exists() counts as false here, so it is reported as Missing.
        if (!fs::exists(path, ec)) {
            lines.push_back("Missing: " + expected.name);
            continue;
        }
        auto actual = resources::DigestFile(path);
        if (!actual) {
            // errno is read as DigestFile's failed open or read left it.
            lines.push_back("Unreadable: " + expected.name + ": " + std::strerror(errno));
        } else if (actual->size != expected.size) {
            lines.push_back("Changed: " + expected.name + ": size " + std::to_string(actual->size) +
                            ", manifest " + std::to_string(expected.size));
        } else if (actual->sha256 != expected.sha256) {
            lines.push_back("Changed: " + expected.name + ": SHA-256 " + actual->sha256 +
                            ", manifest " + expected.sha256);
        }
    }
    // Only vevidor and *.so files are tested for being unlisted; other extra files in the folder
    // are never reported.
    for (const std::string& name : resources::CoveredFiles(folder)) {
        if (listed.count(name) == 0) lines.push_back("Not in manifest: " + name);
    }
    return lines;
}

void WriteReport(const std::string& folder, const std::vector<std::string>& lines,
                 const std::string& summary) {
    // An unset or empty VEVIDOR_LOG_DIR falls back to "ServerLog", relative to the current
    // directory rather than the program's folder.
    const char* logDir = std::getenv("VEVIDOR_LOG_DIR");
    std::string dir = logDir != nullptr && *logDir != '\0' ? logDir : "ServerLog";
    std::error_code ec;
    // Errors creating the folder are ignored here; they show up as the failed flush below.
    fs::create_directories(dir, ec);
    std::string path = dir + "/ResourceCheck.log";
    // trunc: each run overwrites the previous report.
    std::ofstream out(path, std::ios::trunc);
    std::time_t now = std::time(nullptr);
    char when[32];
    // Local time as "YYYY-MM-DD HH:MM:SS" takes 19 characters plus the terminator, which fits in
    // 32.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    out << "ResourceCheck " << when << ", folder " << folder << '\n';
    for (const auto& line : lines) out << line << '\n';
    out << summary << '\n';
    if (!out.flush()) std::printf("Cannot write the report %s\n", path.c_str());
}

// Returns 2 when the manifest cannot be opened or parsed, 1 when Compare yields any line, and 0
// otherwise. The lines and summary are printed and logged in every case.
int Check() {
    const std::string folder = OwnFolder();
    const std::string manifestPath = folder + "/" + resources::kManifestFile;
    std::ifstream in(manifestPath, std::ios::binary);
    std::vector<std::string> lines;
    int code = 0;
    std::string summary;
    if (!in) {
        lines.push_back("Manifest missing: " + manifestPath + " (the files cannot be checked)");
        summary = "Not checked";
        code = 2;
    } else {
        std::stringstream text;
        // Streaming rdbuf() copies the whole manifest into memory before parsing.
        text << in.rdbuf();
        std::string error;
        auto manifest = resources::ParseManifest(text.str(), &error);
        if (!manifest) {
            lines.push_back("Manifest unusable: " + manifestPath + ": " + error);
            summary = "Not checked";
            code = 2;
        } else {
            lines = Compare(folder, *manifest);
            // For example "12 files in the manifest, 2 differences"; the count is of difference
            // lines, one per file.
            summary = std::to_string(manifest->size()) + " files in the manifest, " +
                      std::to_string(lines.size()) + " differences";
            code = lines.empty() ? 0 : 1;
        }
    }
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    WriteReport(folder, lines, summary);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Only "--write-manifest" as the first argument selects write mode, and it keeps the full
    // argv.
    if (argc >= 2 && std::strcmp(argv[1], "--write-manifest") == 0)
        return WriteManifest(argc, argv);
    // Any other argument prints usage: exit 0 for "--help" and 2 for anything else. No argument
    // runs the check.
    if (argc >= 2) {
        std::printf(
            "usage: ResourceCheck                      check this folder against %s\n"
            "       ResourceCheck --write-manifest OUT FILE...\n",
            resources::kManifestFile);
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    return Check();
}
