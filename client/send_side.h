// SendSide: the client-bound half of a session past its send queue. Packets for the client
// are grouped: a send pass sends them only once "labMinSendInterval" has passed since the
// last send, or sooner when "labMaxPack" packets wait; each frame is enciphered after its head
// with the outbound key just before it is written. The send pass's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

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

  private:
    std::uint32_t m_LastFlushTime = 0;
};
