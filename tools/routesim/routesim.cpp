// routesim: a route server stand-in. It accepts any number of gate links at once, logs every
// connecting client in (log-in reply with a fresh session id), echoes every client data packet
// back to its client, forgets clients on their disconnect notice and prints the gate's records,
// one line each, ending in "gate=N" (the link's number). Each link has its own sessions.
// Options delay log-ins, kick clients and drop links; a control input (stdin, UDP) drives the
// same actions by hand. One thread on epoll; replies are gathered and written in batches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packet/pack_head.h"
#include "packet/package_dispatcher.h"
#include "packet/wire.h"
#include "route/route_records.h"
#include "tools/common/tool_io.h"
#include "tools/common/tool_options.h"

namespace {

// The greeting sent to a client right after its log-in reply: {1, 36, u32 session id, i32
// player index, u32 pool index}. gateclient waits for it before sending data.
constexpr std::uint8_t kGreetCmd = 1;
constexpr std::uint8_t kGreetSub = 36;

// Defaults match the usage text. A zero value turns off each kick, drop, stats and exit timer,
// lineId -1 sends no line-id record, and controlPort 0 opens no UDP socket.
struct Options {
    std::string bind = "127.0.0.1";
    int port = 19000;
    int loginDelayMs = 0;
    int playerBase = 0;
    bool greeting = true;
    bool echo = true;
    // Compared for equality with each session's own packet count, so a session is kicked at most
    // once, right after its N-th data packet.
    std::uint64_t kickAfter = 0;
    int kickReason = 120;
    int kickType = route::kPackDisconnect;
    double dropAfterSec = 0;
    std::uint64_t dropAfterPackets = 0;
    // One budget shared by --drop-after-packets and --drop-after-sec through linksDropped_; the
    // "drop" command does not count against it.
    int dropTimes = 1;
    int controlPort = 0;
    bool quiet = false;
    double statsInterval = 0;
    long lineId = -1;
    double exitAfterSec = 0;
};

void Usage(FILE* out) {
    std::fprintf(
        out,
        "usage: routesim [options]\n"
        "A route server stand-in for gates: log-in replies, echo, kicks, link drops.\n"
        "Any number of gates may link at once; each link (gate=N) has its own sessions.\n"
        "  --port N               listening port (19000)\n"
        "  --bind ADDR            listening address (127.0.0.1)\n"
        "  --login-delay-ms N     answer connect notices N ms late (0)\n"
        "  --player-base N        first player index handed out (0)\n"
        "  --no-greeting          no {1,36,...} greeting packet after a log-in reply\n"
        "  --no-echo              take client data without echoing it\n"
        "  --kick-after N         kick every client after echoing its N-th data packet (0: never)\n"
        "  --kick-reason R        reason byte of kicks: the client gets {1,4,R} (120)\n"
        "  --kick-type T          PackType of kicks: 3 or 11 (3)\n"
        "  --drop-after-sec S     close a link S seconds after it came up (0: never)\n"
        "  --drop-after-packets N close a link after N client data packets on it (0: never)\n"
        "  --drop-times K         drop at most K links (1; 0 = every link)\n"
        "  --line-id N            send gate record 1 (line id N) when a link comes up\n"
        "  --control-port P       read control commands from UDP 127.0.0.1:P as well as stdin\n"
        "  --stats-interval S     print a stats line every S seconds (0: at exit only)\n"
        "  --exit-after-sec S     end after S seconds (0: run until SIGINT/SIGTERM or 'quit')\n"
        "  --quiet                no per-client lines (connect, login, disconnect, kick)\n"
        "  --help\n"
        "Control commands (one per line): kick POOL [REASON] | kickall [REASON] | drop |\n"
        "  stale POOL | type7 POOL | lineid N | record0 N | sessions | stats | gate N | quit\n"
        "  They act on the gate chosen by 'gate N', else on the link that came up last;\n"
        "  'sessions' and 'stats' cover every gate.\n"
        "Output lines (stdout, key=value): listening, link up, link down, record 0|37|39|63,\n"
        "  connect, login, disconnect, kick, stats; per-gate lines end in gate=N.\n");
}

// Record texts may hold line breaks (the address list); they print as commas.
std::string OneLine(std::string text) {
    // CR is dropped, newline and space become commas, and trailing commas are trimmed: "a
    // b\r\nc\n" becomes "a,b,c". An empty result prints as "-" so the key=value line still has a
    // value.
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        out += (c == '\n' || c == ' ') ? ',' : c;
    }
    while (!out.empty() && out.back() == ',') out.pop_back();
    return out.empty() ? "-" : out;
}

