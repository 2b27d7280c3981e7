// ConsoleToken: the secret every console page and command must carry. It is made at start
// (256 random bits as hex) and written to "<rundir>/<sign>.console-token" with mode 0600.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace console
