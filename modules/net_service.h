// The network service module ("REVedArivuzi.so"): a TCP server whose events the gate pumps
// as messages, and the blocking client socket module ("daRizorOrozez.so").
#pragma once

#include <cstdint>

// Message types delivered by INetService::GetMsg.
enum NetMsgType : std::int32_t {
    NET_MSG_IGNORED_100 = 100,
    NET_MSG_ON_RECV = 101,  // data received: data and length valid
    NET_MSG_IGNORED_102 = 102,
    NET_MSG_ON_CLIENTCONNECT = 103,  // connection accepted on the slot
    NET_MSG_ON_CLOSE = 104,          // the peer closed the connection
    NET_MSG_IGNORED_105 = 105,
    NET_MSG_ON_CONNECT_ERROR = 106,  // the connection failed (reset, error)
    NET_MSG_ON_KICKED = 107,         // the service closed the connection (Close, time-out, limit)
    NET_MSG_ON_EVENT = 108,          // a connection event the gate ignores
    NET_MSG_ON_NEW_SLOT = 109,       // a connection slot needs its session object
};

constexpr std::uint32_t kNetMsgDataSize = 4096;

struct NetMsg {
    std::uint32_t index;  // connection index (slot)
    std::int32_t type;    // NetMsgType
    std::int32_t reserved;
    std::uint8_t data[kNetMsgDataSize];
    std::uint32_t length;
};

namespace netsvc {

// The service's parameters by id: GetParam 0..37 are the statistics (the operator's statistics
// view shows one line per id), SetParam takes the settings below.
// GetParam ids. "Gauge" values are current levels; every other value only grows for the
// life of the service object (Stop and Start do not reset them). Byte values are in bytes.
enum StatId : int {
    kStatMaxClient = 0,          // gauge: connection slots in use by the last Start (its capacity)
    kStatRecvBytes = 1,          // bytes read from client sockets
    kStatSendBytes = 2,          // bytes written to client sockets
    kStatOpCount = 3,            // gauge: socket waits (read, write, accept) now outstanding
    kStatRecvQueue = 4,          // gauge: messages queued for GetMsg and not yet taken
    kStatSendQueue = 5,          // gauge: accepted Send calls whose bytes are not all written yet
    kStatSendStreamSize = 6,     // gauge: bytes taken by Send and not yet written (all connections)
    kStatFreeClientPool = 7,     // gauge: free connection slots (ready for the next accept)
    kStatWaitProcessSend = 8,    // gauge: connections waiting for the I/O thread to serve a
                                 //        Send, Close or read resumption
    kStatAllocedOpCount = 9,     // socket waits started
    kStatPushRecvMsg = 10,       // messages of connections put into the GetMsg queue (every
                                 // type; not the new-slot announcements of Start)
    kStatPushSendMsg = 11,       // Send calls accepted
    kStatPopRecvMsg = 12,        // messages of connections handed out by GetMsg (as id 10)
    kStatPopSendMsg = 13,        // accepted Send calls whose bytes were completely written
    kStatCommitSendBytes = 14,   // bytes taken over by accepted Send calls
    kStatMsgPoolCount = 15,      // gauge: memory reserved by the message queue, in units of one
                                 //        message record (sizeof(NetMsg) = 4112 bytes)
    kStatMsgPoolFree = 16,       // gauge: the part of id 15 not holding queued messages
    kStatSendRetry = 17,         // writes that took only part of the bytes offered
    kStatSendWouldBlock = 18,    // writes refused by a full socket buffer (wait for writability)
    kStatSendPending = 19,       // gauge: connections now waiting for their socket to drain
    kStatWriteCount = 20,        // write system calls made
    kStatSendReturnZero = 21,    // writes that returned 0 bytes
    kStatMaxQueueKick = 22,      // connections kicked by the send limits (SetParam 5 and 9)
    kStatRefuseBySend = 23,      // connections refused while id 5 exceeded SetParam 7
    kStatRefuseByRecv = 24,      // connections refused while id 4 exceeded SetParam 6
    kStatHackerFound = 25,       // addresses found opening connections too fast (SetParam 8)
    kStatDropPack = 26,          // Send calls refused as longer than SetParam 1
    kStatTimeKick = 27,          // connections closed by the inactivity time-out (SetParam 4)
    kStatNoConnection = 28,      // Send calls for a slot without a live connection (a client
                                 // that left while its packets were on the way), and Send or
                                 // Close calls with an index outside the slots; a Close of a
                                 // connection that has already ended is not counted
    kStatStaleCompletion = 29,   // socket waits that completed after their connection had ended
                                 // (not those cancelled by its close, the ordinary end)
    kStatErrorClose = 30,        // connections ended by a socket error (message 106), most
                                 // often a client that reset its connection
    kStatNormalClose = 31,       // connections closed by the peer (message 104)
    kStatMaxConnectRefuse = 32,  // connections refused because every slot was taken
    kStatHackRefuse = 33,        // connections refused from an address found by id 25
    kStatServiceClose = 34,      // connections closed by the service (message 107: Close,
                                 // time-out, send limits, Stop)
    kStatRecvError = 35,         // read errors other than an orderly close
    kStatSendError = 36,         // write errors
    kStatAcceptError = 37,       // failed accepts (descriptor shortage: accepting pauses 100 ms)
    kStatCount = 38,

