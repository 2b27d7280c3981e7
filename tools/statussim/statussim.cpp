// statussim: a status server stand-in. It accepts the gate's status link, prints every log-in
// and keep-alive, asks for base information every N seconds and prints the reply decoded, and
// on command (stdin or a UDP control port) asks for a log file ("GetErrorLog NAME", written
// inflated), for the log list ("ListLog"), sends any raw command or drops the link. One thread
// on epoll; one gate at a time (a new link replaces the old one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packet/pack_head.h"
#include "packet/package_dispatcher.h"
#include "packet/wire.h"
#include "status/status_records.h"
#include "tools/common/tool_io.h"
#include "tools/common/tool_options.h"

namespace {

struct Options {
    std::string bind = "127.0.0.1";
    int port = 21888;
    double baseInfoInterval = 0;
    int controlPort = 0;
    std::string outDir = ".";
    double exitAfterSec = 0;
    bool quiet = false;
};

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: statussim [options]\n"
        "A status server stand-in for the gate: log-in, keep-alive, base information, log files.\n"
        "  --port N                 listening port (21888)\n"
        "  --bind ADDR              listening address (127.0.0.1)\n"
        "  --base-info-interval S   ask for base information every S seconds (0: on command)\n"
        "  --control-port P         read control commands from UDP 127.0.0.1:P as well as stdin\n"
        "  --out-dir DIR            where GetErrorLog writes the files it fetched (.)\n"
        "  --exit-after-sec S       end after S seconds (0: run until SIGINT/SIGTERM or 'quit')\n"
        "  --quiet                  no figure and text lines of base-information replies\n"
        "  --help\n"
        "Control commands (one per line): baseinfo | geterrorlog NAME | listlog |\n"
        "  common NAME [PARAM] | raw CMD SUB [HEXBYTES] | drop | quit\n"
        "Output lines (stdout, key=value): listening, link up, link down, login, keepalive,\n"
        "  baseinfo, figure, text, errorlog, listlog, common-reply, packet.\n");
}

// Prints at most max bytes as two uppercase hex digits each and marks a cut with "..."; for
// example {0x0A, 0xFF} gives "0AFF", while 70 bytes with the default max of 64 give 128 digits
// followed by "...". An empty span gives "-", so a key=value field is never left blank.
std::string Hex(std::span<const std::uint8_t> bytes, std::size_t max = 64) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    if (bytes.size() > max) out += "...";
    return out.empty() ? "-" : out;
}

// Texts may hold blanks: printed with "_" so that key=value stays one word.
std::string OneWord(const std::string& text) {
    std::string out;
    // Each space, tab, newline or carriage return becomes "_", so "disk full" prints as
    // "disk_full"; every other byte passes through unchanged.
    for (char c : text) out += (c == ' ' || c == '\t' || c == '\n' || c == '\r') ? '_' : c;
    return out.empty() ? "-" : out;
}

// Inflates a zlib stream; nothing when it is not one.
std::optional<std::vector<std::uint8_t>> Inflate(std::span<const std::uint8_t> in) {
    // Zero-initialising the stream leaves the allocator fields null, which tells inflateInit to
    // use zlib's default allocator.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    // The first size guess is four times the input plus 1024 bytes, so 100 compressed bytes start
    // with 1424 bytes of room.
    std::vector<std::uint8_t> out(in.size() * 4 + 1024);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // Before each inflate call the buffer doubles if fewer than 64 KiB are free, one doubling
        // per pass; the 1424-byte start becomes 2848 bytes on the first pass.
        if (out.size() - z.total_out < 65536) out.resize(out.size() * 2);
        // The output pointer is recomputed from total_out on every pass because a resize may move
        // the vector's storage.
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        rc = inflate(&z, Z_NO_FLUSH);
        // Any result other than Z_OK ends the loop, and only Z_STREAM_END counts as success, so
        // truncated or non-zlib input yields nothing.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    // total_out is read before inflateEnd releases the stream.
    std::size_t n = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(n);
    return out;
}

// Owns the epoll set, the listening socket, the single gate link and the UDP control socket. The
// dispatcher cuts the link's byte stream into packets and hands each one to HandlePacket.
class StatusSim {
  public:
    explicit StatusSim(const Options& o) : opt_(o) {
        // The dispatcher gets this object as its context, and OnPacket casts it back to reach the
        // member handler.
        dispatcher_.SetPackCallback(&StatusSim::OnPacket, this);
    }
    int Run();