// One client slot of a link. Slot index plus playerBase is the player index handed to the gate.
// used marks an occupied slot. loggedIn turns true only once the log-in reply is queued, so it
// stays false while a delayed log-in waits. packets counts this client's data packets.
struct Session {
    bool used = false;
    bool loggedIn = false;
    std::uint32_t sessionId = 0;
    std::uint32_t poolIndex = 0;
    std::uint64_t packets = 0;
};

// A delayed log-in keyed by link id, slot and session id. It is sent only if that same session
// still holds the slot when it falls due.
struct PendingLogin {
    double due;
    int gate;
    int slot;
    std::uint32_t sessionId;
};

class RouteSim;

// One gate's link: its socket, its stream and its own sessions.
struct Link {
    // Back pointer used by OnPacket to reach the simulator from the dispatcher's context.
    RouteSim* sim = nullptr;
    int id = 0;  // 1 for the first link accepted, 2 for the next, ...
    int fd = -1;
    // Reassembles packets from the byte stream and calls OnPacket with this Link as context.
    KsPackageDispatcher dispatcher;
    // Frames queued by Append, sent by FlushOut; cleared when the link drops.
    tools::FrameBuffer out;
    std::vector<Session> sessions;
    // Slots freed by disconnect or kick. They are reused last-in-first-out before sessions grows.
    std::vector<int> freeSlots;
    // Set above 16 MiB of queued output and cleared below 4 MiB (see UpdateInterest).
    bool readPaused = false;
    // Monotonic time of accept, measured against --drop-after-sec.
    double upAt = 0;
    // Client data packets received on this link, including unknown ones; compared with
    // --drop-after-packets and printed on link down.
    std::uint64_t packets = 0;
};

// Runs on one thread. Every handler queues replies into the link's FrameBuffer, and writes happen
// at the end of a read, command or loop turn.
class RouteSim {
  public:
    explicit RouteSim(const Options& o) : opt_(o) {}

    int Run();

  private:
    // A static trampoline, because the dispatcher takes a plain function pointer plus a context.
    // The context is the Link registered in AcceptLink, and it stays at a fixed address because
    // links_ holds it through unique_ptr.
    static void OnPacket(void* context, const std::uint8_t* p, std::size_t n) {
        Link* link = static_cast<Link*>(context);
        link->sim->HandlePacket(*link, std::span<const std::uint8_t>(p, n));
    }

    bool Listen();
    void AcceptLink();
    void ReadLink(Link& link);
    bool FlushOut(Link& link);
    void FlushAll();
    void DropLink(Link& link, const char* reason);
    void UpdateInterest(Link& link);
    void HandlePacket(Link& link, std::span<const std::uint8_t> payload);
    void HandleRecord(Link& link, std::span<const std::uint8_t> body, const tagPackHead& head);
    void HandleConnect(Link& link, std::span<const std::uint8_t> body);
    void SendLogin(Link& link, int slot);
    void Kick(Link& link, int slot, int reason);
    void Append(Link& link, std::uint32_t sessionId, std::uint16_t poolIndex, std::uint8_t packType,
                std::span<const std::uint8_t> body);
    void Command(const std::string& line);
    void ReadControl(int fd, bool datagram);
    void PrintStats();
    int ClientTimeoutMs(double now) const;
    Link* Chosen();
    Link* LinkById(int id);
    Link* LinkByFd(int fd);
    void RemoveClosed();

    Options opt_;
    int epoll_ = -1;
    int listen_ = -1;
    int udp_ = -1;
    bool stdinOpen_ = true;
    bool quit_ = false;
    int linksDropped_ = 0;
    int chosen_ = 0;  // the gate chosen by "gate N"; 0: the last link up
    // Ids come from the ever-growing linkCount_, so map order is the order links came up in.
    std::map<int, std::unique_ptr<Link>> links_;  // by id; closed links are removed
    // One read buffer shared by all links; dispatch finishes with a chunk before the next read
    // reuses it.
    std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(256 * 1024);
    // Every entry is now plus the same delay, on a monotonic clock, so the deque stays sorted by
    // due and only its front needs checking.
    std::deque<PendingLogin> pending_;
    // Session ids are global across all links and start at 0x10000; on wrap to 0 they restart at
    // 0x10000.
    std::uint32_t nextSessionId_ = 0x10000;
    std::string stdinLine_;
    // Figures.
    std::uint64_t linkCount_ = 0, dataIn_ = 0, dataOut_ = 0, bytesIn_ = 0, bytesOut_ = 0;
    std::uint64_t connects_ = 0, logins_ = 0, disconnects_ = 0, kicks_ = 0, unknown_ = 0;
    std::uint64_t records_ = 0;
};

// Set by the SIGINT/SIGTERM handler and checked once per loop turn; the wait timeout is at most
// about one second.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

