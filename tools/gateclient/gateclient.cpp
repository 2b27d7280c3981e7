// gateclient: a client load tool for the gate. Each connection speaks the client protocol (the
// version record first, every packet enciphered with the key of its pack order, the gate's
// frames deciphered with the outbound key), waits for the route server's greeting after its
// log-in and then keeps a window of packets in flight (or sends at a fixed rate). Every packet
// carries its connection id and sequence number and a filler derived from both, so that the
// echo is checked byte for byte and in order. Prints a summary and one JSON line.
//
// With --raw the packets go as they are over plain TCP (no version record, frame, cipher or
// log-in): the same load for any TCP echo path, e.g. a plain proxy in front of an echo server,
// so that the gate and other relays can be compared with one tool.
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packet/byte_cipher.h"
#include "packet/pack_key_dict.h"
#include "packet/package_dispatcher.h"
#include "packet/wire.h"
#include "tools/common/tool_io.h"
#include "tools/common/tool_options.h"

namespace {

constexpr std::uint32_t kProtocolVersion = 153518004;
// A connection's first frame is enciphered with the key of this order; each frame queued after it
// uses the next order.
constexpr int kFirstPackOrder = 250;
constexpr std::size_t kHeader = 10;  // cmd, sub, u32 connection id, u32 sequence

struct Options {
    std::string host = "127.0.0.1";
    int port = 19006;
    int connections = 1;
    // 0 leaves the source address to the kernel; see Worker::Run for how K maps to addresses.
    int sources = 0;
    int size = 64;
    int window = 8;
    double rate = 0;  // packets per second over all connections; 0 = window mode
    double duration = 5;
    int drainMs = 3000;
    int connectTimeoutMs = 3000;
    int loginTimeoutMs = 5000;
    bool greeting = true;
    // Used only with --no-greeting: how long a connection waits in kWaitLogin before it starts
    // sending.
    int loginWaitMs = 300;
    int threads = 1;
    int cmd = 2;
    int sub = 1;
    std::uint32_t appVersion = kProtocolVersion;
    std::uint32_t version = kProtocolVersion;
    bool sendVersion = true;
    int connectSpreadMs = 0;
    bool jsonOnly = false;
    bool raw = false;
    int watchPid = 0;  // a process whose CPU over the sending period is reported (0: none)
};

// User plus system CPU seconds of a process so far; negative when it cannot be read.
double ProcessCpuSeconds(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char text[1024];
    // At most 1023 bytes are read and NUL-terminated; that is enough for the fields parsed below.
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The command name may hold spaces: the fields are counted from its closing parenthesis.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return -1;
    unsigned long long utime = 0, stime = 0;
    // After ") " the state character and ten numeric fields are skipped; utime and stime follow,
    // both in clock ticks. For example, 150 + 50 ticks at 100 ticks per second gives 2.0 seconds.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: gateclient [options]\n"
        "Client load for the gate: N connections, echo checked for content and order.\n"
        "  --host ADDR              gate address (127.0.0.1)\n"
        "  --port N                 gate client port (19006)\n"
        "  --connections N          connections (1)\n"
        "  --sources K              bind the connections to K source addresses 127.0.0.1,\n"
        "                           127.0.0.2, ... in turn (0: no bind)\n"
        "  --size B                 client packet size in bytes, at least 10 (64)\n"
        "  --window W               packets in flight per connection (8)\n"
        "  --rate R                 instead of a window: R packets/s over all connections\n"
        "  --duration S             seconds of sending (5)\n"
        "  --drain-ms MS            wait at most MS for the last echoes (3000)\n"
        "  --connect-timeout-ms MS  (3000)\n"
        "  --login-timeout-ms MS    wait at most MS for the route server's greeting (5000)\n"
        "  --no-greeting            do not wait for a greeting; start --login-wait-ms after\n"
        "                           connecting (300)\n"
        "  --login-wait-ms MS\n"
        "  --threads T              worker threads (1)\n"
        "  --cmd C --sub S          command and sub-command bytes of the packets (2, 1)\n"
        "  --app-version V          seed of the packet keys (153518004)\n"
        "  --version V              version sent in the version record (153518004)\n"
        "  --no-version             send no version record\n"
        "  --connect-spread-ms MS   spread the connects over MS (0: all at once)\n"
        "  --json-only              print only the JSON line\n"
        "  --raw                    plain TCP: packets of --size bytes as they are, echoed back\n"
        "                           as they are (no version record, frame, cipher or log-in)\n"
        "  --watch-pid P            report process P's CPU over the sending period\n"
        "                           (\"watched_cpu\", %% of one core)\n"
        "  --help\n"
        "Exit code: 0 clean run, 2 when any connection failed or any error was seen, 1 usage.\n");
}