  private:
    static void OnPacket(void* self, const std::uint8_t* p, std::size_t n) {
        static_cast<StatusSim*>(self)->HandlePacket(std::span<const std::uint8_t>(p, n));
    }
    bool Listen();
    void AcceptLink();
    void ReadLink();
    void FlushOut();
    void DropLink(const char* reason);
    void HandlePacket(std::span<const std::uint8_t> payload);
    void PrintBaseInfo(std::span<const std::uint8_t> body, std::uint16_t pool);
    void PrintCommonReply(std::span<const std::uint8_t> body, std::uint16_t pool);
    void Send(std::span<const std::uint8_t> body);
    void Command(const std::string& line);
    void ReadControl(int fd, bool datagram);

    Options opt_;
    int epoll_ = -1;
    int listen_ = -1;
    // -1 whenever no gate is connected; reads, sends and timers test it before touching the link.
    int link_ = -1;
    int udp_ = -1;
    bool quit_ = false;
    // Pool index stamped on each outgoing head; it runs from 1 to 65535 and never uses 0.
    std::uint16_t nextPool_ = 1;
    KsPackageDispatcher dispatcher_;
    // Fixed 256 KiB buffer that ReadLink fills before bytes go to the dispatcher.
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(256 * 1024);
    tools::FrameBuffer out_;
    // Carries unfinished control text between reads; the same string serves both the UDP socket
    // and stdin.
    std::string stdinLine_;
    // Counts accepted links since start, so a replaced gate shows up as a new number.
    std::uint64_t links_ = 0;
};

// Only this flag is touched in the signal handler; the main loop polls it after each epoll_wait.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

bool StatusSim::Listen() {
    listen_ = tools::ListenTcp("statussim", opt_.bind, opt_.port, 4);
    // A failed listen makes Run return 1 before any other socket is opened.
    if (listen_ < 0) return false;
    tools::WatchFd(epoll_, EPOLL_CTL_ADD, listen_, EPOLLIN);
    std::printf("listening addr=%s port=%d\n", opt_.bind.c_str(), opt_.port);
    return true;
}

void StatusSim::AcceptLink() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The old gate is dropped only after accept succeeds, so a failed accept keeps the current
    // link.
    if (link_ >= 0) DropLink("replaced");
    tools::SetNoDelay(fd);
    link_ = fd;
    // Resetting the dispatcher stops half a packet left from the old link being joined to the new
    // stream.
    dispatcher_.ResetDispatch();
    tools::WatchFd(epoll_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP);
    ++links_;
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    std::printf("link up peer=%s:%d link=%llu\n", addr, ntohs(peer.sin_port),
                static_cast<unsigned long long>(links_));
}

void StatusSim::DropLink(const char* reason) {
    // Does nothing without a link, so drop, exit and error paths may call it twice.
    if (link_ < 0) return;
    tools::CloseWatched(epoll_, link_);
    // Pending frames belong to the lost link and are discarded, not sent to the next gate.
    out_.Clear();
    dispatcher_.ResetDispatch();
    std::printf("link down reason=%s\n", reason);
}

void StatusSim::FlushOut() {
    if (link_ < 0) return;
    // A send error drops the link and skips the epoll update below.
    if (!out_.SendTo(link_)) {
        DropLink("error");
        return;
    }
    // EPOLLOUT stays armed only while bytes remain queued, so a writable but idle socket does not
    // wake the loop again and again.
    tools::WatchFd(epoll_, EPOLL_CTL_MOD, link_,
                   EPOLLIN | EPOLLRDHUP | (out_.Pending() ? static_cast<unsigned>(EPOLLOUT) : 0u));
}

void StatusSim::ReadLink() {
    tools::ReadEnd end =
        tools::ReadChunks(link_, in_, 64, [&](const std::uint8_t* p, std::size_t n) {
            try {
                dispatcher_.DispatchData(p, n);
            } catch (const std::exception& e) {
                std::printf("error stream %s\n", e.what());
                return false;
            }
            return link_ >= 0;
        });
    // Only a closed or failed read drops the link; any other end keeps it for the next epoll
    // event.
    if (end == tools::ReadEnd::kClosed || end == tools::ReadEnd::kFailed) {
        DropLink(end == tools::ReadEnd::kClosed ? "closed" : "error");
    }
}

