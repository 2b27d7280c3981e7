// The file behind a "GetErrorLog" request: the name checked against the log folder (nothing may
// lead out of it) and the file compressed as one zlib stream at level 9, read piece by piece.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace status {

class ErrorLogFile {
  public:
    static constexpr std::size_t kPathBuffer = 259;  // the path holds at most this many bytes
    static constexpr std::uint64_t kMaxFileSize = 256ull * 1024 * 1024;
    static constexpr std::size_t kReadChunk = 256 * 1024;

    enum class Result { kOk, kMissing, kOpenFailed, kEmpty, kTooLarge, kReadFailed, kZlibFailed };

    // The path of the named file in the log folder (`logDirectory` ends in "/"), or nothing when
    // the name is refused: a NUL byte, an absolute name, a ".." element (with "/" or "\"), or a
    // path that (symbolic links followed) lies outside the folder. The path is cut at
    // kPathBuffer bytes.
    static std::optional<std::string> Resolve(const std::string& logDirectory,
                                              std::span<const std::uint8_t> name);

    // Compresses the file into `out`. `error` receives errno for kOpenFailed and kReadFailed,
    // `size` the file size.
    static Result Compress(const std::string& path, std::vector<std::uint8_t>& out, int& error,
                           std::uint64_t& size);
};

}  // namespace status
