// IRouteSessions: the route link's narrow view of the client sessions — find one by pool index,
// take those that hold route-bound packets, the counts it reports, and who to wake.
#pragma once

#include <vector>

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
};