void StatusSim::Send(std::span<const std::uint8_t> body) {
    if (link_ < 0) {
        std::printf("error no link\n");
        return;
    }
    // The frame is reserved at full length first, then the head and the body are written into it
    // in place.
    std::uint8_t* p =
        out_.AppendFrame(static_cast<std::uint32_t>(tagPackHead::kSize + body.size()));
    tagPackHead head;
    head.PoolIndex = nextPool_++;
    // After 65535 the counter wraps to 0 and is set back to 1.
    if (nextPool_ == 0) nextPool_ = 1;
    // Only the pool index and the two server types are set; the other head fields keep their
    // default values.
    head.DestServerType = stVevIdor;
    head.SrcServerType = stStatusLink;
    head.Write(std::span<std::uint8_t, tagPackHead::kSize>(p, tagPackHead::kSize));
    if (!body.empty()) std::memcpy(p + tagPackHead::kSize, body.data(), body.size());
    FlushOut();
}

void StatusSim::HandlePacket(std::span<const std::uint8_t> payload) {
    // Anything shorter than a pack head cannot be decoded and is reported by length only.
    if (payload.size() < tagPackHead::kSize) {
        std::printf("bad packet length=%zu\n", payload.size());
        return;
    }
    tagPackHead head;
    head.ReadData(payload, 0);
    auto body = payload.subspan(tagPackHead::kSize);
    status::tagSSCmdHead cmd;
    cmd.ReadData(body);
    // A login body needs at least 7 bytes: 2 for command and sub-command, 2 for code, 2 reserved
    // and 1 for the name length.
    if (cmd.Cmd == status::kCmdLogin && cmd.SubCmd == status::kSubLogin && body.size() >= 7) {
        wire::Reader r(body);
        // These two reads skip the command and sub-command bytes that were already decoded into
        // cmd.
        r.u8();
        r.u8();
        std::uint16_t code = r.u16();
        std::uint16_t reserved = r.u16();
        std::uint8_t n = r.u8();
        auto name = r.take(n);
        // ok=1 only when the name fit and no bytes trail it; the name "gate" gives a body length
        // of 11.
        std::printf("login name=%s code=%u reserved=%u length=%zu head=%s ok=%d\n",
                    OneWord(std::string(name.begin(), name.end())).c_str(), code, reserved,
                    body.size(), Hex(payload.first(tagPackHead::kSize)).c_str(),
                    !r.overrun() && r.remaining() == 0 ? 1 : 0);
    } else if (cmd.Cmd == status::kCmdKeepAlive && cmd.SubCmd == status::kSubKeepAlive) {
        // The keep-alive code is the body's third byte, the one after command and sub-command, or
        // 0 when the body has two bytes or fewer.
        std::printf("keepalive code=%u length=%zu\n", body.size() > 2 ? body[2] : 0, body.size());
    } else if (cmd.Cmd == status::kCmdBaseInfoReply && cmd.SubCmd == status::kSubBaseInfoReply) {
        PrintBaseInfo(body, head.PoolIndex);
    } else if (cmd.Cmd == status::kCmdCommonReply && cmd.SubCmd == status::kSubCommonReply) {
        PrintCommonReply(body, head.PoolIndex);
    } else {
        // Unrecognised command pairs print every head field and at most 64 body bytes in hex.
        std::printf(
            "packet cmd=%u sub=%u length=%zu pool=%u session=%u type=%u dest=%u src=%u "
            "body=%s\n",
            cmd.Cmd, cmd.SubCmd, body.size(), head.PoolIndex, head.SessionID, head.PackType,
            head.DestServerType, head.SrcServerType, Hex(body).c_str());
    }
}