bool RouteSim::Listen() {
    // Listen backlog of 16 pending connections.
    listen_ = tools::ListenTcp("routesim", opt_.bind, opt_.port, 16);
    if (listen_ < 0) return false;
    tools::WatchFd(epoll_, EPOLL_CTL_ADD, listen_, EPOLLIN);
    std::printf("listening addr=%s port=%d\n", opt_.bind.c_str(), opt_.port);
    return true;
}

// A link that is closed but not yet removed counts as absent. That way delayed log-ins and the
// chosen gate skip it.
Link* RouteSim::LinkById(int id) {
    auto it = links_.find(id);
    return it == links_.end() || it->second->fd < 0 ? nullptr : it->second.get();
}

// A linear scan; closed links have fd -1 and never match a real descriptor.
Link* RouteSim::LinkByFd(int fd) {
    for (auto& [id, link] : links_) {
        if (link->fd == fd) return link.get();
    }
    return nullptr;
}

// An explicitly chosen gate that has closed gives nullptr rather than falling back. Otherwise it
// scans from the highest id down for the first open link, which is the one that came up last.
Link* RouteSim::Chosen() {
    if (chosen_ != 0) return LinkById(chosen_);
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        if (it->second->fd >= 0) return it->second.get();
    }
    return nullptr;
}

// Erasing while iterating uses the iterator returned by erase. This runs only at the end of a loop
// turn, so Link references held by handlers stay valid while events are processed.
void RouteSim::RemoveClosed() {
    for (auto it = links_.begin(); it != links_.end();) {
        it = it->second->fd < 0 ? links_.erase(it) : std::next(it);
    }
}

// Accepts one connection per readiness event; a failed accept4 (e.g. nothing pending) is ignored.
void RouteSim::AcceptLink() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    tools::SetNoDelay(fd);
    auto owned = std::make_unique<Link>();
    Link& link = *owned;
    link.sim = this;
    // Ids run 1, 2, 3, ... and are never reused, because linkCount_ only grows.
    link.id = static_cast<int>(++linkCount_);
    link.fd = fd;
    link.dispatcher.SetPackCallback(&RouteSim::OnPacket, &link);
    link.upAt = tools::MonotonicSec();
    links_[link.id] = std::move(owned);
    tools::WatchFd(epoll_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    std::printf("link up peer=%s:%d link=%d gate=%d\n", addr, ntohs(peer.sin_port), link.id,
                link.id);
    // The line-id record is sent at once, with session 0 and kNoPoolIndex since it is about no
    // client.
    if (opt_.lineId >= 0) {
        auto rec = route::BuildRouteGateRecord(route::kRecordLineId,
                                               static_cast<std::uint32_t>(opt_.lineId));
        Append(link, 0, kNoPoolIndex, route::kPackGateRecord, rec);
        FlushOut(link);
    }
}

// Repeated calls are harmless because of the fd check. The Link stays in links_ with fd -1 until
// RemoveClosed, so callers' references stay valid. Pending log-ins for it are not removed but get
// skipped, because LinkById no longer finds it.
void RouteSim::DropLink(Link& link, const char* reason) {
    if (link.fd < 0) return;
    tools::CloseWatched(epoll_, link.fd);
    link.fd = -1;
    // Queued output and any partial incoming frame are thrown away, so a later flush or read has
    // nothing left over.
    link.out.Clear();
    link.dispatcher.ResetDispatch();
    // The gate resets every session when it links again.
    link.sessions.clear();
    link.freeSlots.clear();
    std::printf("link down reason=%s packets=%llu gate=%d\n", reason,
                static_cast<unsigned long long>(link.packets), link.id);
}

// Hysteresis: reading pauses above 16 MiB of queued output and resumes below 4 MiB. In between,
// the previous state holds, so a link paused at 17 MiB stays paused at 10 MiB. EPOLLOUT is watched
// only while something is queued.
void RouteSim::UpdateInterest(Link& link) {
    if (link.fd < 0) return;
    bool backlog = link.out.PendingBytes() > 16u * 1024 * 1024;
    bool small = link.out.PendingBytes() < 4u * 1024 * 1024;
    if (backlog) link.readPaused = true;
    if (small) link.readPaused = false;
    bool needOut = link.out.Pending();
    tools::WatchFd(epoll_, EPOLL_CTL_MOD, link.fd,
                   EPOLLRDHUP | (link.readPaused ? 0u : static_cast<unsigned>(EPOLLIN)) |
                       (needOut ? static_cast<unsigned>(EPOLLOUT) : 0u));
}