// Round trips in microseconds: 1 µs steps below 10 ms, 100 µs steps up to 10 s.
class Histogram {
  public:
    // 10000 fine buckets cover 0 to 9999 µs. 100000 coarse buckets of 100 µs cover 10 ms to just
    // over 10 s; anything longer lands in the last bucket, while max_ keeps the exact value.
    Histogram() : fine_(10000, 0), coarse_(100000, 0) {}
    void add(std::uint64_t us) {
        ++count_;
        max_ = std::max(max_, us);
        if (us < 10000) {
            ++fine_[us];
        } else {
            // 12345 µs goes to coarse bucket (12345 - 10000) / 100 = 23, which percentile reports
            // as 12300 µs, the lower edge of that bucket.
            std::uint64_t i = (us - 10000) / 100;
            ++coarse_[std::min<std::uint64_t>(i, coarse_.size() - 1)];
        }
    }
    // Bucket sizes are fixed by the constructor, so any two histograms merge bucket by bucket.
    void merge(const Histogram& o) {
        for (std::size_t i = 0; i < fine_.size(); ++i) fine_[i] += o.fine_[i];
        for (std::size_t i = 0; i < coarse_.size(); ++i) coarse_[i] += o.coarse_[i];
        count_ += o.count_;
        max_ = std::max(max_, o.max_);
    }
    // The value below which the fraction q of the samples lie (µs).
    double percentile(double q) const {
        if (count_ == 0) return 0;
        // Nearest-rank, counted from 1: with 100 samples and q 0.99 the rank is 98.01 truncated to
        // 98, plus 1, so the 99th smallest sample.
        std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < fine_.size(); ++i) {
            seen += fine_[i];
            if (seen >= rank) return static_cast<double>(i);
        }
        for (std::size_t i = 0; i < coarse_.size(); ++i) {
            seen += coarse_[i];
            if (seen >= rank) return 10000.0 + static_cast<double>(i) * 100.0;
        }
        // Every sample is in some bucket, so this is reached only when the rank exceeds the count,
        // which a q above 1 would cause.
        return static_cast<double>(max_);
    }
    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }

  private:
    std::vector<std::uint32_t> fine_;
    std::vector<std::uint32_t> coarse_;
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

struct Stats {
    std::uint64_t connected = 0, failed = 0, loggedIn = 0, loginTimeouts = 0, closedByGate = 0;
    std::uint64_t sent = 0, received = 0, bytesSent = 0, bytesReceived = 0;
    std::uint64_t wireSent = 0, wireReceived = 0;
    std::uint64_t mismatch = 0, reorder = 0, unexpected = 0, lost = 0, sendErrors = 0;
    // Kick reason byte to number of kicks with that reason.
    std::map<int, std::uint64_t> kicks;
    Histogram rtt;
    // Kept to at most 10 descriptions, both by Error and by merge.
    std::vector<std::string> samples;  // first few error descriptions
    // --watch-pid (the first worker only): the watched process's share of one core over the
    // sending period, -1 when not measured.
    double watchedCpu = -1;
    // Seconds from the start until every connection had logged in or given up (the slowest
    // worker's).
    double connectPhase = 0;

    void merge(const Stats& o) {
        // Counters add up across workers. connectPhase takes the slowest worker. watchedCpu is not
        // merged; main reads it from the first worker.
        connectPhase = std::max(connectPhase, o.connectPhase);
        connected += o.connected;
        failed += o.failed;
        loggedIn += o.loggedIn;
        loginTimeouts += o.loginTimeouts;
        closedByGate += o.closedByGate;
        sent += o.sent;
        received += o.received;
        bytesSent += o.bytesSent;
        bytesReceived += o.bytesReceived;
        wireSent += o.wireSent;
        wireReceived += o.wireReceived;
        mismatch += o.mismatch;
        reorder += o.reorder;
        unexpected += o.unexpected;
        lost += o.lost;
        sendErrors += o.sendErrors;
        for (auto& [k, v] : o.kicks) kicks[k] += v;
        rtt.merge(o.rtt);
        for (const auto& s : o.samples) {
            if (samples.size() < 10) samples.push_back(s);
        }
    }
    std::uint64_t errors() const {
        // Failed connects are not part of this sum; main adds them separately when it picks the
        // exit code.
        return mismatch + reorder + unexpected + lost + sendErrors + loginTimeouts + closedByGate;
    }
};

// A connection moves from kConnecting to kWaitLogin once connected, to kRunning on the greeting
// (or after the wait without one), and to kClosed on any close. Only kRunning sends packets.
enum class State { kConnecting, kWaitLogin, kRunning, kClosed };

struct Conn;

// One Worker per thread owns its connections and its own epoll instance. The options are only
// read, and stats is read by main only after the thread has joined, so workers share no mutable
// state.
class Worker {
  public:
    Worker(const Options& o, int index) : opt_(o), index_(index) {}
    void Run(std::vector<int> ids, std::uint64_t startNs);
    Stats stats;

