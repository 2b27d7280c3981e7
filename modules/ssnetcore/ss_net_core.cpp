// The status link's TCP client: connect with a time limit, the link thread (receive, frame
// cutting, queued writes, reconnect every 2 s) and the thread-safe send and receive queues.
#include "modules/ssnetcore/ss_net_core.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "modules/log_object.h"

namespace sscore {
namespace {

// The frame head is the 2 tag bytes plus the u32 length; every packet inside starts with the
// 9-byte server head.
constexpr std::size_t kFrameHead = 6;
constexpr std::size_t kPackHead = 9;

// Reads a u32 low byte first, the byte order Send writes.
std::uint32_t LoadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Steady clock, so connect deadlines are not moved by changes of the wall clock.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The eventfd is the link thread's wake channel; Wake adds to its counter and WaitWake drains it.
SSNetCore::SSNetCore() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SSNetCore::~SSNetCore() {
    Close();
    if (wakeFd_ >= 0) close(wakeFd_);
}

void SSNetCore::SetNotify(SSNetCoreNotify notify, void* context) {
    std::lock_guard<std::mutex> lock(notifyLock_);
    notify_ = notify;
    notifyContext_ = context;
}

// The callback runs with notifyLock_ held, so SetNotify cannot change it or its context halfway
// through a call.
void SSNetCore::Notify() {
    std::lock_guard<std::mutex> lock(notifyLock_);
    if (notify_ != nullptr) notify_(notifyContext_);
}

void SSNetCore::Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// Waits up to ms milliseconds (0 only checks) for a wake; one read resets the whole counter, so
// several Wakes count as one.
bool SSNetCore::WaitWake(int ms) {
    pollfd p{wakeFd_, POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n > 0) {
        std::uint64_t value;
        [[maybe_unused]] ssize_t r = read(wakeFd_, &value, sizeof value);
        return true;
    }
    return false;
}

int SSNetCore::ConnectOnce(std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is always given as decimal digits, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(port_);
    int rc = getaddrinfo(address_.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // One deadline covers all addresses the lookup returned, not each of them separately.
    std::int64_t deadline = NowMs() + kConnectTimeoutMs;
    // The loop stops at the first address that connects, or when Close sets closing_.
    for (addrinfo* a = found; a != nullptr && fd < 0 && !closing_.load(); a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int error = 0;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // If neither the socket nor Close answers before the deadline, the try ends as a
                // time-out.
                error = ETIMEDOUT;
                for (;;) {
                    std::int64_t left = deadline - NowMs();
                    if (left <= 0 || closing_.load()) break;
                    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
                    int n = poll(p, 2, static_cast<int>(left));
                    if (n > 0 && (p[0].revents != 0)) {
                        socklen_t len = sizeof error;
                        // SO_ERROR holds the outcome of the pending connect: 0 on success, else
                        // the error that ended it.
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
                        break;
                    }
                    // A wake during the wait is drained so that poll blocks again; only a wake
                    // with closing_ set ends the try.
                    if (n > 0 && (p[1].revents & POLLIN) && closing_.load()) break;
                    if (n > 0) WaitWake(0);  // a Send while connecting: not for us
                }
            }
        }
        if (error != 0) {
            why = std::strerror(error);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        int on = 1;
        // Packets go out as soon as they are written, without Nagle's small-packet delay.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else if (closing_.load()) {
        why = "closed";
    }
    return fd;
}

bool SSNetCore::Connect(const char* address, int port) {
    std::lock_guard<std::mutex> control(controlLock_);
    // A new Connect replaces the link of an earlier one.
    if (thread_.joinable()) {
        // The link thread owns fd_ and in_, so it must have ended before they are touched here.
        closing_.store(true);
        Wake();
        thread_.join();
    }
    if (fd_ >= 0) DropLink("");
    closing_.store(false);
    // Drops wakes left over from the old link, so the new thread does not start with a stale one.
    WaitWake(0);
    address_ = address != nullptr ? address : "";
    port_ = port;
    // An empty address or a port outside 1..65535 fails before any lookup.
    if (address_.empty() || port <= 0 || port > 65535) {
        if (LogObject* log = log_.load()) {
            log->logWarn("SSNetCore: no status server address (\"%s\", port %d)", address_.c_str(),
                         port);
        }
        return false;
    }
    std::string why;
    int fd = ConnectOnce(why);
    if (fd < 0) {
        if (LogObject* log = log_.load()) {
            log->logWarn("SSNetCore: connect to %s:%d failed: %s", address_.c_str(), port_,
                         why.c_str());
        }
        return false;
    }
    fd_ = fd;
    in_.clear();
    connected_.store(true);
    needLogin_.store(false);  // the gate logs in itself after Connect
    if (LogObject* log = log_.load())
        log->logInfo("SSNetCore: linked to %s:%d", address_.c_str(), port_);
    // The thread starts only after fd_ is set, so Run begins by serving this link rather than
    // reconnecting.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SSNetCore::Close() {
    std::lock_guard<std::mutex> control(controlLock_);
    closing_.store(true);
    Wake();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) DropLink("");
    // Received packets of the ended link are thrown away, so a later Connect starts with an empty
    // queue and a zero count.
    std::lock_guard<std::mutex> lock(recvLock_);
    recv_.clear();
    recvBytes_ = 0;
    recvFull_.store(false);
    recvCount_.store(0);
}

bool SSNetCore::Send(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                     int bodyLength) {
    if (head == nullptr || headLength <= 0 || bodyLength < 0 || (bodyLength > 0 && body == nullptr))
        return false;
    std::size_t payload =
        static_cast<std::size_t>(headLength) + static_cast<std::size_t>(bodyLength);
    // A packet over kMaxSendFrame is refused and logged every time, unlike a full queue.
    if (payload > kMaxSendFrame) {
        if (LogObject* log = log_.load()) {
            log->logWarn("SSNetCore: a packet of %zu bytes is over the limit of %zu; not sent",
                         payload, kMaxSendFrame);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        if (!connected_.load()) return false;
        // The limit counts only bytes not yet written, plus this packet and its 6-byte frame head.
        if (out_.size() - outPos_ + payload + kFrameHead > kMaxSendQueue) {
            // A full queue is logged once; WriteSome or DropLink clears the flag once the queue
            // has emptied.
            if (!sendFullReported_) {
                sendFullReported_ = true;
                if (LogObject* log = log_.load()) {
                    log->logWarn(
                        "SSNetCore: send queue full (%zu bytes waiting); packets are refused",
                        out_.size() - outPos_);
                }
            }
            return false;
        }
        // Once everything queued has been written, the buffer restarts at zero instead of growing.
        if (outPos_ > 0 && outPos_ == out_.size()) {
            out_.clear();
            outPos_ = 0;
        }
        std::size_t at = out_.size();
        out_.resize(at + kFrameHead + payload);
        std::uint8_t* p = out_.data() + at;
        p[0] = 0xFF;
        p[1] = 0xCC;
        // The frame length counts head and body but not the 6 frame bytes: a 9-byte head and a
        // 40-byte body give 49, in a 55-byte frame.
        std::uint32_t n = static_cast<std::uint32_t>(payload);
        for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        std::memcpy(p + kFrameHead, head, static_cast<std::size_t>(headLength));
        if (bodyLength > 0) {
            std::memcpy(p + kFrameHead + headLength, body, static_cast<std::size_t>(bodyLength));
        }
    }
    // Wakes the link thread after the lock is released, so its next poll asks for POLLOUT.
    Wake();
    return true;
}

bool SSNetCore::Recv(ISSPacketSink* packet) {
    if (packet == nullptr) return false;
    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lock(recvLock_);
        if (recv_.empty()) return false;
        bytes = std::move(recv_.front());
        recv_.pop_front();
        recvBytes_ -= bytes.size();
        recvCount_.store(static_cast<unsigned>(recv_.size()));
        // Reading that paused when the queue reached its count or byte limit resumes only once
        // both are under half, so it does not switch on and off with every packet.
        if (recvFull_.load() && recv_.size() < kMaxRecvQueue / 2 &&
            recvBytes_ < kMaxRecvBytes / 2) {
            recvFull_.store(false);
            Wake();  // the link thread reads again
        }
    }
    // Take runs without recvLock_ held; the bytes belong to this call's local vector and are freed
    // when Recv returns.
    packet->Take(bytes.data(), bytes.size());
    return true;
}

// Runs only on the link thread, or under controlLock_ after that thread has been joined, the two
// places that own fd_ and in_.
void SSNetCore::DropLink(const std::string& why) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    connected_.store(false);
    in_.clear();
    {
        std::lock_guard<std::mutex> lock(sendLock_);
        // Unsent frames of the lost link are discarded and never go out on the next one.
        out_.clear();
        outPos_ = 0;
        sendFullReported_ = false;
    }
    // An empty reason means a deliberate close and is not logged.
    if (!why.empty()) {
        if (LogObject* log = log_.load()) {
            log->logWarn("SSNetCore: link to %s:%d lost (%s); trying again every %d s",
                         address_.c_str(), port_, why.c_str(), kReconnectPauseMs / 1000);
        }
    }
}

