// The console token: random bits from the kernel, a 0600 file, constant-time comparison.
#include "console/console_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace console {

ConsoleToken::~ConsoleToken() {
    remove();
}

bool ConsoleToken::create(const std::string& path, std::string* error) {
    remove();
    std::array<unsigned char, 32> bits{};
    std::size_t got = 0;
    while (got < bits.size()) {
        ssize_t n = getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = std::string("no random bits: ") + std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bits) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    // A file left by an earlier run (or planted by someone else) is replaced, never followed.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line = token + "\n";
    bool written = ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    int saved = errno;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        *error = path + ": " + std::strerror(saved);
        return false;
    }
    value_ = token;
    path_ = path;
    return true;
}

void ConsoleToken::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    value_.clear();
}

bool ConsoleToken::matches(std::string_view text) const {
    if (value_.empty() || text.size() != value_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < value_.size(); ++i) {
        diff |= static_cast<unsigned char>(value_[i] ^ text[i]);
    }
    return diff == 0;
}

}  // namespace console
