// CNetStream and CICOPNetStream, and the thread's last error code.
#include "packet/net_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "diag/log.h"
#include "modules/net_service.h"
#include "packet/mmorpg_packet.h"

namespace {
thread_local std::uint32_t t_lastError = 0;
}  // namespace

std::uint32_t GetLastNetError() {
    return t_lastError;
}
void SetLastNetError(std::uint32_t code) {
    t_lastError = code;
}

std::int32_t CNetStream::SendAll(const std::uint8_t* bytes, std::int32_t length) {
    std::int32_t total = 0;
    while (total < length) {
        const ssize_t sent =
            ::send(socket_, bytes + total, static_cast<std::size_t>(length - total), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            SetLastNetError(sent < 0 && errno != 0 ? static_cast<std::uint32_t>(errno)
                                                   : kServiceSendFailed);
            return static_cast<std::int32_t>(sent);
        }
        total += static_cast<std::int32_t>(sent);
    }
    return total;
}

namespace {

// The gathering both streams share: buffer what fits, write the buffer when the next packet
// does not fit, write a packet larger than the buffer directly, flush on length 0. `write`
// sends bytes and answers the bytes sent or a result <= 0 for a failure. A failed flush keeps
// the buffered bytes unless clearOnFailedFlush.
template <typename Write>
std::int32_t GatherAndSend(PackBufer& buffer, const void* bytes, std::int32_t length,
                           bool clearOnFailedFlush, Write write) {
    if (length == 0) {
        if (buffer.FillCount() == 0) {
            SetLastNetError(kNothingBuffered);
            return 0;
        }
        const std::int32_t sent = write(buffer.Data(), buffer.FillCount());
        if (sent <= 0 && !clearOnFailedFlush) return sent;
        buffer.Clear();
        return sent;
    }
    if (length < 0) {
        SetLastNetError(EINVAL);
        return 0;
    }
    if (buffer.Append(bytes, length)) return length;
    if (buffer.FillCount() > 0) {
        const std::int32_t sent = write(buffer.Data(), buffer.FillCount());
        if (sent <= 0) return sent;
    }
    buffer.Clear();
    if (buffer.Append(bytes, length)) return length;
    return write(static_cast<const std::uint8_t*>(bytes), length);
}

// Room for a frame of `length` bytes in the buffer, writing what is buffered first when it does
// not fit behind it; null when it never fits (the caller writes it directly) or when that write
// failed (`failed`; the buffered bytes are kept, as a failed write of GatherAndSend keeps them).
template <typename Write>
std::uint8_t* RoomFor(PackBufer& buffer, std::int32_t length, Write write, bool& failed) {
    failed = false;
    if (std::uint8_t* at = buffer.Room(length)) return at;
    if (length < 0 || length > buffer.Capacity() - 2) return nullptr;
    const std::int32_t sent = write(buffer.Data(), buffer.FillCount());
    if (sent <= 0) {
        failed = true;
        return nullptr;
    }
    buffer.Clear();
    return buffer.Room(length);
}

// The packet framed in the room `room(length, failed)` gives, or in `spill` when none is given
// without a failure (a frame larger than the buffer).
template <typename Room>
PlacedFrame Place(MMORPG::MMORPGPacket& packet, std::vector<std::uint8_t>& spill, Room room) {
    PlacedFrame placed;
    const std::size_t frameLength = packet.FrameLength();
    std::uint8_t* at = frameLength > static_cast<std::size_t>(INT32_MAX)
                           ? nullptr
                           : room(static_cast<std::int32_t>(frameLength), placed.failed);
    if (placed.failed) return placed;
    if (at != nullptr) {
        placed.bytes = at;
        placed.length = packet.FrameInto(at, frameLength);
        placed.inBuffer = true;
    } else {
        placed.length = packet.GetSendData(spill);
        placed.bytes = spill.data();
    }
    return placed;
}

}  // namespace

PlacedFrame CNetStream::PlaceFrame(MMORPG::MMORPGPacket& packet, std::vector<std::uint8_t>& spill) {
    return Place(packet, spill,
                 [this](std::int32_t n, bool& failed) { return FrameRoom(n, failed); });
}

PlacedFrame CICOPNetStream::PlaceFrame(PackBufer& buffer, MMORPG::MMORPGPacket& packet,
                                       std::vector<std::uint8_t>& spill) {
    return Place(packet, spill, [this, &buffer](std::int32_t n, bool& failed) {
        return FrameRoom(buffer, n, failed);
    });
}

std::uint8_t* CNetStream::FrameRoom(std::int32_t length, bool& failed) {
    return RoomFor(
        buffer_, length, [this](const std::uint8_t* b, std::int32_t n) { return SendAll(b, n); },
        failed);
}

std::uint8_t* CICOPNetStream::FrameRoom(PackBufer& buffer, std::int32_t length, bool& failed) {
    return RoomFor(
        buffer, length, [this](const std::uint8_t* b, std::int32_t n) { return Send(b, n); },
        failed);
}

std::int32_t CNetStream::SendBufImpl(const void* bytes, std::int32_t length) {
    return GatherAndSend(buffer_, bytes, length, false,
                         [this](const std::uint8_t* b, std::int32_t n) { return SendAll(b, n); });
}

std::int32_t CNetStream::SendBuf_o(const void* bytes, std::int32_t length) {
    try {
        return SendBufImpl(bytes, length);
    } catch (...) {
        diag::GetLog().logFatal("CNetStream::SendBuf_o, lpData = %d, len = %d",
                                static_cast<int>(reinterpret_cast<std::intptr_t>(bytes)), length);
        return 0;
    }
}

std::int32_t CICOPNetStream::Send(const std::uint8_t* bytes, std::int32_t length) {
    if (service_ != nullptr) {
        const auto n = static_cast<std::uint32_t>(length);
        if (queued_ ? service_->SendQueued(index_, bytes, n) : service_->Send(index_, bytes, n)) {
            return 1;
        }
    }
    SetLastNetError(kServiceSendFailed);
    return 0;
}

std::int32_t CICOPNetStream::SendBufImpl(PackBufer& buffer, const void* bytes,
                                         std::int32_t length) {
    return GatherAndSend(buffer, bytes, length, true,
                         [this](const std::uint8_t* b, std::int32_t n) { return Send(b, n); });
}

std::int32_t CICOPNetStream::SendBuf_o(const void* bytes, std::int32_t length) {
    return SendBuf_o(buffer_, bytes, length);
}

std::int32_t CICOPNetStream::SendBuf_o(PackBufer& buffer, const void* bytes, std::int32_t length) {
    try {
        return SendBufImpl(buffer, bytes, length);
    } catch (...) {
        diag::GetLog().logFatal("CICOPNetStream::SendBuf_o, lpData = %d, len = %d",
                                static_cast<int>(reinterpret_cast<std::intptr_t>(bytes)), length);
        return 0;
    }
}