bool SSNetCore::ReadSome(std::string& why) {
    std::uint8_t chunk[64 * 1024];
    // At most 16 reads of 64 KiB per call, so a busy link cannot keep the thread from writing.
    for (int round = 0; round < 16; ++round) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) {
            why = "closed by the status server";
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            why = std::strerror(errno);
            return false;
        }
        in_.insert(in_.end(), chunk, chunk + n);
        // A short read means the socket has nothing more for now.
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    std::size_t pos = 0;
    bool queued = false;
    while (in_.size() - pos >= kFrameHead) {
        const std::uint8_t* p = in_.data() + pos;
        // A wrong tag means the stream has lost its place among the frames, so the link is dropped
        // and built again.
        if (p[0] != 0xFF || p[1] != 0xCC) {
            why = "bad frame tag";
            return false;
        }
        std::uint32_t length = LoadU32(p + 2);
        // The length is checked before waiting for the rest of the frame, so a huge claimed length
        // cannot make in_ grow without end.
        if (length > kMaxFrame) {
            if (LogObject* log = log_.load()) {
                log->logWarn(
                    "SSNetCore: a frame of %u bytes from the status server is over the "
                    "limit of %zu bytes",
                    length, kMaxFrame);
            }
            why = "oversized frame";
            return false;
        }
        // An incomplete frame stays in in_ for the next call.
        if (in_.size() - pos < kFrameHead + length) break;
        // A frame too short for a packet head is skipped, and the stream stays in step.
        if (length < kPackHead) {
            if (LogObject* log = log_.load()) {
                log->logWarn(
                    "SSNetCore: a frame of %u bytes is shorter than a packet head; "
                    "dropped",
                    length);
            }
        } else {
            std::lock_guard<std::mutex> lock(recvLock_);
            recv_.emplace_back(p + kFrameHead, p + kFrameHead + length);
            recvBytes_ += length;
            recvCount_.store(static_cast<unsigned>(recv_.size()));
            if (!recvFull_.load() &&
                (recv_.size() >= kMaxRecvQueue || recvBytes_ >= kMaxRecvBytes)) {
                recvFull_.store(true);
                if (LogObject* log = log_.load()) {
                    log->logWarn(
                        "SSNetCore: %zu received packets (%zu bytes) wait for the gate; "
                        "reading pauses until it takes some",
                        recv_.size(), recvBytes_);
                }
            }
            queued = true;
        }
        pos += kFrameHead + length;
    }
    // Consumed frames are erased once, after the loop, rather than one by one.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
    // One notification per call however many packets were queued, given after recvLock_ is
    // released.
    if (queued) Notify();
    return true;
}