// Returns false only when sending failed and the link was dropped; a link already closed counts as
// success. Whatever is not sent stays queued, and UpdateInterest then watches EPOLLOUT for it.
bool RouteSim::FlushOut(Link& link) {
    if (link.fd < 0) return true;
    if (!link.out.SendTo(link.fd)) {
        DropLink(link, "error");
        return false;
    }
    UpdateInterest(link);
    return true;
}

void RouteSim::FlushAll() {
    // Closed links are no-ops in FlushOut, so every entry can be passed.
    for (auto& [id, link] : links_) FlushOut(*link);
}

// Every packet in the chunks read is dispatched before one flush at the end, so replies go out in
// a batch.
void RouteSim::ReadLink(Link& link) {
    if (link.fd < 0) return;
    tools::ReadEnd end =
        tools::ReadChunks(link.fd, in_, 32, [&](const std::uint8_t* p, std::size_t n) {
            bytesIn_ += n;
            link.dispatcher.DispatchData(p, n);
            // A packet may have dropped the link.
            return link.fd >= 0;
        });
    if (end == tools::ReadEnd::kClosed || end == tools::ReadEnd::kFailed) {
        DropLink(link, end == tools::ReadEnd::kClosed ? "closed" : "error");
        return;
    }
    FlushOut(link);
}

// Queues one frame: a tagPackHead and then the body, where the frame length covers both. Every
// packet is stamped as going from stGameServer to stVevIdor. On a closed link nothing is queued.
// bytesOut_ also counts the FrameBuffer header.
void RouteSim::Append(Link& link, std::uint32_t sessionId, std::uint16_t poolIndex,
                      std::uint8_t packType, std::span<const std::uint8_t> body) {
    if (link.fd < 0) return;
    std::uint32_t length = static_cast<std::uint32_t>(tagPackHead::kSize + body.size());
    std::uint8_t* p = link.out.AppendFrame(length);
    tagPackHead head;
    head.SessionID = sessionId;
    head.PoolIndex = poolIndex;
    head.PackType = packType;
    head.DestServerType = stVevIdor;
    head.SrcServerType = stGameServer;
    head.Write(std::span<std::uint8_t, tagPackHead::kSize>(p, tagPackHead::kSize));
    if (!body.empty()) std::memcpy(p + tagPackHead::kSize, body.data(), body.size());
    bytesOut_ += tools::FrameBuffer::kHeaderSize + length;
}

// Looks up by the gate's pool index, not the player index; the first occupied match wins.
int SlotOfPool(const Link& link, std::uint32_t pool) {
    for (std::size_t i = 0; i < link.sessions.size(); ++i) {
        if (link.sessions[i].used && link.sessions[i].poolIndex == pool) return static_cast<int>(i);
    }
    return -1;
}

// Client data, disconnect and connect packets are told apart by PackType. For data and disconnect,
// the slot is PoolIndex minus playerBase, and the slot must still hold the same session id. With
// playerBase 1000, PoolIndex 1003 maps to slot 3, and a packet for an earlier session in a reused
// slot counts as unknown.
void RouteSim::HandlePacket(Link& link, std::span<const std::uint8_t> payload) {
    if (payload.size() < tagPackHead::kSize) {
        std::printf("bad packet length=%zu gate=%d\n", payload.size(), link.id);
        return;
    }
    // A link dropped by an earlier packet of the same chunk takes nothing more.
    if (link.fd < 0) return;
    tagPackHead head;
    head.ReadData(payload, 0);
    auto body = payload.subspan(tagPackHead::kSize);
    std::vector<Session>& sessions = link.sessions;
    switch (head.PackType) {
        case route::kPackClientData: {
            ++dataIn_;
            ++link.packets;
            int slot = static_cast<int>(head.PoolIndex) - opt_.playerBase;
            if (slot < 0 || slot >= static_cast<int>(sessions.size()) || !sessions[slot].used ||
                sessions[slot].sessionId != head.SessionID) {
                ++unknown_;
                if (!opt_.quiet) {
                    std::printf("unknown session=0x%x player=%d gate=%d\n", head.SessionID,
                                static_cast<int>(head.PoolIndex), link.id);
                }
                break;
            }
            Session& s = sessions[slot];
            ++s.packets;
            if (opt_.echo) {
                Append(link, s.sessionId, static_cast<std::uint16_t>(s.poolIndex),
                       route::kPackClientData, body);
                ++dataOut_;
            }
            // After a kick the slot is cleared, so any further data from that client lands in
            // unknown_.
            if (opt_.kickAfter != 0 && s.packets == opt_.kickAfter)
                Kick(link, slot, opt_.kickReason);
            // Flushing first puts the echo or kick just queued on the wire, because DropLink
            // discards queued output.
            if (opt_.dropAfterPackets != 0 && link.packets >= opt_.dropAfterPackets &&
                (opt_.dropTimes == 0 || linksDropped_ < opt_.dropTimes)) {
                FlushOut(link);
                ++linksDropped_;
                DropLink(link, "dropped");
            }
            break;
        }
        case route::kPackGateRecord:
            HandleRecord(link, body, head);
            break;
        // Counted even when unknown. Only a matching session id frees the slot, so a late notice
        // for a kicked client cannot free a slot someone else now holds.
        case route::kPackDisconnect: {
            ++disconnects_;
            int slot = static_cast<int>(head.PoolIndex) - opt_.playerBase;
            bool known = slot >= 0 && slot < static_cast<int>(sessions.size()) &&
                         sessions[slot].used && sessions[slot].sessionId == head.SessionID;
            if (!opt_.quiet) {
                std::printf("disconnect session=0x%x player=%d pool=%d known=%d gate=%d\n",
                            head.SessionID, static_cast<int>(head.PoolIndex),
                            known ? static_cast<int>(sessions[slot].poolIndex) : -1, known ? 1 : 0,
                            link.id);
            }
            if (known) {
                sessions[slot] = Session{};
                link.freeSlots.push_back(slot);
            }
            break;
        }
        case route::kPackConnect:
            HandleConnect(link, body);
            break;
        default:
            std::printf("packet type=%d session=0x%x length=%zu ignored gate=%d\n", head.PackType,
                        head.SessionID, body.size(), link.id);
            break;
    }
}

