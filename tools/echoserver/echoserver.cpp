// echoserver: a plain TCP echo backend. Every byte a connection sends comes back to it, in
// order; nothing is parsed. Several threads each accept on their own listening socket of the
// same port (SO_REUSEPORT) and serve their connections with edge-free epoll. It stands behind
// the relays the gate is compared with, so that they are measured on the same load.
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/tool_io.h"
#include "tools/common/tool_options.h"

namespace {

// Set by the signal handler; each server thread sees it within one 200 ms epoll_wait timeout.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop.store(true);
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: echoserver [options]\n"
                 "Plain TCP echo backend.\n"
                 "  --host ADDR    listen address (127.0.0.1)\n"
                 "  --port N       listen port (19800)\n"
                 "  --threads T    serving threads (1)\n"
                 "  --help\n"
                 "Prints \"listening\" once ready; ends on SIGINT or SIGTERM.\n");
}

// One connection: what could not be written back yet.
struct Peer {
    int fd = -1;
    // Bytes received but not yet sent back; outPos counts how many of them have already been sent.
    std::vector<std::uint8_t> out;
    std::size_t outPos = 0;
    // Mirrors whether EPOLLOUT is registered, so epoll is modified only when that need changes.
    bool wantOut = false;
};

class Server {
  public:
    explicit Server(int listenFd) : listen_(listenFd) {}

    void Run() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        // The listening socket is registered with a null data pointer; that is how Run tells its
        // events apart from those of peers.
        tools::WatchPtr(epoll_, EPOLL_CTL_ADD, listen_, EPOLLIN, nullptr);
        // One 64 KiB receive buffer is shared by all peers of this thread, since each read is
        // copied into the peer's out before the next.
        std::vector<std::uint8_t> buffer(64 * 1024);
        epoll_event events[256];
        while (!g_stop.load()) {
            const int n = epoll_wait(epoll_, events, 256, 200);
            for (int i = 0; i < n; ++i) {
                auto* peer = static_cast<Peer*>(events[i].data.ptr);
                if (peer == nullptr) {
                    AcceptAll();
                    continue;
                }
                // Pending output is written before more is read. Flush may drop the peer, hence
                // the fd check before Echo.
                if (events[i].events & EPOLLOUT) Flush(*peer);
                if (peer->fd >= 0 && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                    Echo(*peer, buffer);
                }
            }
        }
        // Dropped peers stay in peers_ with fd -1 until here, so events already returned for them
        // in the same batch never touch freed memory.
        for (Peer* p : peers_) {
            if (p->fd >= 0) close(p->fd);
            delete p;
        }
        close(epoll_);
    }

  private:
    void AcceptAll() {
        // The listener is non-blocking and level-triggered: this loop accepts until accept4 fails,
        // usually with EAGAIN once the queue is empty.
        for (;;) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            tools::SetNoDelay(fd);
            auto* peer = new Peer;
            peer->fd = fd;
            peers_.push_back(peer);
            tools::WatchPtr(epoll_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, peer);
        }
    }
    // The Peer stays allocated and listed. fd -1 marks it dead, and Echo and Flush test that mark
    // before touching the socket.
    void Drop(Peer& p) {
        tools::CloseWatched(epoll_, p.fd);
        p.fd = -1;
        p.out.clear();
        p.outPos = 0;
    }
    void Echo(Peer& p, std::vector<std::uint8_t>& buffer) {
        // At most 8 reads of 64 KiB (512 KiB) per event, so one busy connection cannot hold up the
        // others. Anything left raises another level-triggered event.
        for (int round = 0; round < 8 && p.fd >= 0; ++round) {
            const ssize_t n = recv(p.fd, buffer.data(), buffer.size(), 0);
            // recv returning 0 means the peer closed. Any error other than EAGAIN or EINTR also
            // drops the connection.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                Drop(p);
                return;
            }
            if (n < 0) break;
            // Received bytes are appended and flushed at once, so out keeps only what the socket
            // did not accept.
            p.out.insert(p.out.end(), buffer.data(), buffer.data() + n);
            Flush(p);
            // A short read means the socket is drained for now.
            if (static_cast<std::size_t>(n) < buffer.size()) break;
        }
    }
    void Flush(Peer& p) {
        while (p.fd >= 0 && p.outPos < p.out.size()) {
            const ssize_t n =
                send(p.fd, p.out.data() + p.outPos, p.out.size() - p.outPos, MSG_NOSIGNAL);
            if (n > 0) {
                p.outPos += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN leaves the rest queued for an EPOLLOUT event. A send that returns 0 or fails
            // otherwise drops the peer.
            if (n < 0 && errno == EAGAIN) break;
            Drop(p);
            return;
        }
        if (p.fd < 0) return;
        // Once everything has been sent the buffer is reset, so it does not keep growing with old
        // bytes.
        if (p.outPos == p.out.size()) {
            p.out.clear();
            p.outPos = 0;
        }
        // EPOLLOUT is asked for only while bytes are waiting, which avoids constant writable
        // wake-ups.
        const bool need = p.outPos < p.out.size();
        if (need != p.wantOut) {
            tools::WatchPtr(epoll_, EPOLL_CTL_MOD, p.fd,
                            EPOLLIN | EPOLLRDHUP | (need ? static_cast<unsigned>(EPOLLOUT) : 0u),
                            &p);
            p.wantOut = need;
        }
    }

    int listen_;
    int epoll_ = -1;
    std::vector<Peer*> peers_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 19800;
    int threads = 1;
    std::optional<int> exit = tools::OptionTable(Usage)
                                  .Text("host", &host)
                                  .Int("port", &port)
                                  .Int("threads", &threads)
                                  .Parse(argc, argv);
    if (exit) return *exit;
    sockaddr_in address{};
    // The port must be 1 to 65535 and threads 1 to 64; an address Ipv4Address rejects also prints
    // the usage.
    if (port <= 0 || port > 65535 || threads < 1 || threads > 64 ||
        !tools::Ipv4Address(host, port, address)) {
        Usage(stderr);
        return 1;
    }
    // Besides MSG_NOSIGNAL on each send, SIGPIPE is ignored for the whole process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    std::vector<int> listeners;
    // Each thread gets its own listening socket on the same address. SO_REUSEPORT lets the kernel
    // spread new connections over them, so threads never share a socket. Any bind or listen
    // failure ends the process with 1.
    for (int t = 0; t < threads; ++t) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 4096) != 0) {
            std::fprintf(stderr, "echoserver: cannot listen on %s:%d: %s\n", host.c_str(), port,
                         std::strerror(errno));
            return 1;
        }
        listeners.push_back(fd);
    }
    // Printed only after every socket listens, so a script can wait for this line before
    // connecting.
    std::printf("echoserver: listening on %s:%d with %d thread(s)\n", host.c_str(), port, threads);
    std::fflush(stdout);
    std::vector<std::thread> workers;
    // Each thread runs its own Server on one listener and returns once g_stop is set; the
    // listeners are closed after all threads have joined.
    for (int fd : listeners) workers.emplace_back([fd] { Server(fd).Run(); });
    for (auto& w : workers) w.join();
    for (int fd : listeners) close(fd);
    return 0;
}
