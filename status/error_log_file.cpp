// Checking a requested log file name and compressing the file in pieces.
#include "status/error_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace status {
namespace {

// realpath as a string; nothing when the path does not resolve.
std::optional<std::string> RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool HasDotDotElement(const std::string& name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::optional<std::string> ErrorLogFile::Resolve(const std::string& logDirectory,
                                                 std::span<const std::uint8_t> name) {
    std::string text(name.begin(), name.end());
    if (text.find('\0') != std::string::npos) return std::nullopt;
    if (!text.empty() && (text[0] == '/' || text[0] == '\\')) return std::nullopt;
    if (text.size() >= 2 && text[1] == ':') return std::nullopt;  // a drive letter
    if (HasDotDotElement(text)) return std::nullopt;
    std::string path = logDirectory;
    std::size_t room = path.size() < kPathBuffer ? kPathBuffer - path.size() : 0;
    path += text.substr(0, room);
    for (std::size_t i = logDirectory.size(); i < path.size(); ++i) {
        if (path[i] == '\\') path[i] = '/';
    }
    // Where the path really leads: a link out of the folder is refused; a missing file is
    // left for the caller to report.
    std::optional<std::string> real = RealPath(path);
    if (real) {
        std::optional<std::string> folder = RealPath(logDirectory);
        if (!folder) return std::nullopt;
        std::string prefix = *folder == "/" ? *folder : *folder + "/";
        if (real->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    }
    return path;
}

ErrorLogFile::Result ErrorLogFile::Compress(const std::string& path, std::vector<std::uint8_t>& out,
                                            int& error, std::uint64_t& size) {
    out.clear();
    error = 0;
    size = 0;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Result::kMissing;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return Result::kOpenFailed;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    if (fstat(fd, &st) != 0) {
        error = errno;
        return Result::kReadFailed;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return Result::kEmpty;
    if (size > kMaxFileSize) return Result::kTooLarge;

    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) return Result::kZlibFailed;
    struct Ender {
        z_stream* z;
        ~Ender() { deflateEnd(z); }
    } ender{&z};
    out.resize(static_cast<std::size_t>(deflateBound(&z, 0)) + 64 * 1024);
    std::vector<std::uint8_t> chunk(kReadChunk);
    std::uint64_t total = 0;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Result::kReadFailed;
        }
        total += static_cast<std::uint64_t>(n);
        // The file may grow while it is read (the log is being written): send what the size
        // said at the start, plus what the last read brought, but never past the cap.
        if (n == 0 || total >= kMaxFileSize) flush = Z_FINISH;
        z.next_in = chunk.data();
        z.avail_in = static_cast<uInt>(n);
        for (;;) {
            if (out.size() - z.total_out < 64 * 1024) out.resize(out.size() * 2);
            z.next_out = out.data() + z.total_out;
            z.avail_out = static_cast<uInt>(out.size() - z.total_out);
            int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) return Result::kZlibFailed;
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) break;
                continue;
            }
            if (z.avail_in == 0 && z.avail_out != 0) break;
        }
    }
    out.resize(z.total_out);
    return Result::kOk;
}

}  // namespace status