  private:
    friend struct Conn;
    void StartConnect(Conn& c);
    void OnWritable(Conn& c);
    void OnReadable(Conn& c);
    void Close(Conn& c, bool byGate);
    void Fail(Conn& c);
    void SendPacket(Conn& c, std::uint64_t now);
    void SendVersion(Conn& c);
    void QueueFrame(Conn& c, const std::uint8_t* plain, std::size_t n);
    void Flush(Conn& c);
    void OnFrame(Conn& c, const std::uint8_t* payload, std::size_t n);
    // One echoed packet (deciphered, or raw), checked for owner, order and content.
    void OnEcho(Conn& c, const std::uint8_t* p, std::size_t n);
    void Error(std::uint64_t& counter, const char* what, const Conn& c, std::uint32_t seq);
    void Fill(std::uint8_t* p, std::uint32_t id, std::uint32_t seq) const;
    bool CanSend(const Conn& c) const;

    const Options& opt_;
    int index_;
    int epoll_ = -1;
    std::vector<std::unique_ptr<Conn>> conns_;
    // One 64 KiB read buffer for all connections of this worker.
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(64 * 1024);
    // Scratch for building outgoing packets and for rebuilding the expected echo.
    std::vector<std::uint8_t> plain_;
    // Deciphered frames are written here; it grows to the largest frame seen.
    std::vector<std::uint8_t> work_;
    // Cleared when the sending period ends; from then on no packet is sent and the loop only waits
    // for echoes.
    bool sending_ = true;
    // Monotonic nanoseconds, taken before and after each epoll_wait. It stamps sends, echoes and
    // state changes.
    std::uint64_t now_ = 0;
    // --watch-pid: the watched process's CPU seconds and the time when sending began.
    double watchStartCpu_ = -1;
    std::uint64_t watchStartNs_ = 0;
};

struct Conn {
    Worker* worker = nullptr;
    std::uint32_t id = 0;
    int fd = -1;
    State state = State::kConnecting;
    // When the current state was entered; the connect and log-in time-outs are measured from it.
    std::uint64_t stateSince = 0;
    // Advances once per queued frame, the version record included, so frames must be queued in the
    // order they are sent.
    std::int32_t packOrder = kFirstPackOrder;
    // nextSeq is the number of the next packet to send; expectSeq is the number of the next echo
    // expected.
    std::uint32_t nextSeq = 0;
    std::uint32_t expectSeq = 0;
    // One send time per packet in flight, oldest first. Its size is the number in flight, and its
    // front belongs to expectSeq.
    std::deque<std::uint64_t> sendTimes;
    tools::FrameBuffer out;
    bool wantOut = false;
    // Set by a kick frame. A kicked connection sends nothing more, and its packets still in flight
    // are not counted as lost.
    bool kicked = false;
    // Its callback is set in Run to OnPack with this Conn, so each complete frame reaches
    // Worker::OnFrame.
    KsPackageDispatcher dispatcher;
    std::vector<std::uint8_t> rawIn;  // --raw: bytes of an incomplete packet
    // A host-order IPv4 address to bind before connecting; 0 means no bind.
    std::uint32_t sourceAddr = 0;

    static void OnPack(void* self, const std::uint8_t* p, std::size_t n) {
        Conn* c = static_cast<Conn*>(self);
        c->worker->OnFrame(*c, p, n);
    }
};

void Worker::Fill(std::uint8_t* p, std::uint32_t id, std::uint32_t seq) const {
    p[0] = static_cast<std::uint8_t>(opt_.cmd);
    p[1] = static_cast<std::uint8_t>(opt_.sub);
    wire::StoreLE<std::uint32_t>(p + 2, id);
    wire::StoreLE<std::uint32_t>(p + 6, seq);
    // The bound is read once: a store through a byte pointer may alias the options, and a
    // bound read again after each store keeps the loop from being vectorised.
    const std::uint8_t x = static_cast<std::uint8_t>(seq * 31u + id * 7u);
    const int size = opt_.size;
    for (int i = static_cast<int>(kHeader); i < size; ++i) p[i] = static_cast<std::uint8_t>(x + i);
}

void Worker::Error(std::uint64_t& counter, const char* what, const Conn& c, std::uint32_t seq) {
    // The counter always grows; only the first 10 errors of this worker get a description.
    // expected shows expectSeq as it was at that moment.
    ++counter;
    if (stats.samples.size() < 10) {
        char text[160];
        std::snprintf(text, sizeof text, "%s conn=%u seq=%u expected=%u", what, c.id, seq,
                      c.expectSeq);
        stats.samples.push_back(text);
    }
}

