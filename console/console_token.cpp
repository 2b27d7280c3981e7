// The console token (random bits from the kernel, a 0600 file, constant-time comparison) and
// the page's sessions.
#include "console/console_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace console {

// Takes the token file away with the object, so a token written by this object never outlives it
// on disk.
ConsoleToken::~ConsoleToken() {
    remove();
}

namespace {

// Constant-time comparison of equal-length texts.
bool SameText(std::string_view a, std::string_view b) {
    // An empty first text fails at once, so an empty token (before create or after remove) matches
    // nothing, not even an empty input. Only the length can end the check early, and every token
    // is 64 characters.
    if (a.empty() || a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Each byte pair is visited whatever the first difference's position, and differences are
    // OR-ed together, so the running time depends only on the length.
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

std::string RandomHex32() {
    std::array<unsigned char, 32> bits{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked; the loop continues from where it stopped until
    // all 32 are filled. An interrupted call is retried, and any other failure or a zero return
    // yields "".
    while (got < bits.size()) {
        ssize_t n = getrandom(bits.data() + got, bits.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    // Each byte becomes two lower-case digits, high half first: 0xa7 gives "a7". So 32 bytes give
    // 64 characters.
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bits) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool ConsoleToken::create(const std::string& path, std::string* error) {
    // The old token and file go first, so a failed create leaves neither the old nor a new token
    // behind.
    remove();
    std::string token = RandomHex32();
    if (token.empty()) {
        *error = std::string("no random bits: ") + std::strerror(errno);
        return false;
    }
    // A file left by an earlier run (or planted by someone else) is replaced, never followed.
    ::unlink(path.c_str());
    // O_EXCL and O_NOFOLLOW make the open fail if anything reappeared at the path after the
    // unlink, rather than writing into it. The creation mode is narrowed by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line = token + "\n";
    // fchmod sets exactly 0600 whatever the umask left. A short write counts as a failure.
    bool written = ::fchmod(fd, 0600) == 0 &&
                   ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // errno is saved before close, which may change it.
    int saved = errno;
    ::close(fd);
    // A file that failed midway is unlinked, so no partial token is left to be read.
    if (!written) {
        ::unlink(path.c_str());
        *error = path + ": " + std::strerror(saved);
        return false;
    }
    // The token and path are kept only once the file holds the whole line.
    value_ = token;
    path_ = path;
    return true;
}

void ConsoleToken::remove() {
    // An empty path_ means this object wrote no file, so nothing is unlinked.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    value_.clear();
}

bool ConsoleToken::matches(std::string_view text) const {
    return SameText(value_, text);
}

std::string ConsoleSessions::open(Clock::time_point now) {
    std::string id = RandomHex32();
    if (id.empty()) return id;
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired sessions are dropped first, so the cap below counts only live ones.
    std::erase_if(sessions_, [&](const Session& s) { return now - s.lastUse >= idle_; });
    // At the cap, the session with the oldest lastUse goes. With most 64 and 64 live sessions, one
    // is evicted and the new one makes 64 again.
    if (sessions_.size() >= most_) {
        auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const Session& a, const Session& b) { return a.lastUse < b.lastUse; });
        sessions_.erase(oldest);
    }
    sessions_.push_back({id, now});
    return id;
}

bool ConsoleSessions::check(std::string_view id, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    // Every live id is compared in full, so the time taken tells nothing about the id.
    for (Session& session : sessions_) {
        // There is no early break. An id that matches but has already idled out is neither
        // refreshed nor counted as found.
        if (SameText(session.id, id) && now - session.lastUse < idle_) {
            session.lastUse = now;
            found = true;
        }
    }
    return found;
}

void ConsoleSessions::close(std::string_view id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every entry is compared in full. An unknown id removes nothing.
    std::erase_if(sessions_, [&](const Session& s) { return SameText(s.id, id); });
}

void ConsoleSessions::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.clear();
}

std::size_t ConsoleSessions::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

}  // namespace console