void StatusSim::PrintBaseInfo(std::span<const std::uint8_t> body, std::uint16_t pool) {
    status::tagSVCBaseInfoReply reply;
    bool ok = reply.ReadData(body);
    // The summary prints even when parsing fails, and expected is the length the parsed records
    // would need, for comparing with the received length.
    std::printf("baseinfo ok=%d figures=%zu texts=%zu length=%zu expected=%zu pool=%u\n",
                ok ? 1 : 0, reply.Figures.size(), reply.Texts.size(), body.size(), reply.Length(),
                pool);
    // Quiet mode keeps the summary line but skips the per-record lines.
    if (opt_.quiet) return;
    for (const status::tagSrvBaseInfoDw& f : reply.Figures) {
        status::InfoKeyParts k = status::SplitInfoKey(f.Key);
        std::printf("figure item=%u index=%u line=%u type=%u value=%lld\n", k.item, k.index,
                    k.lineId, k.serverType, static_cast<long long>(f.Value));
    }
    for (const status::tagSrvBaseInfoStr& t : reply.Texts) {
        status::InfoKeyParts k = status::SplitInfoKey(t.Key);
        std::printf("text item=%u index=%u line=%u type=%u value=%s\n", k.item, k.index, k.lineId,
                    k.serverType, OneWord(t.Text).c_str());
    }
}

void StatusSim::PrintCommonReply(std::span<const std::uint8_t> body, std::uint16_t pool) {
    status::CommonReplyView reply;
    bool ok = reply.ReadData(body);
    // The parameter is handled as text: the requested file name for GetErrorLog.
    std::string param(reply.Param.begin(), reply.Param.end());
    std::printf("common-reply ok=%d name=%s data=%zu param=%s length=%zu pool=%u\n", ok ? 1 : 0,
                OneWord(reply.Name).c_str(), reply.Data.size(), OneWord(param).c_str(), body.size(),
                pool);
    if (reply.Name == "GetErrorLog") {
        // An empty reply is reported with size 0 and writes no file.
        if (reply.Data.empty()) {
            std::printf("errorlog name=%s compressed=0 size=0\n", OneWord(param).c_str());
            return;
        }
        std::optional<std::vector<std::uint8_t>> plain = Inflate(reply.Data);
        // Data that does not inflate is reported with its compressed size and is not written.
        if (!plain) {
            std::printf("errorlog name=%s compressed=%zu error=not-zlib\n", OneWord(param).c_str(),
                        reply.Data.size());
            return;
        }
        // The fetched file lands in the output folder under its base name.
        std::string base = param.substr(
            param.find_last_of("/\\") == std::string::npos ? 0 : param.find_last_of("/\\") + 1);
        // The base name is taken after the last "/" or "\"; for example "logs/err.txt" becomes
        // "err.txt", while "dir/" or ".." fall back to errorlog.bin so that the file stays inside
        // the output folder.
        if (base.empty() || base == "." || base == "..") base = "errorlog.bin";
        std::string path = opt_.outDir + "/" + base;
        // The stream is a temporary and closes at the end of the statement, before the line below
        // prints.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(plain->data()),
                   static_cast<std::streamsize>(plain->size()));
        std::printf("errorlog name=%s compressed=%zu size=%zu file=%s\n", OneWord(param).c_str(),
                    reply.Data.size(), plain->size(), path.c_str());
    } else if (reply.Name == "ListLog") {
        // The data is read as lines of tab-separated name, size and mtime; for example
        // "a.log\t120\t99" gives file=a.log size=120 mtime=99, and missing fields print empty.
        std::string text(reply.Data.begin(), reply.Data.end());
        std::istringstream lines(text);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string name, size, mtime;
            std::getline(fields, name, '\t');
            std::getline(fields, size, '\t');
            std::getline(fields, mtime, '\t');
            std::printf("listlog file=%s size=%s mtime=%s\n", OneWord(name).c_str(), size.c_str(),
                        mtime.c_str());
            // Every line is counted, an empty one included, which prints as file=-.
            ++count;
        }
        std::printf("listlog count=%d\n", count);
    }
}

