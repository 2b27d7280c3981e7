// File digests and the resource manifest shared by ResourceCheck and DumpRunEnvironmentInfo:
// SHA-256 through OpenSSL's libcrypto, and the manifest lines "<sha256>  <size>  <name>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace resources {

inline constexpr const char* kManifestFile = "ResourceManifest.txt";

struct FileDigest {
    std::string name;  // base name in the folder
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// The digest of a file, or nothing when it cannot be read (errno tells why).
std::optional<FileDigest> DigestFile(const std::string& path);

// The manifest text for the digests, one line each, after a comment line.
std::string ManifestText(const std::vector<FileDigest>& files);

// Parses manifest text. Comment lines ("#") and empty lines are skipped; a malformed line makes
// the parse fail with the line number in *error.
std::optional<std::vector<FileDigest>> ParseManifest(const std::string& text, std::string* error);

// The files of a folder the manifest covers: the gate "vevidor" and every "*.so", sorted.
std::vector<std::string> CoveredFiles(const std::string& folder);

}  // namespace resources