bool SSNetCore::WriteSome(std::string& why) {
    // sendLock_ is held during the writes; they never block, because of MSG_DONTWAIT.
    std::lock_guard<std::mutex> lock(sendLock_);
    while (outPos_ < out_.size()) {
        ssize_t n =
            send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket's buffer is full: the rest stays queued and goes out on a later POLLOUT.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            why = std::strerror(errno);
            return false;
        }
        outPos_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    outPos_ = 0;
    sendFullReported_ = false;
    return true;
}

void SSNetCore::Run() {
    bool reportedDown = false;
    while (!closing_.load()) {
        if (fd_ < 0) {
            // Waits the reconnect pause between tries; a wake cuts the pause short, and ends the
            // thread only when closing_ is set.
            if (WaitWake(kReconnectPauseMs) && closing_.load()) break;
            std::string why;
            int fd = ConnectOnce(why);
            if (fd < 0) {
                // One failed try is logged per outage; reportedDown resets when a link is made.
                if (!reportedDown) {
                    reportedDown = true;
                    if (LogObject* log = log_.load()) {
                        log->logWarn("SSNetCore: reconnect to %s:%d failed: %s", address_.c_str(),
                                     port_, why.c_str());
                    }
                }
                continue;
            }
            reportedDown = false;
            fd_ = fd;
            in_.clear();
            // needLogin_ is set before connected_, so a caller that sees the link up also sees
            // that it must log in again.
            needLogin_.store(true);
            connected_.store(true);
            if (LogObject* log = log_.load()) {
                log->logInfo("SSNetCore: linked again to %s:%d", address_.c_str(), port_);
            }
            // The notification tells the gate that the link is back so it can log in.
            Notify();
            continue;
        }
        bool pending;
        {
            std::lock_guard<std::mutex> lock(sendLock_);
            pending = outPos_ < out_.size();
        }
        short events =
            static_cast<short>((recvFull_.load() ? 0 : POLLIN) | (pending ? POLLOUT : 0));
        pollfd p[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        // The 1-second limit makes the loop recheck closing_ at least once a second.
        int n = poll(p, 2, 1000);
        if (n < 0 && errno != EINTR) {
            DropLink(std::strerror(errno));
            continue;
        }
        if (n <= 0) continue;
        if (p[1].revents & POLLIN) WaitWake(0);
        std::string why;
        // Hang-up and error events also go to ReadSome, whose recv then reports 0 or the error.
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !ReadSome(why)) {
            DropLink(why);
            continue;
        }
        // WriteSome runs after any wake, not only on POLLOUT, so frames queued by Send since the
        // last poll are tried at once.
        if (!WriteSome(why)) DropLink(why);
    }
}

}  // namespace sscore
