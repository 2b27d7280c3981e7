// ConsoleToken: the secret every console page and command must carry. It is made at start
// (256 random bits as hex) and written to "<rundir>/<sign>.console-token" with mode 0600.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace console {

class ConsoleToken {
  public:
    ConsoleToken() = default;
    ~ConsoleToken();
    ConsoleToken(const ConsoleToken&) = delete;
    ConsoleToken& operator=(const ConsoleToken&) = delete;

    // Makes a new token and writes it (with a line end) to path, replacing an old file, mode
    // 0600. False with the reason in *error (nothing is kept then).
    bool create(const std::string& path, std::string* error);
    // Removes the file (also at destruction).
    void remove();

    const std::string& value() const { return value_; }
    // Constant-time comparison; an empty token matches nothing.
    bool matches(std::string_view text) const;

  private:
    std::string value_;
    std::string path_;
};

// 256 random bits from the kernel as hex; "" when the kernel gives none.
std::string RandomHex32();

// ConsoleSessions: the page's sessions. The page trades the token once for an opaque random id
// that only this gate knows (the cookie carries the id, never the token); an id ends after
// `idle` without use, at stop, and with the gate. Safe from any thread.
class ConsoleSessions {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ConsoleSessions(Clock::duration idle = std::chrono::hours(8), std::size_t most = 64)
        : idle_(idle), most_(most) {}

    // A new session id ("" when no random bits); the least recently used goes beyond `most`.
    std::string open(Clock::time_point now = Clock::now());
    // Whether the id is a live session; a live one is kept another `idle` from now.
    bool check(std::string_view id, Clock::time_point now = Clock::now());
    void close(std::string_view id);
    void clear();
    std::size_t size() const;

  private:
    struct Session {
        std::string id;
        Clock::time_point lastUse;
    };
    Clock::duration idle_;
    std::size_t most_;
    mutable std::mutex mutex_;
    std::vector<Session> sessions_;
};

}  // namespace console
