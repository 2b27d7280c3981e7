// "SSNetCore.so" against a plain loopback server: connect once or fail fast, frames both ways,
// the oversized frame, reconnecting with NeedLogin, and Close ending it all.
#include "modules/ss_net_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "diag/log.h"
#include "diag/module_library.h"
#include "packet/wire.h"
#include "tests/packet/log_capture.h"
#include "tests/support/child_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::WaitUntil;

// The library object is static, so the loaded module stays for the whole process. The core pointer
// is null when loading or the symbol lookup fails, which the first test asserts.
ISSNetCore* Core() {
    static modules::ModuleLibrary library;
    static ISSNetCore* core = [] {
        EXPECT_TRUE(library.load(testing_support::BinDir() + "status/SSNetCore.so"))
            << library.error();
        auto get = library.function<GetSSNetCoreFn>("GetSSNetCore");
        ISSNetCore* made = get != nullptr ? get() : nullptr;
        // The log is set before any test uses the core, so the core's warnings reach the shared
        // log that LogCapture reads.
        if (made != nullptr) made->SetLog(&diag::GetLog());
        return made;
    }();
    return core;
}

// A listening socket on a free loopback port, accepting with a time limit.
class Server {
  public:
    Server() {
        // The port number in a stays 0, so bind takes a free port chosen by the system, and
        // getsockname then reads that port back.
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listen_, 4);
    }
    ~Server() {
        CloseLink();
        close(listen_);
    }
    // Polling first means a connection that never comes fails after timeoutMs instead of blocking
    // accept forever. Any earlier link is closed, so only the newest connection is kept.
    bool Accept(int timeoutMs = 5000) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        CloseLink();
        link = accept(listen_, nullptr, nullptr);
        // The 5 s receive limit makes ReadAll fail instead of hanging when the core stops sending.
        timeval limit{5, 0};
        setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return link >= 0;
    }
    void CloseLink() {
        if (link >= 0) close(link);
        link = -1;
    }
    // One frame's payload (FF CC, u32 length, payload).
    Bytes ReadFrame() {
        std::uint8_t head[6];
        if (!ReadAll(head, 6) || head[0] != 0xFF || head[1] != 0xCC) return {};
        // The length is read as little-endian from bytes 2 to 5; for example, 03 00 00 00 gives a
        // 3-byte payload.
        Bytes payload(wire::LoadLE<std::uint32_t>(head + 2));
        if (!ReadAll(payload.data(), payload.size())) return {};
        return payload;
    }
    // A non-zero length replaces the length field only; the payload sent is unchanged. The
    // oversized test uses this to announce a frame far larger than it sends.
    void WriteFrame(const Bytes& payload, std::uint32_t length = 0) {
        Bytes frame = {0xFF, 0xCC, 0, 0, 0, 0};
        wire::StoreLE<std::uint32_t>(frame.data() + 2,
                                     length ? length : static_cast<std::uint32_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        ASSERT_EQ(send(link, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    // recv may return fewer bytes than asked, so it loops until n bytes arrive. End of stream, an
    // error or the receive timeout returns false.
    bool ReadAll(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t got = recv(link, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int listen_ = -1;
    int link = -1;
    int port = 0;
};

class Sink final : public ISSPacketSink {
  public:
    // Each Take overwrites bytes, so the sink holds only the latest packet.
    void Take(const std::uint8_t* packet, std::size_t length) override {
        bytes.assign(packet, packet + length);
    }
    Bytes bytes;
};

// A fixed nine-byte packet head, used in these tests both as a head and as a body.
Bytes Head() {
    return {0, 0, 0, 0, 5, 0, 0, 13, 13};
}

TEST(SSNetCore, ConnectFailsFastWithoutAServer) {
    int port;
    {
        // The server is destroyed before the connect, so nothing listens on this just-freed port
        // and the connect has to fail at once.
        Server gone;
        port = gone.port;
    }
    ASSERT_NE(Core(), nullptr);
    EXPECT_FALSE(Core()->Connect("127.0.0.1", port));
    EXPECT_FALSE(Core()->IsConnected());
    EXPECT_FALSE(Core()->Connect("", port));
    EXPECT_FALSE(Core()->Send(Head().data(), 9, Head().data(), 9));  // no link
}

TEST(SSNetCore, FramesBothWays) {
    Server server;
    ASSERT_TRUE(Core()->Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.Accept());
    EXPECT_TRUE(Core()->IsConnected());
    EXPECT_FALSE(Core()->NeedLogin());  // the gate logs in itself after Connect
    Bytes body = {1, 0, 2};
    ASSERT_TRUE(Core()->Send(Head().data(), 9, body.data(), 3));
    Bytes expected = Head();
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(server.ReadFrame(), expected);

    server.WriteFrame(expected);
    server.WriteFrame(Head());
    // The core reads frames on its own, so the count is polled until both frames are queued before
    // Recv is tried.
    ASSERT_TRUE(WaitUntil([] { return Core()->GetRecvCount() == 2; }, 5000));
    Sink sink;
    ASSERT_TRUE(Core()->Recv(&sink));
    EXPECT_EQ(sink.bytes, expected);
    ASSERT_TRUE(Core()->Recv(&sink));
    EXPECT_EQ(sink.bytes, Head());
    EXPECT_FALSE(Core()->Recv(&sink));
    Core()->Close();
    EXPECT_FALSE(Core()->IsConnected());
}

TEST(SSNetCore, OversizedFrameDropsTheLinkAndTheCoreLinksAgain) {
    Server server;
    ASSERT_TRUE(Core()->Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.Accept());
    testing_support::LogCapture log;
    // One byte over 16 MiB is announced while only nine bytes follow, so the core has to drop the
    // link on the length field alone.
    server.WriteFrame(Head(), 16u * 1024 * 1024 + 1);
    ASSERT_TRUE(WaitUntil([] { return !Core()->IsConnected(); }, 5000));
    EXPECT_TRUE(log.Has(kLevelWarn, "over the limit"));
    // A new try within about 2 s; the gate is then asked to log in again.
    ASSERT_TRUE(server.Accept(6000));
    ASSERT_TRUE(WaitUntil([] { return Core()->IsConnected(); }, 5000));
    EXPECT_TRUE(Core()->NeedLogin());
    Core()->ClearNeedLogin();
    EXPECT_FALSE(Core()->NeedLogin());
    // Close ends the link and the reconnecting.
    Core()->Close();
    server.CloseLink();
    // With the link closed, no new connection may arrive for 2.5 s, which is longer than the
    // roughly 2 s retry, so the reconnecting must have stopped.
    pollfd p{server.listen_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2500), 0);
}

}  // namespace
