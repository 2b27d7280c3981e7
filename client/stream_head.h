// StreamHead: the first stage of a client connection's receiving, in front of the framing.
// Two headers may come before the client's own bytes:
//   - a PROXY header (v1 text or v2 binary) when the connection comes from a trusted load
//     balancer: it must come first and names the client's address;
//   - the forwarding header "tgw_l7_forward", a "Host:" line and an empty line, all within
//     kMaxForwardHeader bytes, at most once and only before the first packet.
// The stage takes the header bytes out of a chunk and tells the session what to do; it does
// not close anything itself. Receiving thread only, except the address and AwaitsProxyHeader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class StreamHead {
  public:
    static constexpr std::size_t kMaxForwardHeader = 1024;

    // --- PROXY header ---
    // What TakeProxyHeader made of a chunk.
    enum class ProxyStep : std::uint8_t {
        kOff,           // no header expected: every byte is the client's
        kAddressKnown,  // the header is complete and named the client (or was a v1 UNKNOWN /
                        // v2 without address): judge the client, then the rest is its data
        kHeld,          // the header is incomplete: the bytes are kept
        kDropped,       // the stage failed or ended earlier: the bytes are not the client's
        kLocal,         // a LOCAL header (the balancer's health check)
        kMalformed,     // the header is malformed
        kOversized,     // the header is longer than any valid one
    };

    // A new connection (at accept): with expectProxyHeader its first bytes must be a PROXY
    // header. Clears the address.
    void Begin(bool expectProxyHeader);
    // Whether the connection still waits for its PROXY header. Any thread.
    bool AwaitsProxyHeader() const { return m_Proxy.load() == kAwaited; }
    // Ends the wait without a header (time limit); "missing" or "incomplete", or null when
    // the stage no longer waited.
    const char* FailProxyHeader();
    // Takes the PROXY header's bytes from the chunk. *used tells how many bytes of the chunk
    // the header took (all of them unless kAddressKnown).
    ProxyStep TakeProxyHeader(const std::uint8_t* bytes, std::size_t length, std::size_t* used);
    // After kAddressKnown: the client was not admitted, nothing more of it is taken.
    void ProxyRefused() { m_Proxy.store(kFailed); }
    // The client's address from the PROXY header, "" when none. Any thread.
    std::string RelayedAddress() const;

    // --- forwarding header ---
    enum class ForwardStep : std::uint8_t {
        kNone,     // no forwarding header here
        kWaiting,  // its end has not come yet: the bytes are kept
        kBroken,   // no empty line within kMaxForwardHeader bytes
        kDone,     // taken; *used tells how many bytes of the chunk it took
    };
    // Takes the forwarding header from the chunk when one starts or goes on here.
    // streamStart: nothing of the client's own stream (no packet, no part of a frame) came yet.
    // On kDone the header's text (without its empty line) is moved to *taken.
    ForwardStep TakeForwardHeader(const std::uint8_t* bytes, std::size_t length, bool streamStart,
                                  std::size_t* used, std::string* taken);
    // A new client (Connect): no forwarding header seen.
    void ResetForward();
    // Whether a forwarding header is being collected (an incomplete head of the stream).
    bool ForwardCollecting() const { return m_Forward == Forward::kCollecting; }
    // Whether the connection's forwarding header was taken.
    bool ForwardTaken() const { return m_Forward == Forward::kTaken; }
    // Whether the bytes hold the forwarding header's mark.
    static bool HasForwardMark(const std::uint8_t* bytes, std::size_t length);

  private:
    enum ProxyStage : std::uint8_t { kOff = 0, kAwaited = 1, kFailed = 2 };
    enum class Forward : std::uint8_t { kNone, kCollecting, kTaken };

    std::atomic<std::uint8_t> m_Proxy{kOff};
    std::vector<std::uint8_t> m_ProxyBytes;  // an incomplete PROXY header
    mutable std::mutex m_AddressLock;
    std::string m_RelayedIP;
    Forward m_Forward = Forward::kNone;
    std::string m_ForwardText;  // an incomplete forwarding header
};