void Worker::StartConnect(Conn& c) {
    c.fd = tools::NewTcpSocket();
    tools::SetNoDelay(c.fd);
    bool ok = true;
    if (c.sourceAddr != 0) {
        int one = 1;
        // IP_BIND_ADDRESS_NO_PORT lets the kernel pick the local port at connect time, so many
        // sockets bound to one source address do not use up ports at bind time.
        setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local = tools::Ipv4Address(c.sourceAddr, 0);
        ok = bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    if (ok) {
        sockaddr_in a{};
        tools::Ipv4Address(opt_.host, opt_.port, a);
        // The socket is non-blocking: EINPROGRESS counts as started, and completion arrives as
        // EPOLLOUT.
        ok = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS;
    }
    if (!ok) {
        // Not in the epoll set yet: a plain close.
        ++stats.failed;
        close(c.fd);
        c.fd = -1;
        c.state = State::kClosed;
        return;
    }
    c.state = State::kConnecting;
    c.stateSince = now_;
    // EPOLLOUT is on from the start so that connect completion is seen; wantOut is set to match.
    tools::WatchPtr(epoll_, EPOLL_CTL_ADD, c.fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP, &c);
    c.wantOut = true;
}

void Worker::Close(Conn& c, bool byGate) {
    if (c.fd < 0) return;
    // Only an established connection that was not kicked counts as closed by the gate. A close
    // while still connecting counts as a failed connect. Closes made by this tool pass byGate
    // false and count nothing here.
    if (byGate && c.state != State::kConnecting && !c.kicked) ++stats.closedByGate;
    if (byGate && c.state == State::kConnecting) ++stats.failed;
    tools::CloseWatched(epoll_, c.fd);
    c.state = State::kClosed;
}

void Worker::Fail(Conn& c) {
    // The failure is counted once here, and Close with byGate false adds nothing to it.
    ++stats.failed;
    Close(c, false);
}

void Worker::QueueFrame(Conn& c, const std::uint8_t* plain, std::size_t n) {
    // Raw bytes go out unframed and unenciphered, and packOrder does not advance.
    if (opt_.raw) {
        std::memcpy(c.out.AppendRaw(static_cast<std::uint32_t>(n)), plain, n);
        stats.wireSent += n;
        return;
    }
    // The key for the current pack order and app version is stored little-endian in 4 bytes, and
    // the plain bytes are enciphered straight into a new frame of the out buffer. The first frame
    // uses order 250, the next 251, and so on.
    std::uint32_t key = GetPackKeyDictFetcher().FetchKey(c.packOrder, opt_.appVersion);
    std::uint8_t keyBytes[4];
    wire::StoreLE<std::uint32_t>(keyBytes, key);
    ++c.packOrder;
    EncodeBufferTo(c.out.AppendFrame(static_cast<std::uint32_t>(n)), plain, n, keyBytes, 4);
    // Wire bytes include each frame's header.
    stats.wireSent += tools::FrameBuffer::kHeaderSize + n;
}

void Worker::SendVersion(Conn& c) {
    // Six bytes: the two bytes 1 and 35, then the version as a little-endian u32. As the first
    // frame queued, it takes pack order 250.
    std::uint8_t v[6] = {1, 35};
    wire::StoreLE<std::uint32_t>(v + 2, opt_.version);
    QueueFrame(c, v, sizeof v);
}

void Worker::SendPacket(Conn& c, std::uint64_t now) {
    plain_.resize(static_cast<std::size_t>(opt_.size));
    // The sequence number is assigned and the send time recorded before queuing. Nothing is sent
    // here; the caller's Flush, or the one at the end of OnReadable or OnWritable, sends it.
    Fill(plain_.data(), c.id, c.nextSeq);
    ++c.nextSeq;
    c.sendTimes.push_back(now);
    QueueFrame(c, plain_.data(), plain_.size());
    ++stats.sent;
    stats.bytesSent += plain_.size();
}

bool Worker::CanSend(const Conn& c) const {
    return sending_ && c.state == State::kRunning && !c.kicked;
}

void Worker::Flush(Conn& c) {
    if (c.fd < 0) return;
    // A failed send counts as a send error and closes the connection as if the gate had closed it.
    if (!c.out.SendTo(c.fd)) {
        ++stats.sendErrors;
        Close(c, true);
        return;
    }
    // EPOLLOUT stays registered only while queued bytes remain.
    bool need = c.out.Pending();
    if (need != c.wantOut) {
        tools::WatchPtr(epoll_, EPOLL_CTL_MOD, c.fd,
                        EPOLLIN | EPOLLRDHUP | (need ? static_cast<unsigned>(EPOLLOUT) : 0u), &c);
        c.wantOut = need;
    }
}

void Worker::OnWritable(Conn& c) {
    // The first writable event while connecting means the connect has finished; a non-zero socket
    // error makes it a failed connect.
    if (c.state == State::kConnecting) {
        if (tools::SocketError(c.fd) != 0) {
            Fail(c);
            return;
        }
        ++stats.connected;
        c.state = State::kWaitLogin;
        c.stateSince = now_;
        // In raw mode the connection counts as logged in at once, and in window mode its window is
        // filled right away.
        if (opt_.raw) {
            // Nothing to log in to: the window starts at once.
            ++stats.loggedIn;
            c.state = State::kRunning;
            if (opt_.rate <= 0) {
                for (int i = 0; i < opt_.window && CanSend(c); ++i) SendPacket(c, now_);
            }
        } else if (opt_.sendVersion) {
            // Otherwise the version record goes first, and the connection waits in kWaitLogin.
            // With --no-version nothing is sent until the greeting or the wait ends.
            SendVersion(c);
        }
    }
    // Also reached on later writable events, where it drains what the socket refused before.
    Flush(c);
}

void Worker::OnFrame(Conn& c, const std::uint8_t* payload, std::size_t n) {
    // Wire bytes count every frame, kicks and greetings included.
    stats.wireReceived += tools::FrameBuffer::kHeaderSize + n;
    if (work_.size() < n) work_.resize(n);
    // Deciphering goes into work_, so the dispatcher's bytes are left untouched.
    DecodeOutboundTo(work_.data(), payload, n);
    const std::uint8_t* p = work_.data();
    // A three-byte frame 1, 4, reason is a kick. It is counted per reason and stops this
    // connection from sending, but the connection stays open.
    if (n == 3 && p[0] == 1 && p[1] == 4) {
        ++stats.kicks[p[2]];
        c.kicked = true;
        return;
    }
    // A frame starting 1, 36 is the greeting. It starts the window only from kWaitLogin; in any
    // other state it is ignored. main refuses --cmd 1 with --sub 4 or 36, so an echo can never
    // look like either frame.
    if (n >= 2 && p[0] == 1 && p[1] == 36) {
        if (c.state == State::kWaitLogin) {
            ++stats.loggedIn;
            c.state = State::kRunning;
            c.stateSince = now_;
            if (opt_.rate <= 0) {
                for (int i = 0; i < opt_.window && CanSend(c); ++i) SendPacket(c, now_);
            }
        }
        return;
    }
    OnEcho(c, p, n);
}

void Worker::OnEcho(Conn& c, const std::uint8_t* p, std::size_t n) {
    // Too short for the header, another cmd or sub, or another connection's id: counted as
    // unexpected, not as received.
    if (n < kHeader || p[0] != opt_.cmd || p[1] != opt_.sub ||
        wire::LoadLE<std::uint32_t>(p + 2) != c.id) {
        Error(stats.unexpected, "unexpected", c, 0);
        return;
    }
    std::uint32_t seq = wire::LoadLE<std::uint32_t>(p + 6);
    ++stats.received;
    stats.bytesReceived += n;
    // An echo with a sequence other than the one expected, or one that arrives with nothing in
    // flight, is an order error.
    if (seq != c.expectSeq || c.sendTimes.empty()) {
        Error(stats.reorder, "order", c, seq);
        // Resynchronise: drop the send times of the skipped packets.
        while (!c.sendTimes.empty() && c.expectSeq < seq) {
            c.sendTimes.pop_front();
            ++c.expectSeq;
        }
    }
    // Content is compared only when the length matches, against the packet rebuilt with Fill.
    if (static_cast<int>(n) != opt_.size) {
        Error(stats.mismatch, "length", c, seq);
    } else {
        plain_.resize(n);
        Fill(plain_.data(), c.id, seq);
        if (std::memcmp(plain_.data(), p, n) != 0) Error(stats.mismatch, "content", c, seq);
    }
    if (!c.sendTimes.empty() && seq == c.expectSeq) {
        // Nanoseconds are turned into microseconds for the histogram.
        stats.rtt.add((now_ - c.sendTimes.front()) / 1000);
        c.sendTimes.pop_front();
        ++c.expectSeq;
    }
    // In window mode each echo sends one new packet, which keeps the number in flight at the
    // window.
    if (opt_.rate <= 0 && CanSend(c)) SendPacket(c, now_);
}

void Worker::OnReadable(Conn& c) {
    tools::ReadEnd end = tools::ReadChunks(c.fd, in_, 8, [&](const std::uint8_t* p, std::size_t n) {
        if (!opt_.raw) {
            c.dispatcher.DispatchData(p, n);
            // The callback returns whether the connection is still open, so reading stops once it
            // was closed inside the callback.
            return c.fd >= 0;
        }
        // Raw: the stream is cut into packets of the one size.
        stats.wireReceived += n;
        const auto size = static_cast<std::size_t>(opt_.size);
        c.rawIn.insert(c.rawIn.end(), p, p + n);
        std::size_t at = 0;
        // The stream is cut into packets of --size bytes, and the remainder waits in rawIn for the
        // next read. With size 64, 150 bytes give two packets and leave 22 bytes.
        for (; c.rawIn.size() - at >= size && c.fd >= 0; at += size) {
            OnEcho(c, c.rawIn.data() + at, size);
        }
        c.rawIn.erase(c.rawIn.begin(), c.rawIn.begin() + static_cast<std::ptrdiff_t>(at));
        return c.fd >= 0;
    });
    // The connection is closed as by the gate, so it counts as closed by the gate or, while
    // connecting, as failed.
    if (end == tools::ReadEnd::kClosed || end == tools::ReadEnd::kFailed) {
        Close(c, true);
        return;
    }
    // Sends the packets that the echoes just queued.
    Flush(c);
}

void Worker::Run(std::vector<int> ids, std::uint64_t startNs) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int id : ids) {
        auto c = std::make_unique<Conn>();
        c->worker = this;
        c->id = static_cast<std::uint32_t>(id);
        c->state = State::kClosed;
        if (opt_.sources > 0) {
            std::uint32_t k = static_cast<std::uint32_t>(id % opt_.sources);
            c->sourceAddr = (127u << 24) | ((k / 254u) << 8) | (k % 254u + 1u);
        }
        c->dispatcher.SetPackCallback(&Conn::OnPack, c.get());
        conns_.push_back(std::move(c));
    }
    // Nanoseconds per millisecond.
    const std::uint64_t ms = 1000000ull;
    std::uint64_t spread = static_cast<std::uint64_t>(opt_.connectSpreadMs) * ms;
    std::size_t started = 0;
    std::uint64_t sendEnd = 0;  // set once the connects are done
    std::uint64_t runStart = 0;
    // This worker's share of the rate: its connections' share of all connections.
    const double workerRate = opt_.rate > 0 ? opt_.rate * static_cast<double>(conns_.size()) /
                                                  std::max(1, opt_.connections)
                                            : 0;
    std::uint64_t rateSent = 0;
    std::size_t rateCursor = 0;
    // An upper bound for the whole run, counted from the common start. It is shortened to the
    // drain time once sending ends.
    std::uint64_t hardEnd =
        startNs +
        static_cast<std::uint64_t>((opt_.duration * 1000 + opt_.drainMs + opt_.connectTimeoutMs +
                                    opt_.loginTimeoutMs + opt_.connectSpreadMs) *
                                   ms);
    epoll_event events[256];
    while (true) {
        now_ = tools::MonotonicNs();
        // Connects, spread over the time asked for.
        while (started < conns_.size() &&
               (spread == 0 || now_ - startNs >= spread * started / conns_.size())) {
            StartConnect(*conns_[started]);
            ++started;
        }
        // A 1 ms timeout keeps connects, time-outs and the rate schedule checked about every
        // millisecond.
        int n = epoll_wait(epoll_, events, 256, 1);
        now_ = tools::MonotonicNs();
        for (int i = 0; i < n; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            // Events left in the batch for a connection closed earlier in it are skipped.
            if (c.fd < 0) continue;
            if (events[i].events & EPOLLOUT) OnWritable(c);
            if (c.fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
                // While connecting, a readable or hang-up event also means the connect has ended,
                // so OnWritable settles it before any read.
                if (c.state == State::kConnecting) {
                    OnWritable(c);
                    if (c.fd < 0) continue;
                }
                OnReadable(c);
            }
        }
        // Time-outs, while connections are still being set up.
        bool settling = started < conns_.size();
        // Time-outs apply only before the sending period. By the time it starts, no connection is
        // still connecting or waiting to log in.
        if (runStart == 0) {
            for (auto& cp : conns_) {
                Conn& c = *cp;
                if (c.fd < 0) continue;
                if (c.state == State::kConnecting) {
                    settling = true;
                    // A connect still pending after the connect time-out counts as failed.
                    if (now_ - c.stateSince >
                        static_cast<std::uint64_t>(opt_.connectTimeoutMs) * ms)
                        Fail(c);
                } else if (c.state == State::kWaitLogin) {
                    std::uint64_t limit =
                        static_cast<std::uint64_t>(opt_.greeting ? opt_.loginTimeoutMs
                                                                 : opt_.loginWaitMs) *
                        ms;
                    if (now_ - c.stateSince > limit) {
                        // Waiting for a greeting, a connection that got none within the log-in
                        // time-out is closed and counted as a log-in time-out.
                        if (opt_.greeting) {
                            ++stats.loginTimeouts;
                            Close(c, false);
                            continue;
                        }
                        // Without a greeting, the wait simply ends in kRunning. loggedIn is not
                        // counted on this path, and the window is flushed here because no read
                        // follows.
                        c.state = State::kRunning;
                        c.stateSince = now_;
                        if (opt_.rate <= 0) {
                            for (int k = 0; k < opt_.window && CanSend(c); ++k) SendPacket(c, now_);
                            Flush(c);
                        }
                    } else {
                        settling = true;
                    }
                }
            }
        } else if (workerRate > 0 && sending_) {
            // The rate schedule: one even stream of packets for the whole worker, dealt to its
            // connections in turn, so that the load is smooth however many connections share
            // it (each connection sends at the same rate, with its own phase).
            const auto due =
                static_cast<std::uint64_t>(static_cast<double>(now_ - runStart) / 1e9 * workerRate);
            while (rateSent < due) {
                ++rateSent;
                // Each owed packet goes to the next connection that can send. When none can, that
                // packet is skipped, but rateSent still counts it.
                for (std::size_t tries = 0; tries < conns_.size(); ++tries) {
                    Conn& c = *conns_[rateCursor];
                    rateCursor = (rateCursor + 1) % conns_.size();
                    if (c.fd < 0 || !CanSend(c)) continue;
                    SendPacket(c, now_);
                    Flush(c);
                    break;
                }
            }
        }
        // The sending period starts when every connection has logged in or given up.
        if (runStart == 0 && !settling) {
            runStart = now_;
            stats.connectPhase = static_cast<double>(now_ - startNs) / 1e9;
            sendEnd = now_ + static_cast<std::uint64_t>(opt_.duration * 1000) * ms;
            rateSent = 0;
            if (opt_.watchPid > 0 && index_ == 0) {
                watchStartCpu_ = ProcessCpuSeconds(opt_.watchPid);
                watchStartNs_ = now_;
            }
        }
        if (sendEnd != 0 && sending_ && now_ >= sendEnd) {
            sending_ = false;
            if (opt_.watchPid > 0 && index_ == 0 && watchStartCpu_ >= 0) {
                const double cpu = ProcessCpuSeconds(opt_.watchPid);
                const double wall = static_cast<double>(now_ - watchStartNs_) / 1e9;
                // The share of one core is CPU time over wall time: 1.5 s of CPU over 5 s gives
                // 30.
                if (cpu >= 0 && wall > 0) stats.watchedCpu = (cpu - watchStartCpu_) / wall * 100;
            }
            hardEnd = std::min(hardEnd, now_ + static_cast<std::uint64_t>(opt_.drainMs) * ms);
        }
        if (!sending_) {
            // After sending ends, the loop stops as soon as no open, unkicked connection has
            // packets in flight.
            bool inFlight = false;
            for (auto& cp : conns_) {
                if (cp->fd >= 0 && !cp->sendTimes.empty() && !cp->kicked) inFlight = true;
            }
            if (!inFlight) break;
        }
        if (now_ >= hardEnd) break;
    }
    for (auto& cp : conns_) {
        // Packets still in flight at the end are lost, except on kicked connections. The final
        // Close passes byGate false, so it adds nothing to closedByGate.
        if (!cp->kicked) stats.lost += cp->sendTimes.size();
        Close(*cp, false);
    }
    close(epoll_);
    (void)index_;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::optional<int> exit = tools::OptionTable(Usage)
                                  .Text("host", &o.host)
                                  .Int("port", &o.port)
                                  .Int("connections", &o.connections)
                                  .Int("sources", &o.sources)
                                  .Int("size", &o.size)
                                  .Int("window", &o.window)
                                  .Double("rate", &o.rate)
                                  .Double("duration", &o.duration)
                                  .Int("drain-ms", &o.drainMs)
                                  .Int("connect-timeout-ms", &o.connectTimeoutMs)
                                  .Int("login-timeout-ms", &o.loginTimeoutMs)
                                  .Flag("no-greeting", &o.greeting, false)
                                  .Int("login-wait-ms", &o.loginWaitMs)
                                  .Int("threads", &o.threads)
                                  .Int("cmd", &o.cmd)
                                  .Int("sub", &o.sub)
                                  .Unsigned("app-version", &o.appVersion)
                                  .Unsigned("version", &o.version)
                                  .Flag("no-version", &o.sendVersion, false)
                                  .Int("connect-spread-ms", &o.connectSpreadMs)
                                  .Flag("json-only", &o.jsonOnly, true)
                                  .Flag("raw", &o.raw, true)
                                  .Int("watch-pid", &o.watchPid)
                                  .Parse(argc, argv);
    if (exit) return *exit;
    sockaddr_in probe{};
    // Size must be 10 to 65000 and sources at most 65024, which keeps the third address byte
    // within 255. cmd 1 with sub 4 or 36 is refused, since echoes would look like kick or greeting
    // frames.
    if (o.connections < 1 || o.size < static_cast<int>(kHeader) || o.size > 65000 || o.window < 0 ||
        o.threads < 1 || o.duration < 0 || o.sources < 0 || o.sources > 254 * 256 || o.port <= 0 ||
        o.port > 65535 || !tools::Ipv4Address(o.host, o.port, probe) ||
        (o.cmd == 1 && (o.sub == 4 || o.sub == 36))) {
        Usage(stderr);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // Threads are capped at the connection count, so every worker has at least one connection.
    o.threads = std::min(o.threads, o.connections);

    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    std::uint64_t start = tools::MonotonicNs();
    for (int t = 0; t < o.threads; ++t) {
        std::vector<int> ids;
        // Connections are dealt in turn. With 3 threads and 7 connections, thread 0 gets 0, 3, 6,
        // thread 1 gets 1, 4 and thread 2 gets 2, 5.
        for (int i = t; i < o.connections; i += o.threads) ids.push_back(i);
        workers.push_back(std::make_unique<Worker>(o, t));
        // Every worker gets its own copy of its ids and the same start time, so the connect spread
        // and hardEnd are shared.
        threads.emplace_back([w = workers.back().get(), ids, start] { w->Run(ids, start); });
    }
    for (auto& t : threads) t.join();
    double elapsed = static_cast<double>(tools::MonotonicNs() - start) / 1e9;
    Stats s;
    for (auto& w : workers) s.merge(w->stats);

    // The rates are taken over the sending period (the duration), which is what the load was.
    double period = o.duration > 0 ? o.duration : elapsed;
    double pps_out = static_cast<double>(s.sent) / period;
    double pps_in = static_cast<double>(s.received) / period;
    double mbs_out = static_cast<double>(s.wireSent) / period / 1e6;
    double mbs_in = static_cast<double>(s.wireReceived) / period / 1e6;
    // Percentiles are kept in µs and printed in ms; each is the lower edge of its bucket.
    double p50 = s.rtt.percentile(0.50) / 1000.0, p90 = s.rtt.percentile(0.90) / 1000.0;
    double p99 = s.rtt.percentile(0.99) / 1000.0, pmax = static_cast<double>(s.rtt.max()) / 1000.0;

    if (!o.jsonOnly) {
        std::printf(
            "connections: %llu made, %llu failed, %llu logged in, %llu login time-outs, "
            "%llu closed by the gate\n",
            (unsigned long long)s.connected, (unsigned long long)s.failed,
            (unsigned long long)s.loggedIn, (unsigned long long)s.loginTimeouts,
            (unsigned long long)s.closedByGate);
        std::printf(
            "sent:     %llu packets, %llu payload bytes, %llu wire bytes (%.0f packets/s, "
            "%.2f MB/s)\n",
            (unsigned long long)s.sent, (unsigned long long)s.bytesSent,
            (unsigned long long)s.wireSent, pps_out, mbs_out);
        std::printf(
            "received: %llu packets, %llu payload bytes, %llu wire bytes (%.0f packets/s, "
            "%.2f MB/s)\n",
            (unsigned long long)s.received, (unsigned long long)s.bytesReceived,
            (unsigned long long)s.wireReceived, pps_in, mbs_in);
        std::printf("round trip ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f  (%llu samples)\n", p50,
                    p90, p99, pmax, (unsigned long long)s.rtt.count());
        std::printf(
            "errors: %llu (mismatch %llu, order %llu, unexpected %llu, lost %llu, send "
            "%llu)\n",
            (unsigned long long)s.errors(), (unsigned long long)s.mismatch,
            (unsigned long long)s.reorder, (unsigned long long)s.unexpected,
            (unsigned long long)s.lost, (unsigned long long)s.sendErrors);
        for (auto& [reason, count] : s.kicks) {
            std::printf("kicked: reason %d x %llu\n", reason, (unsigned long long)count);
        }
        for (const auto& e : s.samples) std::printf("  %s\n", e.c_str());
    }
    nlohmann::json j;
    j["connections"] = o.connections;
    j["connected"] = s.connected;
    j["failed"] = s.failed;
    j["logged_in"] = s.loggedIn;
    j["login_timeouts"] = s.loginTimeouts;
    j["closed_by_gate"] = s.closedByGate;
    j["size"] = o.size;
    // In rate mode the window is reported as 0, since it is not used.
    j["window"] = o.rate > 0 ? 0 : o.window;
    j["rate"] = o.rate;
    j["duration_s"] = o.duration;
    j["elapsed_s"] = elapsed;
    j["sent_packets"] = s.sent;
    j["recv_packets"] = s.received;
    j["sent_bytes"] = s.bytesSent;
    j["recv_bytes"] = s.bytesReceived;
    j["sent_wire_bytes"] = s.wireSent;
    j["recv_wire_bytes"] = s.wireReceived;
    j["sent_pps"] = pps_out;
    j["recv_pps"] = pps_in;
    j["sent_mbps"] = mbs_out;
    j["recv_mbps"] = mbs_in;
    j["rtt_ms"] = {{"p50", p50}, {"p90", p90}, {"p99", p99}, {"max", pmax}};
    j["errors"] = s.errors();
    j["mismatch"] = s.mismatch;
    j["reorder"] = s.reorder;
    j["unexpected"] = s.unexpected;
    j["lost"] = s.lost;
    j["send_errors"] = s.sendErrors;
    // Taken from worker 0 only, the one that measures it; -1 when it was not measured.
    j["watched_cpu"] = workers.front()->stats.watchedCpu;
    j["connect_phase_s"] = s.connectPhase;
    nlohmann::json kicks = nlohmann::json::object();
    for (auto& [reason, count] : s.kicks) kicks[std::to_string(reason)] = count;
    j["kicks"] = kicks;
    std::printf("%s\n", j.dump().c_str());
    // A kick alone keeps the run clean, since kicks are neither failures nor errors.
    bool clean = s.failed == 0 && s.errors() == 0;
    return clean ? 0 : 2;
}