    // Beyond the statistics view: the port the listener is bound to (useful after Start(0, n)).
    kStatListenPort = 38,
};

// The statistics' own names, by id (the labels of the console's metrics, e.g. "RECV_QUEUE").
inline constexpr const char* kStatNames[kStatCount] = {
    "MAX_CLIENT",
    "RECV_TOTAL_BYTE",
    "SEND_TOTAL_BYTE",
    "OPCOUNT",
    "RECV_QUEUE",
    "SEND_QUEUE",
    "SEND_STREAM_SIZE",
    "FREE_CLIENT_POOL",
    "WAIT_PROCESS_SENDCOUNT",
    "ALLOCED_OPCOUNT",
    "PUSH_RECV_MSG_TOTAL",
    "PUSH_SEND_MSG_TOTAL",
    "POP_RECV_MSG_TOTAL",
    "POP_SEND_MSG_TOTAL",
    "COMMIT_SEND_TOTALBYTE",
    "NETMSG_OBJPOOL_COUNT",
    "NETMSG_OBJPOOL_FREE_COUNT",
    "NETMSG_IOCP_SEND_RETRY",
    "NETMSG_WSASEND_RETRY",
    "NETMSG_WSASEND_PENDING",
    "NETMSG_WRITECOUNT",
    "NETMSG_WSASEND_RETURN_ZERO",
    "MAXQUEUE_KICKOUT",
    "REFUSE_CONNECTBYSEND_COUNT",
    "REFUSE_CONNECTBYRECV_COUNT",
    "FIND_HACKER_KICK_OUT",
    "DROP_PACK_COUNT",
    "TIME_KICK_OUT_COUNT",
    "COMKEY_NULL_ERROR_COUNT",
    "IOHANDLE_OLP_NULL_ERROR_COUNT",
    "RET_ERROR_COUNT",
    "CLIENTNORMAL_DIS_COUNT",
    "MAX_CONNECT_REFUSE_COUNT",
    "CHECK_HACKREFUSE_COUNT",
    "INITIATIVE_CLOSESOCKET_COUNT",
    "POST_RECV_ERR_COUNT",
    "POST_SEND_ERR_COUNT",
    "POST_ACCEPT_ERR_COUNT",
};

// SetParam ids. Values take effect at once, also while running.
enum ParamId : int {
    kParamMaxSendLength = 1,      // longest single Send accepted, bytes (default 536870912)
    kParamTimeoutMs = 4,          // close a connection that sent nothing for this long; 0 = never
                                  // (default 0)
    kParamMaxQueuedSends = 5,     // most Send calls queued per connection; one more kicks the
                                  // connection (107); 0 = no limit (default 100)
    kParamRefuseByRecvQueue = 6,  // refuse new connections while id 4 is above it; 0 = never
    kParamRefuseBySendQueue = 7,  // refuse new connections while id 5 is above it; 0 = never
    kParamAttackValue = 8,        // most new connections per second from one address; the
                                  // address is then refused for 5 s; 0 = off (default 0)
    kParamMaxQueuedBytes = 9,     // most bytes queued per connection (a single Send on an empty
                                  // queue is always taken); beyond it the connection is kicked
                                  // (107, id 22); default 4194304
    kParamRecvPauseBytes = 10,    // reading a connection pauses while more than this many of
                                  // its received bytes wait in the GetMsg queue, and resumes
                                  // when GetMsg has taken them down to half; default 65536
    kParamMaxTotalQueuedBytes = 11,  // most bytes queued for all connections together; beyond
                                     // it the connections with the most queued are kicked
                                     // (107, id 22) until the total is 3/4 of it; 0 = no limit
                                     // (default 268435456)
    kParamIoThreads = 20,            // I/O threads that carry the connections (each connection
                                     // stays on one); 0 = one per core (the default). Read at the
                                     // first Start of the service object, fixed from then on.
};

}  // namespace netsvc

