// Settings object over one INI section: SimpleIni holds the file, a map the declared defaults.
#include "modules/settings/ini_settings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

namespace kvconfig {

namespace {

namespace fs = std::filesystem;

// Newline is left out on purpose: FindProblem splits the text on '\n' before trimming, so only the
// other blanks, including a Windows '\r', need stripping.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's storage, so the text must outlive the result; an all-blank
// input gives an empty view.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Reads the whole file; nullopt when it cannot be read.
std::optional<std::string> ReadFile(const fs::path& path) {
    // Binary mode keeps '\r' bytes as they are; Trim removes them later, line by line.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

// Writes path + ".tmp" (for example "cfg/app.ini.tmp"), then renames it over the target, so the
// target holds either the old or the new text, never a partial one. On any failure the temporary
// file is removed and the target is left untouched.
bool WriteFileAtomically(const fs::path& path, const std::string& text) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return false;
    }
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing before the check makes a failed write show up while the stream is still open,
        // so the temporary file can be removed.
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

}  // namespace

// Keys that differ only in letter case compare as equivalent, e.g. "Port" and "port".
bool IniSettings::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// SimpleIni flags: no UTF-8 mode, no repeated keys, no multi-line values. SetSpaces(false) makes
// Save write "key=value" without spaces around '='.
IniSettings::IniSettings() : ini_(false, false, false) {
    ini_.SetSpaces(false);
}

// Accepts blanks, one optional sign, an optional 0x/0X prefix and then only digits up to the end.
// For example, " -0x80000000 " gives magnitude 2147483648, which is allowed when negative and
// yields INT_MIN. "12abc" stops strtoull early, so *end is not '\0' and the result is nullopt.
std::optional<int> IniSettings::ParseInt(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view view = Trim(text);
    std::string digits(view);
    const char* p = digits.c_str();
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Rejects a second sign or a blank after the sign, which strtoull would otherwise accept. In
    // base 10, a hex letter passes this check but then leaves end == p.
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(p, &end, base);
    if (errno == ERANGE || end == p || *end != '\0') return std::nullopt;
    long long value = 0;
    if (negative) {
        // One more than INT_MAX is allowed on the negative side so that INT_MIN can be written.
        if (magnitude > static_cast<unsigned long long>(INT_MAX) + 1) return std::nullopt;
        value = -static_cast<long long>(magnitude);
    } else {
        if (magnitude > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
        value = static_cast<long long>(magnitude);
    }
    return static_cast<int>(value);
}

// Matches whole trimmed words regardless of case: "YES" gives true, while "2" or "" give nullopt,
// so the caller falls back.
std::optional<bool> IniSettings::ParseBool(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string word(Trim(text));
    static constexpr const char* kYes[] = {"1", "true", "yes", "on", "t", "y"};
    static constexpr const char* kNo[] = {"0", "false", "no", "off", "f", "n"};
    for (const char* yes : kYes) {
        if (strcasecmp(word.c_str(), yes) == 0) return true;
    }
    for (const char* no : kNo) {
        if (strcasecmp(word.c_str(), no) == 0) return false;
    }
    return std::nullopt;
}

std::string IniSettings::FindProblem(const std::string& text) {
    std::string_view rest(text);
    if (rest.substr(0, kUtf8Bom.size()) == kUtf8Bom) rest.remove_prefix(kUtf8Bom.size());
    int number = 0;
    while (!rest.empty()) {
        ++number;
        std::size_t end = rest.find('\n');
        std::string_view raw = rest.substr(0, end);
        // A final line without '\n' ends the loop, and a trailing '\n' adds no extra empty line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const char* problem = nullptr;
        std::string_view line = Trim(raw);
        // Tested on the untrimmed line, so a NUL anywhere on it counts, even in a comment.
        if (raw.find('\0') != std::string_view::npos) {
            problem = "holds a NUL byte";
        } else if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        } else if (line.front() == '[') {
            if (line.size() >= 2 && line.back() == ']') continue;
            problem = "a section name without its closing \"]\"";
        } else {
            std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                problem = "not a key=value line, a [section] or a comment";
            } else if (Trim(line.substr(0, equals)).empty()) {
                problem = "a value without a key";
            } else {
                continue;
            }
        }
        return "line " + std::to_string(number) + ": " + problem;
    }
    return {};
}

bool IniSettings::IsWellFormed(const std::string& text) {
    return FindProblem(text).empty();
}

