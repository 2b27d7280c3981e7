// Fuzzes a client session's receive path (bytes -> frames -> deciphered packets -> checks,
// kicks, route-bound queue) with the client process around it and a scripted network service.
// The input is a script of operations: accept, chunks of bytes, log-in, rounds of the worker
// with the clock moved on, route-server packets for the client, peer closes. After the script
// every session is reset and the packet pool must be back where it started.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/client_process.h"
#include "fuzz/fuzz_log.h"
#include "packet/packet_pool.h"
#include "tests/client/fake_net_service.h"

namespace {

std::uint32_t g_tick = 1000;
std::uint32_t Tick() {
    return g_tick;
}
bool LinkUp() {
    return true;
}

constexpr int kSlots = 3;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PointFuzzLogAtScratchFolder();
    (void)GetPacketPool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::int32_t poolStart = MMORPG::PacketsInUse();
    {
        auto* service = new testing_support::FakeNetService(kSlots);
        ClientProcess clients(service);
        clients.SetTickSource(&Tick);
        clients.SetRouteLinkQuery(&LinkUp);
        clients.SetClientTimeoutMs(5000);
        clients.SetMaxClientPackLen(256);
        clients.SetMaxClientPackPile(8);
        clients.StartService(19006, kSlots);
        service->AnnounceSlots();
        clients.ProcessNetMsg();

        std::size_t at = 0;
        while (at + 2 <= size) {
            const std::uint8_t op = data[at] % 8;
            const auto slot = static_cast<std::uint32_t>(data[at + 1] % kSlots);
            at += 2;
            ClientUser* session = clients.GetClientByIndex(static_cast<int>(slot));
            switch (op) {
                case 0:
                    if (!service->Connected(slot)) service->Accept(slot, "10.0.0.1");
                    break;
                case 1:
                case 2: {  // a chunk of the next bytes
                    const std::size_t n =
                        at < size ? std::min<std::size_t>(data[at], size - at - 1) : 0;
                    if (at < size) ++at;
                    if (service->Connected(slot)) {
                        service->Push(NET_MSG_ON_RECV, slot, {data + at, n});
                    }
                    at += n;
                    break;
                }
                case 3:
                    if (session != nullptr && session->GetState() == 2) {
                        session->ApplyLogin(0x1000 + slot, static_cast<std::int32_t>(slot));
                    }
                    break;
                case 4:
                    g_tick += 100u * (slot + 1);
                    break;
                case 5:
                    if (session != nullptr) {
                        const std::uint8_t body[4] = {2, 1, static_cast<std::uint8_t>(slot), 9};
                        session->SendToClient(body);
                    }
                    break;
                case 6:
                    if (service->Connected(slot)) service->PeerClose(slot);
                    break;
                case 7:
                    if (session != nullptr) session->KickWithReason(109);
                    break;
            }
            clients.ProcessRound();
            service->TakeSent(slot);
            // The route link's side: what waits for the route server is taken.
            if (session != nullptr) {
                MMORPG::MMORPGPacket_Stack work;
                while (session->GetRouteQueue().PacketPop(&work) != 0) {
                    if (work.IsLastPack()) session->ResetObj();
                }
            }
        }
        for (int i = 0; i < kSlots; ++i) {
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