// The first body byte selects the record kind. Record 37's ok means ReadData consumed something.
// Records 39 and 63 are ok only when ReadData took exactly kSize and the body is exactly that
// long, so a body one byte longer prints ok=0.
void RouteSim::HandleRecord(Link& link, std::span<const std::uint8_t> body,
                            const tagPackHead& head) {
    ++records_;
    if (body.empty()) {
        std::printf("record empty gate=%d\n", link.id);
        return;
    }
    switch (body[0]) {
        case route::kRecordStart:
            std::printf("record 0 length=%zu session=0x%x gate=%d\n", body.size(), head.SessionID,
                        link.id);
            break;
        case route::kRecordGateInfo: {
            route::tagRefreshZadoVeziviIP r;
            std::size_t n = r.ReadData(body, body.size());
            std::printf(
                "record 37 ok=%d length=%zu time=%.6f addr=%s port=%u online=%u max=%u "
                "mobile=%u gate=%d\n",
                n != 0 ? 1 : 0, body.size(), r.DateTime, OneLine(r.Address).c_str(), r.Port,
                r.Online, r.Maximum, r.Mobile, link.id);
            break;
        }
        case route::kRecordAddressRefresh: {
            route::tagRefreshServerState r;
            std::size_t n = r.ReadData(body, body.size());
            std::printf("record 39 ok=%d length=%zu server=%u state=%u time=%.6f text=%s gate=%d\n",
                        n == route::tagRefreshServerState::kSize && body.size() == n ? 1 : 0,
                        body.size(), r.ServerId, r.RunState, r.DateTime,
                        OneLine(r.TextString()).c_str(), link.id);
            break;
        }
        case route::kRecordNetStatistics: {
            route::tagIOCPRec r;
            std::size_t n = r.ReadData(body, body.size());
            std::string counters;
            for (std::size_t i = 0; i < r.Counters.size(); ++i) {
                if (i) counters += ',';
                counters += std::to_string(r.Counters[i]);
            }
            std::printf(
                "record 63 ok=%d length=%zu server=%u state=%u time=%.6f counters=%s gate=%d\n",
                n == route::tagIOCPRec::kSize && body.size() == n ? 1 : 0, body.size(), r.ServerId,
                r.RunState, r.DateTime, counters.c_str(), link.id);
            break;
        }
        default:
            std::printf("record %u length=%zu unknown gate=%d\n", body[0], body.size(), link.id);
            break;
    }
}