// The first word picks the action; GetErrorLog and ListLog are also accepted in lowercase. Each
// known command prints "sent", including drop, quit and a send that found no link.
void StatusSim::Command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return;
    if (cmd == "baseinfo") {
        // A base-information request is only the command and sub-command bytes, with no further
        // body.
        std::uint8_t body[2] = {status::kCmdBaseInfo, status::kSubBaseInfo};
        Send(body);
    } else if (cmd == "geterrorlog" || cmd == "GetErrorLog") {
        std::string name;
        // The rest of the line after leading blanks is the file name, so names with spaces
        // survive.
        std::getline(in >> std::ws, name);
        Send(status::tagCSVCommonCmd::Build(
            "GetErrorLog", std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
    } else if (cmd == "listlog" || cmd == "ListLog") {
        Send(status::tagCSVCommonCmd::Build("ListLog", {}));
    } else if (cmd == "common") {
        std::string name, param;
        in >> name;
        std::getline(in >> std::ws, param);
        Send(status::tagCSVCommonCmd::Build(
            name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(param.data()),
                                                param.size())));
    } else if (cmd == "raw") {
        // Command and sub-command are cut to one byte each, so "raw 300 1" sends 44 and 1.
        unsigned c = 0, s = 0;
        std::string hex;
        in >> c >> s >> hex;
        std::vector<std::uint8_t> body = {static_cast<std::uint8_t>(c),
                                          static_cast<std::uint8_t>(s)};
        // Hex digits are read in pairs and an odd last digit is ignored, so "ABC" adds only 0xAB.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            body.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        Send(body);
    } else if (cmd == "drop") {
        DropLink("dropped");
    } else if (cmd == "quit") {
        quit_ = true;
    } else {
        std::printf("error unknown command %s\n", cmd.c_str());
        return;
    }
    std::printf("sent %s\n", line.c_str());
}

void StatusSim::ReadControl(int fd, bool datagram) {
    if (!tools::ReadControlLines(fd, datagram, stdinLine_,
                                 [this](const std::string& line) { Command(line); })) {
        // When ReadControlLines reports false, the descriptor is removed from epoll and that
        // control source goes quiet.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

int StatusSim::Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (!Listen()) return 1;
    if (opt_.controlPort > 0) {
        // The control port binds to loopback only, whatever address the gate listener uses.
        udp_ = tools::NewUdpSocket();
        sockaddr_in a = tools::Ipv4Address(INADDR_LOOPBACK, opt_.controlPort);
        if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "statussim: cannot bind control port %d: %s\n", opt_.controlPort,
                         std::strerror(errno));
            return 1;
        }
        tools::WatchFd(epoll_, EPOLL_CTL_ADD, udp_, EPOLLIN);
    }
    tools::WatchFd(epoll_, EPOLL_CTL_ADD, 0, EPOLLIN);  // fails for /dev/null: no stdin control
    double start = tools::MonotonicSec();
    double lastBaseInfo = start;
    epoll_event events[16];
    while (!quit_ && !g_stop) {
        // The 100 ms timeout makes the loop check the stop flag and both timers about ten times a
        // second even when no event arrives.
        int n = epoll_wait(epoll_, events, 16, 100);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listen_) {
                AcceptLink();
            } else if (fd == link_) {
                // Queued output is flushed first; the read then runs only if the flush did not
                // drop the link.
                if (events[i].events & EPOLLOUT) FlushOut();
                if (link_ >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)))
                    ReadLink();
            } else if (fd == udp_) {
                ReadControl(udp_, true);
            } else if (fd == 0) {
                ReadControl(0, false);
            }
        }
        double now = tools::MonotonicSec();
        // Base information is requested only while a gate is linked, and lastBaseInfo stands still
        // with no link, so a new link gets a request on the first pass once the interval has
        // passed.
        if (opt_.baseInfoInterval > 0 && link_ >= 0 &&
            now - lastBaseInfo >= opt_.baseInfoInterval) {
            lastBaseInfo = now;
            Command("baseinfo");
        }
        if (opt_.exitAfterSec > 0 && now - start >= opt_.exitAfterSec) break;
    }
    // Leaving the loop closes any open link and prints its link down line.
    DropLink("exit");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends each output line through a pipe at once, so a watching process sees
    // events as they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    std::optional<int> exit = tools::OptionTable(Usage)
                                  .Int("port", &o.port)
                                  .Text("bind", &o.bind)
                                  .Double("base-info-interval", &o.baseInfoInterval)
                                  .Int("control-port", &o.controlPort)
                                  .Text("out-dir", &o.outDir)
                                  .Double("exit-after-sec", &o.exitAfterSec)
                                  .Flag("quiet", &o.quiet, true)
                                  .Parse(argc, argv);
    // Parse returns an exit code when the program should end without running.
    if (exit) return *exit;
    // Ports outside 1..65535 print usage to stderr and end with 1.
    if (o.port <= 0 || o.port > 65535) {
        Usage(stderr);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a gate that went away returns an error to FlushOut instead
    // of killing the process.
    signal(SIGPIPE, SIG_IGN);
    StatusSim sim(o);
    return sim.Run();
}