// Everything is reset first, so a failed open leaves no keys from the file and getters answer from
// the defaults. fileName_ keeps the name as given; only path_ uses '/'.
bool IniSettings::open(const char* fileName, const char* section) {
    std::unique_lock lock(mutex_);
    ini_.Reset();
    lastError_.clear();
    fileName_ = fileName != nullptr ? fileName : "";
    path_ = fileName_;
    std::replace(path_.begin(), path_.end(), '\\', '/');
    section_ = section != nullptr ? section : "";
    if (path_.empty()) {
        lastError_ = "no file name";
        return false;
    }

    std::error_code ec;
    fs::file_status status = fs::status(path_, ec);
    // A missing file is tested before ec, so it is not reported as an error: open succeeds with no
    // file values, and save later creates the file.
    if (status.type() == fs::file_type::not_found) return true;  // a missing file reads as empty
    if (ec) {
        lastError_ = "cannot be read: " + ec.message();
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        lastError_ = "not a regular file";
        return false;
    }
    const std::uintmax_t size = fs::file_size(path_, ec);
    // When the size cannot be read, this limit is skipped and ReadFile decides.
    if (!ec && size > kMaxFileBytes) {
        lastError_ = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    std::optional<std::string> content = ReadFile(path_);
    if (!content) {
        lastError_ = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    // The structure is checked before SimpleIni loads the text, so lastError_ can name the
    // offending line.
    lastError_ = FindProblem(*content);
    if (!lastError_.empty()) return false;
    std::string_view data(*content);
    if (data.substr(0, kUtf8Bom.size()) == kUtf8Bom) data.remove_prefix(kUtf8Bom.size());
    if (ini_.LoadData(data.data(), data.size()) < 0) {
        ini_.Reset();
        lastError_ = "not readable as INI";
        return false;
    }
    return true;
}

// Keys already in the file keep their values. Declared keys missing from the file are written with
// their defaults, in first-declaration order.
bool IniSettings::save() {
    std::unique_lock lock(mutex_);
    if (path_.empty()) return false;
    std::string current;
    if (ini_.Save(current) < 0) return false;
    // The declared defaults go into a copy, so that the object itself keeps telling file values
    // and defaults apart.
    CSimpleIniA out(false, false, false);
    out.SetSpaces(false);
    if (out.LoadData(current) < 0) return false;
    // A null key creates the section, so its header is written even when it holds no keys.
    out.SetValue(section_.c_str(), nullptr, nullptr);
    for (const std::string& key : defaultOrder_) {
        if (out.GetValue(section_.c_str(), key.c_str(), nullptr) == nullptr) {
            out.SetValue(section_.c_str(), key.c_str(), defaults_.at(key).c_str());
        }
    }
    std::string text;
    if (out.Save(text) < 0) return false;
    return WriteFileAtomically(path_, text);
}

// The file value wins over the declared default. Callers hold mutex_.
const char* IniSettings::lookup(const char* key) const {
    const char* value = ini_.GetValue(section_.c_str(), key, nullptr);
    if (value != nullptr) return value;
    auto found = defaults_.find(key);
    return found != defaults_.end() ? found->second.c_str() : nullptr;
}

// A file value that does not parse falls through to the default, then to fallback. For example,
// "debug=maybe" with default "1" gives true.
bool IniSettings::getBool(const char* key, bool fallback) {
    if (key == nullptr) return fallback;
    std::shared_lock lock(mutex_);
    if (auto value = ParseBool(ini_.GetValue(section_.c_str(), key, nullptr))) return *value;
    if (auto found = defaults_.find(key); found != defaults_.end()) {
        if (auto value = ParseBool(found->second.c_str())) return *value;
    }
    return fallback;
}

int IniSettings::getInt(const char* key, int fallback) {
    if (key == nullptr) return fallback;
    std::shared_lock lock(mutex_);
    if (auto value = ParseInt(ini_.GetValue(section_.c_str(), key, nullptr))) return *value;
    if (auto found = defaults_.find(key); found != defaults_.end()) {
        if (auto value = ParseInt(found->second.c_str())) return *value;
    }
    return fallback;
}

// Takes the exclusive lock because it adds to handedOut_. Each distinct text per key is kept for
// the object's life, so returned pointers survive later store and open calls, and asking again for
// the same text reuses the earlier copy.
const char* IniSettings::getString(const char* key, const char* fallback) {
    std::unique_lock lock(mutex_);
    const char* value = key != nullptr ? lookup(key) : nullptr;
    std::string text = value != nullptr ? value : fallback != nullptr ? fallback : "";
    auto& texts = handedOut_[key != nullptr ? key : ""];
    auto same = std::find_if(texts.rbegin(), texts.rend(),
                             [&](const std::unique_ptr<std::string>& t) { return *t == text; });
    if (same != texts.rend()) return (*same)->c_str();
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return texts.back()->c_str();
}

// Changes only the in-memory copy until save. A null value is stored as "".
void IniSettings::store(const char* key, const char* value) {
    if (key == nullptr || *key == '\0') return;
    std::unique_lock lock(mutex_);
    ini_.SetValue(section_.c_str(), key, value != nullptr ? value : "");
}

void IniSettings::setBool(const char* key, bool value) {
    store(key, value ? "1" : "0");
}
void IniSettings::setString(const char* key, const char* value) {
    store(key, value);
}
void IniSettings::setInt(const char* key, int value) {
    store(key, std::to_string(value).c_str());
}

// Declaring a key again replaces its value but keeps its first position in defaultOrder_.
void IniSettings::declare(const char* key, std::string value) {
    if (key == nullptr || *key == '\0') return;
    std::unique_lock lock(mutex_);
    auto [it, inserted] = defaults_.insert_or_assign(key, std::move(value));
    if (inserted) defaultOrder_.push_back(it->first);
}

void IniSettings::defaultBool(const char* key, bool value) {
    declare(key, value ? "1" : "0");
}
void IniSettings::defaultInt(const char* key, int value) {
    declare(key, std::to_string(value));
}
void IniSettings::defaultString(const char* key, const char* value) {
    declare(key, value != nullptr ? value : "");
}

// The pointer stays valid until the next open.
const char* IniSettings::fileName() {
    std::shared_lock lock(mutex_);
    return fileName_.c_str();
}

// Empty after a successful open; save does not change it.
const char* IniSettings::lastError() {
    std::shared_lock lock(mutex_);
    return lastError_.c_str();
}

}  // namespace kvconfig
