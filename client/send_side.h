// SendSide: the client-bound half of a session past its send queue. Packets for the client
// are grouped: a send pass sends them only once "labMinSendInterval" has passed since the
// last send, or sooner when "labMaxPack" packets wait; each frame is enciphered after its head
// with the outbound key just before it is written. The send pass's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/latency_histogram.h"
#include "packet/byte_cipher.h"
#include "packet/mmorpg_packet.h"

class SendSide {
  public:
    // Whether the send pass may send now (queued: packets waiting); when it may, the time is
    // noted as the last send.
    bool Due(std::uint32_t now, std::uint32_t interval, int queued, int maxPack) {
        if (now - m_LastFlushTime < interval && queued < maxPack) return false;
        m_LastFlushTime = now;
        return true;
    }
    // The rest of the grouping delay, 0 when the queue already holds maxPack packets or the
    // delay has passed.
    std::uint32_t WaitMs(std::uint32_t now, std::uint32_t interval, int queued, int maxPack) const {
        const std::uint32_t elapsed = now - m_LastFlushTime;
        if (elapsed >= interval || queued >= maxPack) return 0;
        return interval - elapsed;
    }
    // Enciphers the framed packet after its head, in place.
    static void Encipher(const MMORPG::MMORPGPacket& packet, std::uint8_t* framed,
                         std::size_t length) {
        const auto head = static_cast<std::size_t>(packet.FrameHeadLength());
        if (length < head) return;
        EncodeOutbound(framed + head, length - head);
    }

    // A send that writes: one clock read for all of its packets, and the thread's shard of the
    // client-bound latency histogram.
    void BeginWrites() {
        m_WriteStamp = latency::Now();
        m_ToClient = &latency::RelayHistogram(latency::RelayLatency::kToClient).local();
    }
    // A packet of that send is written: the time since the route receive thread took it
    // (grouping delay included). Packets the gate made itself carry no stamp.
    void NoteWritten(const MMORPG::MMORPGPacket& packet) {
        const std::uint32_t stamp = packet.GetRelayStamp();
        if (stamp != latency::kNoStamp && m_ToClient != nullptr) {
            m_ToClient->observe(latency::Span(stamp, m_WriteStamp));
        }
    }

  private:
    std::uint32_t m_LastFlushTime = 0;
    std::uint32_t m_WriteStamp = 0;
    latency::Histogram::Shard* m_ToClient = nullptr;
};
