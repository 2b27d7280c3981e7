// The server packet: a 9-byte head and a body, carried through the pool and the thread queues,
// and turned into a frame by GetSendData.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "packet/pack_head.h"
#include "packet/package_dispatcher.h"

namespace MMORPG {

// Process-wide counters: packets out of the pool ("TotalPack") and the peak ("Max"), which is
// raised to the in-use count whenever a packet object is constructed. Each thread keeps its own
// share of the in-use count (packets it took minus packets it gave back); reading sums them, so
// the count is exact whenever no packet is on the move.
std::int32_t PacketsInUse();
std::int32_t PeakPackets();
// Used by the pool: the calling thread's share of the in-use count, one up or one down.
void IncrementPacketsInUse();
void DecrementPacketsInUse();

class MMORPGPacket {
  public:
    MMORPGPacket();
    virtual ~MMORPGPacket();
    MMORPGPacket(const MMORPGPacket&) = delete;
    MMORPGPacket& operator=(const MMORPGPacket&) = delete;

    // Whether the pool may take the object back.
    virtual bool CanFree() const { return true; }

    // Body := copy of the bytes; returns the length. A negative length is logged and leaves the
    // body as it is; 0 empties the body.
    std::int32_t ReadData(const void* bytes, std::int32_t length);
    std::int32_t ReadData(std::span<const std::uint8_t> bytes) {
        return ReadData(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }

    const std::uint8_t* BodyData() const { return m_Body.data(); }
    std::size_t BodyLength() const { return m_Body.size(); }
    std::span<const std::uint8_t> Body() const { return m_Body; }
    // Starts fetching the room the next body will be written into (at most `most` bytes of it)
    // into this core's cache. A pooled packet was last written by another thread: fetched while
    // the caller still works on the packet before it, the lines wait for no one.
    void PrefetchBodyRoom(std::size_t most) const;
    // Starts fetching the packet's head for writing: whoever walks a list of packets, or takes
    // one from the pool, writes its head (send flags, the return to the pool, the take).
    void PrefetchHead() const;
    // Starts fetching the body's first `most` bytes into this core's larger cache, for a reader
    // that will get to it after a few hundred others.
    void PrefetchBody(std::size_t most) const;

    // The framed bytes for a connection: the frame of head + body, or of the body alone when the
    // body-only flag is set. Out-of-range server types are logged, the frame is built anyway.
    std::vector<std::uint8_t> GetSendData();
    // The same into `out` (its capacity is reused); returns the number of bytes.
    std::size_t GetSendData(std::vector<std::uint8_t>& out);
    // The length of that frame, and the frame written straight into `size` bytes at `out`
    // (a sender's gathering buffer): the bytes written, 0 when they do not fit (logged).
    std::size_t FrameLength() const;
    std::size_t FrameInto(std::uint8_t* out, std::size_t size);

    // Copies head, body, both flags and the target index; null acts as ResetPacket except that
    // the in-use flag is kept (it is never copied).
    void CopyFrom(const MMORPGPacket* other);
    // Empties the body and clears the flags, the target index and the in-use flag; keeps the head.
    void ResetPacket();

    tagPackHead m_PackHead;

    // The relay's latency stamp (base/latency_histogram.h): set when the packet enters the gate
    // on one side, read where it leaves on the other; 0 when not stamped. It fills the head's
    // padding: the packet's size and lines stay as they were.
    std::uint32_t GetRelayStamp() const { return m_RelayStamp; }
    void SetRelayStamp(std::uint32_t stamp) { m_RelayStamp = stamp; }

  private:
    std::uint32_t m_RelayStamp = 0;

  public:
    std::uint32_t GetSessionID() const { return m_PackHead.SessionID; }
    void SetSessionID(std::uint32_t id) { m_PackHead.SessionID = id; }
    std::uint16_t GetPoolIndex() const { return m_PackHead.PoolIndex; }
    void SetPoolIndex(std::uint16_t index) { m_PackHead.PoolIndex = index; }
    std::uint8_t GetPackType() const { return m_PackHead.PackType; }
    void SetPackType(std::uint8_t type) { m_PackHead.PackType = type; }
    std::uint8_t GetDestServerType() const { return m_PackHead.DestServerType; }
    void SetDestServerType(std::uint8_t type) { m_PackHead.DestServerType = type; }
    std::uint8_t GetSrcServerType() const { return m_PackHead.SrcServerType; }
    void SetSrcServerType(std::uint8_t type) { m_PackHead.SrcServerType = type; }

    // Set on the notice that a client session has ended.
    bool IsLastPack() const { return m_LastPack != 0; }
    void SetLastPack(bool last) { m_LastPack = last ? 1 : 0; }
    // Frame the body without the head (packets to game clients).
    bool IsBodyOnly() const { return m_BodyOnly != 0; }
    void SetBodyOnly(bool bodyOnly) { m_BodyOnly = bodyOnly ? 1 : 0; }
    std::int32_t GetTargetIndex() const { return m_TargetIndex; }
    void SetTargetIndex(std::int32_t index) { m_TargetIndex = index; }
    // Set by the pool while the packet is lent out.
    bool IsInUse() const { return m_InUse != 0; }
    void SetInUse(bool inUse) { m_InUse = inUse ? 1 : 0; }

    // The length of the frame head GetSendData writes (6, or 4 with the short length field).
    int FrameHeadLength() const;

    // The packet's framing object, made when first asked for, to change how this packet is
    // framed; until then GetSendData frames with the defaults and the packet carries none.
    IPackageDispatcher& Dispatcher();

  private:
    std::unique_ptr<IPackageDispatcher, PackageDispatcherDeleter> m_Dispatcher;
    std::vector<std::uint8_t> m_Body;
    std::uint8_t m_LastPack = 0;
    std::uint8_t m_BodyOnly = 0;
    std::int32_t m_TargetIndex = 0;
    std::uint8_t m_InUse = 0;
};

// A packet kept in a loop's own frame as a work area; the pool refuses it.
class MMORPGPacket_Stack final : public MMORPGPacket {
  public:
    bool CanFree() const override { return false; }
};

}  // namespace MMORPG
