// The server packet's body handling, framing and the process-wide packet counters.
#include "packet/mmorpg_packet.h"

#include <algorithm>
#include <cstring>

#include "base/prefetch.h"
#include "diag/log.h"

namespace MMORPG {

namespace {
alignas(64) std::atomic<std::int32_t> g_peakPackets{0};
// A body buffer grown beyond this is released on reset, so that one large packet does not
// keep its memory while it waits in the pool.
constexpr std::size_t kKeptBodyCapacity = 8 * 1024;
}  // namespace

std::int32_t PeakPackets() {
    return g_peakPackets.load(std::memory_order_relaxed);
}

MMORPGPacket::MMORPGPacket() {
    const std::int32_t inUse = PacketsInUse();
    if (inUse > g_peakPackets.load(std::memory_order_relaxed)) {
        g_peakPackets.store(inUse, std::memory_order_relaxed);
    }
}

MMORPGPacket::~MMORPGPacket() = default;

IPackageDispatcher& MMORPGPacket::Dispatcher() {
    if (!m_Dispatcher) m_Dispatcher.reset(NewPackageDispatcher());
    return *m_Dispatcher;
}

int MMORPGPacket::FrameHeadLength() const {
    return m_Dispatcher != nullptr
               ? m_Dispatcher->GetPackHeadLen()
               : KsPackageDispatcher::HeadLength(KsPackageDispatcher::kDefaultLongLength);
}

std::int32_t MMORPGPacket::ReadData(const void* bytes, std::int32_t length) {
    if (length < 0) {
        diag::GetLog().logError("MMORPGPacket::ReadData(char *lpData, int Len), Len = %d", length);
        return length;
    }
    if (length == 0 || bytes == nullptr) {
        m_Body.clear();
        return 0;
    }
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    m_Body.assign(first, first + length);
    return length;
}

void MMORPGPacket::PrefetchBodyRoom(std::size_t most) const {
    const std::uint8_t* room = m_Body.data();
    const std::size_t bytes = std::min(most, m_Body.capacity());
    prefetch::RangeForWrite(room, bytes);
}

void MMORPGPacket::PrefetchHead() const {
    const auto* head = reinterpret_cast<const char*>(this);
    prefetch::ForWrite(head);
    prefetch::ForWrite(head + sizeof(MMORPGPacket) - 1);
}

void MMORPGPacket::PrefetchBody(std::size_t most) const {
    const std::uint8_t* body = m_Body.data();
    const std::size_t bytes = std::min(most, m_Body.size());
    prefetch::RangeForLaterRead(body, bytes);
}

std::size_t MMORPGPacket::FrameLength() const {
    const std::size_t crcLen = static_cast<std::size_t>(
        m_Dispatcher != nullptr
            ? m_Dispatcher->GetCrcLen()
            : KsPackageDispatcher::CrcLength(KsPackageDispatcher::kDefaultUseCrc));
    const std::size_t headBytes = m_BodyOnly ? 0 : tagPackHead::kSize;
    return static_cast<std::size_t>(FrameHeadLength()) + headBytes + m_Body.size() + crcLen;
}

std::size_t MMORPGPacket::FrameInto(std::uint8_t* out, std::size_t size) {
    // A packet whose framing object was never asked for frames with the defaults and makes none:
    // the object is an allocation of its own, and reaching it cost the sending thread a cache
    // miss per packet.
    IPackageDispatcher* framing = m_Dispatcher.get();
    if (framing != nullptr) framing->ResetDispatch();
    const std::size_t headLen = static_cast<std::size_t>(FrameHeadLength());
    const std::size_t headBytes = m_BodyOnly ? 0 : tagPackHead::kSize;
    if (!m_BodyOnly) {
        if (!IsValidServerType(m_PackHead.DestServerType)) {
            diag::GetLog().logWarn(
                "MMORPGPacket::GetSendData  m_PackHead.DestServerType <= stMin || "
                "m_PackHead.DestServerType >= stMax  , packType=%d",
                m_PackHead.PackType);
        }
        if (!IsValidServerType(m_PackHead.SrcServerType)) {
            diag::GetLog().logWarn(
                "MMORPGPacket::GetSendData  m_PackHead.SrcServerType <= stMin || "
                "m_PackHead.SrcServerType >= stMax  , packType=%d",
                m_PackHead.PackType);
        }
    }
    const std::size_t payloadLength = headBytes + m_Body.size();
    if (headLen + payloadLength > size) {
        diag::GetLog().logFatal("MMORPGPacket::FrameInto frame of %zu bytes > room of %zu",
                                headLen + payloadLength, size);
        return 0;
    }
    // The payload is laid at its place and framed in place.
    std::uint8_t* payload = out + headLen;
    if (!m_BodyOnly) m_PackHead.Write(std::span<std::uint8_t, tagPackHead::kSize>(payload, 9));
    if (!m_Body.empty()) std::memcpy(payload + headBytes, m_Body.data(), m_Body.size());
    return framing != nullptr
               ? framing->PackData(payload, payloadLength, out, size)
               : KsPackageDispatcher::PackFrame(KsPackageDispatcher::kDefaultLongLength,
                                                KsPackageDispatcher::kDefaultUseCrc, payload,
                                                payloadLength, out, size);
}

std::size_t MMORPGPacket::GetSendData(std::vector<std::uint8_t>& out) {
    // Sized once; the frame is built in place.
    out.resize(FrameLength());
    const std::size_t written = FrameInto(out.data(), out.size());
    out.resize(written);
    return written;
}

std::vector<std::uint8_t> MMORPGPacket::GetSendData() {
    std::vector<std::uint8_t> out;
    GetSendData(out);
    return out;
}

void MMORPGPacket::CopyFrom(const MMORPGPacket* other) {
    if (other == nullptr) {
        // As ResetPacket, but the in-use flag belongs to the pool and stays as it is.
        const std::uint8_t inUse = m_InUse;
        ResetPacket();
        m_InUse = inUse;
        return;
    }
    if (other == this) return;
    m_PackHead = other->m_PackHead;
    m_Body.assign(other->m_Body.begin(), other->m_Body.end());
    m_LastPack = other->m_LastPack;
    m_BodyOnly = other->m_BodyOnly;
    m_TargetIndex = other->m_TargetIndex;
    m_RelayStamp = other->m_RelayStamp;
}

void MMORPGPacket::ResetPacket() {
    m_Body.clear();
    if (m_Body.capacity() > kKeptBodyCapacity) m_Body.shrink_to_fit();
    m_LastPack = 0;
    m_BodyOnly = 0;
    m_TargetIndex = 0;
    m_InUse = 0;
    m_RelayStamp = 0;
}

}  // namespace MMORPG
