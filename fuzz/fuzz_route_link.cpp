// Fuzzes the route link's receive path: the bytes the route server sends (frames with server
// packet heads: log-in replies, kicks, data for clients, gate records) are written into the
// link's socket and read by its receive step, with a few clients online.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/client_process.h"
#include "fuzz/fuzz_log.h"
#include "packet/packet_pool.h"
#include "route/game_server_process.h"
#include "route/run_state.h"
#include "tests/client/fake_net_service.h"

namespace {

// The link's socket: one end of a socket pair; Recv never blocks on an empty pair because the
// step is called only after bytes were written.
class PairSocket final : public IBlockSocket {
  public:
    explicit PairSocket(int fd) : fd_(fd) {}
    ~PairSocket() { close(fd_); }
    bool Connect(const char*, std::uint16_t) override { return true; }
    int Recv(void* buffer, int capacity) override {
        return static_cast<int>(
            recv(fd_, buffer, static_cast<std::size_t>(capacity), MSG_DONTWAIT));
    }
    bool IsConnected() override { return true; }
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    int GetSocket() override { return fd_; }
    void SetOption(int) override {}
    void SetBindIP(const char*) override {}

  private:
    int fd_;
};

void FreePairSocket(IBlockSocket* socket) {
    delete static_cast<PairSocket*>(socket);
}

bool LinkUp() {
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PointFuzzLogAtScratchFolder();
    (void)GetPacketPool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int32_t poolStart = MMORPG::PacketsInUse();
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
        auto* service = new testing_support::FakeNetService(4);
        ClientProcess clients(service);
        clients.SetRouteLinkQuery(&LinkUp);
        clients.StartService(19006, 4);
        service->AnnounceSlots();
        clients.ProcessNetMsg();
        for (std::uint32_t i = 0; i < 3; ++i) service->Accept(i, "10.0.0.2");
        clients.ProcessNetMsg();
        clients.GetClientByIndex(1)->ApplyLogin(0x11, 1);
        server::GateRunState state;
        state.SetRouteConnected(true);
        {
            GameServerProcess link(clients, new PairSocket(fds[0]), &FreePairSocket, state);
            link.Enable();
            // The first byte picks the receive buffer; the rest goes over in chunks.
            link.SetRecvBufferLen(1 + data[0] * 64);
            std::size_t at = 1;
            while (at < size) {
                const std::size_t n = std::min<std::size_t>(size - at, 1 + data[at] * 16);
                if (write(fds[1], data + at, n) != static_cast<ssize_t>(n)) break;
                at += n;
                link.RecvStep();
                clients.ProcessRound();
                for (std::uint32_t i = 0; i < 4; ++i) service->TakeSent(i);
            }
        }
        close(fds[1]);
        for (int i = 0; i < 4; ++i) {
            if (ClientUser* s = clients.GetClientByIndex(i)) {
                s->ResetObj();
                s->GetRouteQueue().Clear();
            }
        }
        clients.ProcessNetMsg();
    }
    if (MMORPG::PacketsInUse() != poolStart) std::abort();
    return 0;
}