// A notice that fails to parse is counted but gets no slot and no reply. Freed slots are reused
// before the vector grows. The slot count is capped so that playerBase+slot stays below 0xFFFF:
// with base 65530, slots 0..4 work and the sixth new slot is refused.
void RouteSim::HandleConnect(Link& link, std::span<const std::uint8_t> body) {
    ++connects_;
    route::ConnectNotice notice;
    if (!route::ReadConnectNotice(body, notice)) {
        std::printf("connect bad length=%zu gate=%d\n", body.size(), link.id);
        return;
    }
    int slot;
    if (!link.freeSlots.empty()) {
        slot = link.freeSlots.back();
        link.freeSlots.pop_back();
    } else {
        slot = static_cast<int>(link.sessions.size());
        if (opt_.playerBase + slot >= 0xFFFF) {
            std::printf("connect pool=%u refused=no-player-index gate=%d\n", notice.PoolIndex,
                        link.id);
            return;
        }
        link.sessions.emplace_back();
    }
    Session& s = link.sessions[slot];
    // Resets a reused slot so no packet count or loggedIn flag carries over from its last client.
    s = Session{};
    s.used = true;
    s.poolIndex = notice.PoolIndex;
    s.sessionId = nextSessionId_++;
    // Skips 0 and the low range when the counter wraps.
    if (nextSessionId_ == 0) nextSessionId_ = 0x10000;
    if (!opt_.quiet)
        std::printf("connect pool=%u addr=%s gate=%d\n", notice.PoolIndex, notice.Address.c_str(),
                    link.id);
    if (opt_.loginDelayMs > 0) {
        // The session id is stored so a log-in for a client that disconnected or was kicked in the
        // meantime is dropped rather than sent to the slot's next user.
        pending_.push_back(
            {tools::MonotonicSec() + opt_.loginDelayMs / 1000.0, link.id, slot, s.sessionId});
    } else {
        SendLogin(link, slot);
    }
}

// The log-in reply travels as a kPackConnect packet carrying the player index. The greeting
// follows as client data with little-endian fields at offsets 2, 6 and 10. Both are only queued;
// the caller flushes.
void RouteSim::SendLogin(Link& link, int slot) {
    Session& s = link.sessions[slot];
    route::tagGameServerPlayerLogin login;
    login.indexInGameServer = opt_.playerBase + slot;
    Append(link, s.sessionId, static_cast<std::uint16_t>(s.poolIndex), route::kPackConnect,
           login.Write());
    s.loggedIn = true;
    ++logins_;
    if (opt_.greeting) {
        std::uint8_t greet[14] = {kGreetCmd, kGreetSub};
        wire::StoreLE<std::uint32_t>(greet + 2, s.sessionId);
        wire::StoreLE<std::int32_t>(greet + 6, login.indexInGameServer);
        wire::StoreLE<std::uint32_t>(greet + 10, s.poolIndex);
        Append(link, s.sessionId, static_cast<std::uint16_t>(s.poolIndex), route::kPackClientData,
               greet);
    }
    if (!opt_.quiet) {
        std::printf("login pool=%u session=0x%x player=%d gate=%d\n", s.poolIndex, s.sessionId,
                    login.indexInGameServer, link.id);
    }
}

void RouteSim::Kick(Link& link, int slot, int reason) {
    Session& s = link.sessions[slot];
    // The reason is cut to one byte, so reason 300 is sent as 44.
    std::uint8_t body[3] = {1, 4, static_cast<std::uint8_t>(reason)};
    // PackType is opt_.kickType, which main limits to kPackDisconnect or kPackKickOut.
    Append(link, s.sessionId, static_cast<std::uint16_t>(s.poolIndex),
           static_cast<std::uint8_t>(opt_.kickType), body);
    ++kicks_;
    if (!opt_.quiet) {
        std::printf("kick pool=%u session=0x%x reason=%d gate=%d\n", s.poolIndex, s.sessionId,
                    reason, link.id);
    }
    // A kicked client's session ends at the gate without a disconnect notice.
    s = Session{};
    link.freeSlots.push_back(slot);
}

// links is every link ever accepted, link the number open now, and sessions the occupied slots
// summed over all links.
void RouteSim::PrintStats() {
    std::size_t live = 0;
    int up = 0;
    for (const auto& [id, link] : links_) {
        up += link->fd >= 0 ? 1 : 0;
        for (const Session& s : link->sessions) live += s.used ? 1 : 0;
    }
    std::printf(
        "stats links=%llu link=%d sessions=%zu connects=%llu logins=%llu disconnects=%llu "
        "kicks=%llu data_in=%llu data_out=%llu unknown=%llu records=%llu bytes_in=%llu "
        "bytes_out=%llu\n",
        static_cast<unsigned long long>(linkCount_), up, live,
        static_cast<unsigned long long>(connects_), static_cast<unsigned long long>(logins_),
        static_cast<unsigned long long>(disconnects_), static_cast<unsigned long long>(kicks_),
        static_cast<unsigned long long>(dataIn_), static_cast<unsigned long long>(dataOut_),
        static_cast<unsigned long long>(unknown_), static_cast<unsigned long long>(records_),
        static_cast<unsigned long long>(bytesIn_), static_cast<unsigned long long>(bytesOut_));
}

