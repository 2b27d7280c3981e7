// ISessionOwner: what a client session needs of the process that owns it — the limits and
// switches it applies, the online index, the kick list and the wake-ups of the two senders.
#pragma once

#include <cstdint>

class ClientUser;
class CPacketFilter;

class ISessionOwner {
  public:
    virtual ~ISessionOwner() = default;

    // --- limits and switches (plain values; any thread) ---
    virtual std::int32_t GetMaxClientPackLen() const = 0;
    virtual std::int32_t GetMaxClientPackPile() const = 0;
    virtual std::uint32_t GetMinSendInterval() const = 0;
    virtual std::int32_t GetMaxPackToSend() const = 0;
    // The number used for the deciphering key.
    virtual std::uint32_t GetEffectiveAppVersion() const = 0;
    virtual bool GetLogDecodedPack() const = 0;
    virtual CPacketFilter& GetPacketFilter() = 0;
    // 32-bit ms ticks.
    virtual std::uint32_t Now() const = 0;
    // The client inactivity time-out in ms (0 = none): a frame left incomplete longer than
    // this closes its client even while bytes trickle in.
    virtual std::uint32_t GetClientTimeoutMs() const = 0;

    // --- the online index; called with the session lock held (session lock first) ---
    virtual void RegisterClient(ClientUser* session) = 0;
    virtual void ClientDisconnect(ClientUser* session) = 0;

    // The session stored its kick time: close it after the kick delay.
    virtual void AddToKickList(ClientUser* session) = 0;
    // The session queued a packet for the route link: it is listed for the route link's send
    // step, which is woken.
    virtual void NotifyRouteBound(ClientUser* session) = 0;
    // The session queued a packet for its client.
    virtual void WakeWorker() = 0;

    // --- PROXY headers of relayed connections ---
    // The header named the client's address: the client is judged as a new connection
    // (attack detection, connection statistics, accept filter); true when it was admitted.
    virtual bool OnProxyHeader(ClientUser* session) = 0;
    // A LOCAL header (the balancer's health check): closed quietly, no client is counted.
    virtual void OnProxyLocal(ClientUser* session) = 0;
    // A header missing (time limit), incomplete, malformed or oversized: closed and counted.
    virtual void OnProxyHeaderFailure(ClientUser* session, const char* what) = 0;
};
