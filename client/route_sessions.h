// IRouteSessions: the route link's narrow view of the client sessions — find one by pool index,
// take those that hold route-bound packets, hand over client-bound ones, the counts it reports,
// and who to wake.
#pragma once

#include <cstdint>
#include <vector>

#include "packet/mmorpg_packet.h"

class ClientUser;

class IRouteSessions {
  public:
    using RouteBoundNotify = void (*)(void* context);

    virtual ~IRouteSessions() = default;

    // The session of that pool index, or null. Safe from any thread.
    virtual ClientUser* GetClientByIndex(int poolIndex) = 0;
    // The sessions of the online index in pool-index order (a copy): the only ones that queue
    // route-bound packets. Safe from any thread.
    virtual std::vector<ClientUser*> GetOnlineClients() = 0;
    // Entries of the online index, and sessions created. Safe from any thread.
    virtual int GetOnlineCount() = 0;
    virtual int GetPoolSize() = 0;
    // The sessions that queued route-bound packets since the last call, in the order they did
    // (each once); each session's route-listed flag is still set and is cleared by the caller
    // (ReadyList::Unlist) before it drains the queue. The route link's send thread only.
    virtual void TakeRouteReady(std::vector<ClientUser*>& out) = 0;
    // Who is told that a session queued a route-bound packet. Safe from any thread.
    virtual void SetRouteBoundNotify(RouteBoundNotify notify, void* context) = 0;

    // What a client-bound packet handed over by the route link asks for (its pack type).
    static constexpr std::uint8_t kClientBoundData = 0;  // send the body to the client
    static constexpr std::uint8_t kClientBoundKick = 1;  // kick the client with the body
    // Hands pooled client-bound packets, in order, to the sessions' own thread and leaves
    // `batch` empty; the packets are not the caller's any more. Each names its session by pool
    // index. A data packet carries the session id it was checked against and is dropped when
    // the session has another one by the time it is delivered (its client left meanwhile); a
    // kick goes to whoever holds the slot, as a kick by pool index always does. Safe from any
    // thread.
    virtual void HandToClients(std::vector<MMORPG::MMORPGPacket*>& batch) = 0;
};