// The first word is the command, followed by up to two numbers; a and b stay -1 when the line ends
// before them.
void RouteSim::Command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return;
    long a = -1, b = -1;
    in >> a >> b;
    if (cmd == "gate") {
        // "gate" with no or a non-positive number goes back to following the last link up.
        chosen_ = a > 0 ? static_cast<int>(a) : 0;
        std::printf("chosen gate=%d\n", chosen_);
        return;
    }
    if (cmd == "sessions") {
        for (const auto& [id, link] : links_) {
            for (std::size_t i = 0; i < link->sessions.size(); ++i) {
                const Session& s = link->sessions[i];
                if (!s.used) continue;
                std::printf(
                    "session pool=%u session=0x%x player=%d packets=%llu login=%d gate=%d\n",
                    s.poolIndex, s.sessionId, opt_.playerBase + static_cast<int>(i),
                    static_cast<unsigned long long>(s.packets), s.loggedIn ? 1 : 0, id);
            }
        }
        return;
    }
    if (cmd == "stats") {
        PrintStats();
        return;
    }
    if (cmd == "quit") {
        quit_ = true;
        return;
    }
    // The commands from here on need a target link; gate, sessions, stats and quit have already
    // returned.
    Link* link = Chosen();
    if (link == nullptr) {
        std::printf("error %s no gate linked\n", cmd.c_str());
        return;
    }
    // Maps a pool index as the gate knows it, not a player index, to a slot; a missing or negative
    // argument gives -1.
    auto sessionOf = [&](long pool) {
        return pool < 0 ? -1 : SlotOfPool(*link, static_cast<std::uint32_t>(pool));
    };
    if (cmd == "kick") {
        int slot = sessionOf(a);
        if (slot < 0) {
            std::printf("error kick pool=%ld unknown gate=%d\n", a, link->id);
        } else {
            Kick(*link, slot, b >= 0 ? static_cast<int>(b) : opt_.kickReason);
        }
    } else if (cmd == "kickall") {
        // Kick clears the slot without shrinking the vector, so indexing over it stays in range.
        for (std::size_t i = 0; i < link->sessions.size(); ++i) {
            if (link->sessions[i].used)
                Kick(*link, static_cast<int>(i), a >= 0 ? static_cast<int>(a) : opt_.kickReason);
        }
    } else if (cmd == "drop") {
        DropLink(*link, "dropped");
    } else if (cmd == "stale" || cmd == "type7") {
        int slot = sessionOf(a);
        if (slot < 0) {
            std::printf("error %s pool=%ld unknown gate=%d\n", cmd.c_str(), a, link->id);
        } else {
            const Session& s = link->sessions[slot];
            std::uint8_t body[6] = {2, 1, 0xEE, 0xEE, 0xEE, 0xEE};
            if (cmd == "stale") {
                Append(*link, s.sessionId ^ 0x5A5A0000u, static_cast<std::uint16_t>(s.poolIndex),
                       route::kPackClientData, body);
            } else {
                Append(*link, s.sessionId, static_cast<std::uint16_t>(s.poolIndex),
                       route::kPackIgnored, body);
            }
            std::printf("sent %s pool=%ld gate=%d\n", cmd.c_str(), a, link->id);
        }
    } else if (cmd == "lineid" || cmd == "record0") {
        auto rec = route::BuildRouteGateRecord(
            cmd == "lineid" ? route::kRecordLineId : route::kRecordStart,
            static_cast<std::uint32_t>(a < 0 ? 0 : a));
        Append(*link, 0, kNoPoolIndex, route::kPackGateRecord, rec);
        std::printf("sent %s value=%ld gate=%d\n", cmd.c_str(), a, link->id);
    } else {
        std::printf("error unknown command %s\n", cmd.c_str());
    }
    // One flush after any command that reached a link, error lines included.
    FlushOut(*link);
}

// When ReadControlLines reports the input ended, the descriptor leaves epoll so it is not reported
// again.
void RouteSim::ReadControl(int fd, bool datagram) {
    if (!tools::ReadControlLines(fd, datagram, stdinLine_,
                                 [this](const std::string& line) { Command(line); })) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        stdinOpen_ = false;
    }
}

int RouteSim::ClientTimeoutMs(double now) const {
    double next = 1.0;
    if (!pending_.empty()) next = std::min(next, pending_.front().due - now);
    if (opt_.dropAfterSec > 0) {
        for (const auto& [id, link] : links_) {
            if (link->fd >= 0) next = std::min(next, link->upAt + opt_.dropAfterSec - now);
        }
    }
    if (next < 0) next = 0;
    return static_cast<int>(next * 1000) + 1;
}