// One connection slot of the service. Pointers stay valid while the service object lives.
class INetClient {
  public:
    virtual std::uint32_t GetIndex() = 0;
    virtual void* GetUserData() = 0;
    virtual void SetUserData(void* data) = 0;
    virtual int GetSocket() = 0;  // -1 while the slot holds no connection
    // Remote address as dotted text; "" while the slot holds no connection.
    virtual const char* GetIP() = 0;
    // Bytes the send queue may still take before the per-connection limit.
    virtual std::uint64_t GetRemainSendBuffer() = 0;
    // Bytes taken by Send and not yet written to the socket.
    virtual std::uint64_t GetCommitSendBuffer() = 0;
    virtual std::uint64_t GetBytesReceived() = 0;
    virtual std::uint64_t GetBytesSent() = 0;
    // Seconds since the current connection was accepted; 0 when none.
    virtual std::uint64_t GetConnectedSeconds() = 0;

  protected:
    ~INetClient() = default;
};

// Called by the service's own thread when messages wait after none did; it must be quick and
// must not call back into the service.
using NetMsgNotify = void (*)(void* context);
// Answers whether connections from the address (dotted text) are left out of the service's
// per-address attack detection. Called on the service's own thread at every accept: it must be
// quick, thread-safe and must not call back into the service.
using NetAddressQuery = bool (*)(void* context, const char* address);

class INetService {
  public:
    virtual bool Start(std::uint16_t port, int capacity) = 0;
    virtual void Stop() = 0;
    virtual INetClient* GetClient(std::uint32_t index) = 0;
    virtual bool GetMsg(NetMsg* msg) = 0;
    virtual bool Send(std::uint32_t index, const void* bytes, std::uint32_t length) = 0;
    virtual void Close(std::uint32_t index) = 0;
    virtual bool IsRunning() = 0;
    virtual std::uint64_t GetParam(int id) = 0;
    virtual void SetParam(int id, std::uint64_t value) = 0;
    virtual int Maintain() = 0;
    virtual void Release() = 0;

    // --- positions the gate adds for itself ---
    // Registers the callback that tells the pump that messages wait (null removes it), so that
    // the pump need not poll. A service without it leaves the pump to poll.
    virtual void SetMsgNotify(NetMsgNotify notify, void* context) {
        (void)notify;
        (void)context;
    }
    // Registers the query of addresses whose connections the attack detection leaves alone (a
    // load balancer's connections carry many clients, judged by the gate once it knows their
    // own addresses); null removes it.
    virtual void SetAttackExempt(NetAddressQuery exempt, void* context) {
        (void)exempt;
        (void)context;
    }
    // Closes the listening socket, so that new connections are refused by the system at once;
    // connections already accepted go on. Returns once the socket is closed. Stop ends the
    // rest; a later Start listens again.
    virtual void StopListening() {}
    // As Send, but the bytes always go the I/O thread's way, never written from the calling
    // thread: a caller about to write to many connections hands the system calls to the I/O
    // threads (one per core) instead of making them one after another itself. A service
    // without it writes as Send does.
    virtual bool SendQueued(std::uint32_t index, const void* bytes, std::uint32_t length) {
        return Send(index, bytes, length);
    }

  protected:
    ~INetService() = default;
};

// Blocking client socket: one link, Connect / Recv on one thread, Close from any thread.
class IBlockSocket {
  public:
    virtual bool Connect(const char* address, std::uint16_t port) = 0;
    // Blocks until bytes arrive; 0 or less when the link failed or was closed.
    virtual int Recv(void* buffer, int capacity) = 0;
    virtual bool IsConnected() = 0;
    virtual void Close() = 0;
    virtual int GetSocket() = 0;
    virtual void SetOption(int option) = 0;
    // Local address to bind before connecting; "" means any.
    virtual void SetBindIP(const char* address) = 0;

  protected:
    ~IBlockSocket() = default;
};

extern "C" {
using GetREVedArivuziInstanceFn = INetService* (*)(int);
using GetNetMsgPoolFn = void* (*)();
using FreeNetMsgPoolFn = void (*)(void*);
using GetZqBlockSocketFn = IBlockSocket* (*)();
using FreeZqBlockSocketFn = void (*)(IBlockSocket*);
}
