// Runtime folder, control and launcher datagram sockets, and the single-instance lock.
#include "gate/runtime_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gate {
namespace {

// Succeeds when the folder was made or already exists as a folder. stat follows links here, so
// PrepareRuntimeDir checks again for a link with lstat.
bool MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path plus its terminating null must fit in sun_path. A longer path is refused rather
    // than truncated.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Lays out a command as four little-endian bytes followed by the text, the form that drain
// decodes. For example, 101 becomes the bytes 65 00 00 00.
std::string Datagram(std::uint32_t number, const std::string& text) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(number >> (8 * i));
    return bytes + text;
}

bool SendDatagram(const std::string& path, const std::string& bytes) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // With MSG_DONTWAIT a full receiver queue cannot block the sender. The send counts only when
    // the whole datagram went out, and a path with no bound socket makes sendto fail.
    ssize_t sent = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

}  // namespace

namespace {

// The first non-empty variable of the two wins. The fallback folder is kept apart per user by the
// uid in its name.
std::string RuntimeDirPath() {
    if (const char* explicitDir = std::getenv("VEVIDOR_RUNTIME_DIR"); explicitDir && *explicitDir) {
        return explicitDir;
    }
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        return std::string(xdg) + "/vevidor";
    }
    return "/tmp/vevidor-" + std::to_string(getuid());
}

// Made when missing; then it must be a folder of this user that nobody else may change.
bool PrepareRuntimeDir(const std::string& dir, std::string* problem) {
    if (!MakeDir(dir)) {
        *problem = "cannot create runtime folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Uses lstat rather than stat, so a symbolic link to a folder shows as a link and is refused
    // by the S_ISDIR check below.
    if (lstat(dir.c_str(), &info) != 0) {
        *problem = "cannot inspect runtime folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    char text[256];
    if (!S_ISDIR(info.st_mode)) {
        *problem = "runtime folder " + dir + " is not a folder (a link?)";
        return false;
    }
    if (info.st_uid != getuid()) {
        std::snprintf(text, sizeof text,
                      "runtime folder %s belongs to user %u, not to this user %u", dir.c_str(),
                      static_cast<unsigned>(info.st_uid), static_cast<unsigned>(getuid()));
        *problem = text;
        return false;
    }
    // Only write permission for group or others is refused; read and search by others are allowed.
    // For example, mode 755 passes and 775 fails.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(text, sizeof text, "runtime folder %s may be changed by others (mode %03o)",
                      dir.c_str(), static_cast<unsigned>(info.st_mode & 0777));
        *problem = text;
        return false;
    }
    return true;
}

}  // namespace

bool CheckRuntimeDir(std::string* problem) {
    return PrepareRuntimeDir(RuntimeDirPath(), problem);
}

std::string RuntimeDir() {
    std::string dir = RuntimeDirPath();
    std::string problem;
    // Prints the reason and returns empty, so LauncherSocketPath treats an unusable folder as no
    // folder and sends nothing.
    if (!PrepareRuntimeDir(dir, &problem)) {
        std::fprintf(stderr, "vevidor: %s\n", problem.c_str());
        return {};
    }
    return dir;
}

std::string ControlName(const std::string& sign) {
    // With an empty sign the stem falls back to the process id, so gates without a sign each get
    // their own control socket.
    return sign.empty() ? "pid-" + std::to_string(getpid()) : sign;
}

bool SendControl(const std::string& socketPath, std::uint32_t command, const std::string& text) {
    return SendDatagram(socketPath, Datagram(command, text));
}

std::string LauncherSocketPath(const std::string& windowClass, const std::string& windowName) {
    std::string dir = RuntimeDir();
    if (dir.empty()) return {};
    return dir + "/launcher-" + windowClass + "-" + windowName + ".sock";
}

bool SendLauncherMessage(const std::string& windowClass, const std::string& windowName,
                         std::uint32_t message) {
    std::string path = LauncherSocketPath(windowClass, windowName);
    if (path.empty()) return false;
    return SendDatagram(path, Datagram(message, {}));
}

ControlSocket::~ControlSocket() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

bool ControlSocket::bind(const std::string& path) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) {
        std::fprintf(stderr, "vevidor: control socket path too long: %s\n", path.c_str());
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Removes a socket file left from an earlier run, since bind fails on a path that already
    // exists.
    unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "vevidor: cannot bind control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        close(fd);
        return false;
    }
    // Only this user may send control commands.
    chmod(path.c_str(), 0600);
    // fd_ and path_ are set only on success, so the destructor closes and unlinks only a socket
    // that this object bound.
    fd_ = fd;
    path_ = path;
    return true;
}

void ControlSocket::drain(const std::function<void(std::uint32_t, const std::string&)>& onCommand) {
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // Any negative result ends the loop, including the one for no waiting datagram on the
        // non-blocking socket.
        if (n < 0) return;
        if (n < 4) continue;  // too short to hold a command number
        std::uint32_t command = 0;
        for (int i = 0; i < 4; ++i) {
            command |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
        }
        onCommand(command, std::string(buffer + 4, static_cast<std::size_t>(n - 4)));
    }
}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
}

bool SingleInstanceGuard::acquire(const std::string& runtimeDir, const std::string& sign) {
    std::string path = runtimeDir + "/" + sign + ".lock";
    // O_NOFOLLOW refuses a lock path that is a symbolic link, and fchmod resets the mode of a lock
    // file that already existed.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) fchmod(fd, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "vevidor: cannot open %s: %s; running without the instance guard\n",
                     path.c_str(), std::strerror(errno));
        return true;
    }
    // The non-blocking exclusive flock fails at once while another open file holds the lock. The
    // lock is released when its descriptor closes, including at process exit.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

// Resets fd_ to -1, so a second call and the destructor's call close the descriptor only once.
void SingleInstanceGuard::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace gate