// Each turn handles ready descriptors, then due log-ins, then timed drops, then removal of closed
// links, stats and the exit timer, in that order. Links are removed only after every handler in
// the turn has finished with them.
int RouteSim::Run() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (!Listen()) return 1;
    if (opt_.controlPort > 0) {
        udp_ = tools::NewUdpSocket();
        sockaddr_in a = tools::Ipv4Address(INADDR_LOOPBACK, opt_.controlPort);
        if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::fprintf(stderr, "routesim: cannot bind control port %d: %s\n", opt_.controlPort,
                         std::strerror(errno));
            return 1;
        }
        tools::WatchFd(epoll_, EPOLL_CTL_ADD, udp_, EPOLLIN);
    }
    // /dev/null or a regular file cannot be polled: then there is no stdin control.
    if (tools::WatchFd(epoll_, EPOLL_CTL_ADD, 0, EPOLLIN) != 0) stdinOpen_ = false;
    double start = tools::MonotonicSec();
    double lastStats = start;
    epoll_event events[64];
    while (!quit_ && !g_stop) {
        double now = tools::MonotonicSec();
        // A failed wait (e.g. interrupted by a signal) returns -1, which skips the event loop so
        // g_stop is checked promptly.
        int n = epoll_wait(epoll_, events, 64, ClientTimeoutMs(now));
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listen_) {
                AcceptLink();
            } else if (fd == udp_) {
                ReadControl(udp_, true);
            } else if (fd == 0) {
                ReadControl(0, false);
            } else if (Link* link = LinkByFd(fd)) {
                // Writing comes first to drain the backlog. Reading is skipped if that write
                // dropped the link. Hang-ups and errors go through ReadLink so the read reports
                // them and drops the link.
                if (events[i].events & EPOLLOUT) FlushOut(*link);
                if (link->fd >= 0 &&
                    (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)))
                    ReadLink(*link);
            }
        }
        now = tools::MonotonicSec();
        bool wrote = false;
        // Checking only the front is enough, because pending_ is sorted by due.
        while (!pending_.empty() && pending_.front().due <= now) {
            PendingLogin p = pending_.front();
            pending_.pop_front();
            Link* link = LinkById(p.gate);
            if (link != nullptr && p.slot < static_cast<int>(link->sessions.size()) &&
                link->sessions[p.slot].used && link->sessions[p.slot].sessionId == p.sessionId) {
                SendLogin(*link, p.slot);
                wrote = true;
            }
        }
        // Due log-ins may belong to several links, so every link is flushed.
        if (wrote) FlushAll();
        if (opt_.dropAfterSec > 0) {
            for (auto& [id, link] : links_) {
                if (link->fd >= 0 && now - link->upAt >= opt_.dropAfterSec &&
                    (opt_.dropTimes == 0 || linksDropped_ < opt_.dropTimes)) {
                    ++linksDropped_;
                    DropLink(*link, "dropped");
                }
            }
        }
        RemoveClosed();
        if (opt_.statsInterval > 0 && now - lastStats >= opt_.statsInterval) {
            lastStats = now;
            PrintStats();
        }
        if (opt_.exitAfterSec > 0 && now - start >= opt_.exitAfterSec) break;
    }
    // Closed links are already removed, so only links still open print "link down reason=exit".
    for (auto& [id, link] : links_) DropLink(*link, "exit");
    PrintStats();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends each output line to a pipe as soon as it is complete.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    std::optional<int> exit = tools::OptionTable(Usage)
                                  .Int("port", &o.port)
                                  .Text("bind", &o.bind)
                                  .Int("login-delay-ms", &o.loginDelayMs)
                                  .Int("player-base", &o.playerBase)
                                  .Flag("no-greeting", &o.greeting, false)
                                  .Flag("no-echo", &o.echo, false)
                                  .Count("kick-after", &o.kickAfter)
                                  .Int("kick-reason", &o.kickReason)
                                  .Int("kick-type", &o.kickType)
                                  .Double("drop-after-sec", &o.dropAfterSec)
                                  .Count("drop-after-packets", &o.dropAfterPackets)
                                  .Int("drop-times", &o.dropTimes)
                                  .Long("line-id", &o.lineId)
                                  .Int("control-port", &o.controlPort)
                                  .Double("stats-interval", &o.statsInterval)
                                  .Double("exit-after-sec", &o.exitAfterSec)
                                  .Flag("quiet", &o.quiet, true)
                                  .Parse(argc, argv);
    if (exit) return *exit;
    // Rejects ports outside 1..65535, kick types other than the two kinds, and player bases
    // outside 0..0xFFFE.
    if (o.port <= 0 || o.port > 65535 ||
        (o.kickType != route::kPackDisconnect && o.kickType != route::kPackKickOut) ||
        o.playerBase < 0 || o.playerBase >= 0xFFFF) {
        Usage(stderr);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a gate that has gone away fails in the send path, which
    // drops the link, instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    RouteSim sim(o);
    return sim.Run();
}
