// SHA-256 of files and the manifest format.
#include "tools/resourcecheck/file_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace resources {

// Reads the file in 64 KiB chunks through an OpenSSL SHA-256 context and adds up the byte count as
// it goes. It returns nothing when the file cannot be opened, the context cannot be set up, a read
// fails hard or finalising fails. Only the base name is kept, so "/opt/x/libfoo.so" yields the
// name "libfoo.so".
std::optional<FileDigest> DigestFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The deleter frees the context on every return path, including each early nullopt.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    FileDigest digest;
    digest.name = std::filesystem::path(path).filename().string();
    char buffer[64 * 1024];
    // The last short read sets failbit, so the loop stops after hashing that partial chunk; a read
    // at end of file with gcount 0 also breaks out.
    while (in) {
        in.read(buffer, sizeof buffer);
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n));
        digest.size += static_cast<std::uint64_t>(n);
    }
    // bad() tells a real read error apart from the eof/fail state that every normal run of the
    // loop ends in.
    if (in.bad()) return std::nullopt;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), hash, &length) != 1) return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte becomes two lower-case hex digits, high nibble first: 0xA7 gives "a7". SHA-256's
    // 32 bytes therefore give the 64 digits that ParseManifest insists on.
    for (unsigned int i = 0; i < length; ++i) {
        digest.sha256.push_back(kDigits[hash[i] >> 4]);
        digest.sha256.push_back(kDigits[hash[i] & 0x0F]);
    }
    return digest;
}

std::string ManifestText(const std::vector<FileDigest>& files) {
    std::ostringstream out;
    out << "# Resource manifest of the gate's folder: SHA-256, size in bytes, name\n";
    // Fields are separated by two spaces, e.g. "<64 hex>  4096  vevidor". Lines follow the order
    // of the vector.
    for (const FileDigest& f : files) out << f.sha256 << "  " << f.size << "  " << f.name << '\n';
    return out.str();
}

// Fields are whitespace-separated tokens read with >>, so anything after the name on a line is
// ignored. number counts every line, comments and blanks included, so the reported number matches
// the text.
std::optional<std::vector<FileDigest>> ParseManifest(const std::string& text, std::string* error) {
    std::vector<FileDigest> files;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Dropping a trailing CR lets a manifest with CRLF line ends parse the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        FileDigest f;
        // Only the digest's length is checked, not its characters; the size must parse as an
        // unsigned integer.
        if (!(fields >> f.sha256 >> f.size >> f.name) || f.sha256.size() != 64) {
            if (error != nullptr) *error = "malformed manifest line " + std::to_string(number);
            return std::nullopt;
        }
        files.push_back(std::move(f));
    }
    return files;
}

// A folder that cannot be opened sets ec and leaves an empty iteration, so the result is an empty
// list. Entries whose type cannot be read are skipped. Names are sorted for a stable order.
std::vector<std::string> CoveredFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        std::string name = entry.path().filename().string();
        if (name == "vevidor" || entry.path().extension() == ".so") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace resources
