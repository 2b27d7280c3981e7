// SendSide: enciphering a framed client-bound packet.
#include "client/send_side.h"

#include "packet/byte_cipher.h"
#include "packet/mmorpg_packet.h"

void SendSide::Encipher(const MMORPG::MMORPGPacket& packet, std::uint8_t* framed,
                        std::size_t length) {
    const auto head = static_cast<std::size_t>(packet.FrameHeadLength());
    if (length < head) return;
    EncodeOutbound(framed + head, length - head);
}
