// The send streams: they gather framed packets in an 8192-byte PackBufer and write them in one
// piece when the next packet does not fit or when the sender flushes (SendBuf_o with length 0).
//
// A flush of an empty buffer returns 0 and stores kNothingBuffered as the calling thread's last
// error code; a failed write returns 0 or less and stores a different code, so that callers can
// tell the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/pack_buffer.h"

class INetService;
namespace MMORPG {
class MMORPGPacket;
}

// A packet's frame as a send stream placed it (PlaceFrame): in the gathering buffer (inBuffer;
// the sender commits it there once the bytes are final) or, when it is larger than that
// buffer, in the sender's spill area, to be written with SendBuf_o. length 0: the framing
// refused the packet (logged there), or `failed`: writing what was buffered, to make room,
// failed (GetLastNetError has the code).
struct PlacedFrame {
    std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    bool inBuffer = false;
    bool failed = false;
};

// "Nothing was buffered" (an application code: the customer bit of the error codes set).
constexpr std::uint32_t kNothingBuffered = 0x20000001;
// The network service refused the bytes.
constexpr std::uint32_t kServiceSendFailed = 0x20000002;

// The calling thread's last error code of the send streams.
std::uint32_t GetLastNetError();
void SetLastNetError(std::uint32_t code);

// Writes to a socket handle with send(MSG_NOSIGNAL). One sending thread at a time.
class CNetStream {
  public:
    static constexpr std::int32_t kBufferSize = 8192;

    explicit CNetStream(int socket, std::int32_t capacity = kBufferSize)
        : socket_(socket), buffer_(capacity) {}
    CNetStream(const CNetStream&) = delete;
    CNetStream& operator=(const CNetStream&) = delete;

    // length > 0: buffers the bytes (returns length) or writes what they do not fit behind;
    // length 0: flushes. Returns the bytes taken or sent, or the failing send's result (<= 0).
    std::int32_t SendBuf_o(const void* bytes, std::int32_t length);

    // Room in the gathering buffer for a frame of `length` bytes, to be built in place and then
    // committed (Commit). What is buffered is written first when the frame does not fit behind
    // it. Null when the frame is larger than the buffer (send it with SendBuf_o instead) or when
    // that write failed: `failed` tells, and GetLastNetError has the write's code.
    std::uint8_t* FrameRoom(std::int32_t length, bool& failed);
    void Commit(std::int32_t length) { buffer_.Commit(length); }
    // Frames the packet where it will be written from: in the gathering buffer through
    // FrameRoom, or in `spill` when it is larger than that buffer.
    PlacedFrame PlaceFrame(MMORPG::MMORPGPacket& packet, std::vector<std::uint8_t>& spill);

    const PackBufer& Buffer() const { return buffer_; }
    // A stream kept from one use to the next: the socket it writes to now, and dropping what a
    // failed write left buffered.
    void SetSocket(int socket) { socket_ = socket; }
    void Discard() { buffer_.Clear(); }

  private:
    // Writes all bytes; the first send returning 0 or less ends it with that value.
    std::int32_t SendAll(const std::uint8_t* bytes, std::int32_t length);
    std::int32_t SendBufImpl(const void* bytes, std::int32_t length);

    int socket_;
    PackBufer buffer_;
};

// Writes to one connection of the network service (INetService::Send). One sending thread at a
// time. Unlike CNetStream, a flush empties the buffer whatever the result of the write.
class CICOPNetStream {
  public:
    static constexpr std::int32_t kBufferSize = 8192;

    CICOPNetStream(INetService* service, std::uint32_t index)
        : service_(service), index_(index), buffer_(kBufferSize) {}
    CICOPNetStream(const CICOPNetStream&) = delete;
    CICOPNetStream& operator=(const CICOPNetStream&) = delete;

    std::int32_t SendBuf_o(const void* bytes, std::int32_t length);
    // As SendBuf_o, gathering in `buffer` instead of the stream's own: a sender that flushes
    // before it lets go of the buffer can lend one buffer to many streams in turn, which stays
    // in its cache where a buffer per connection would not.
    std::int32_t SendBuf_o(PackBufer& buffer, const void* bytes, std::int32_t length);
    // As CNetStream::FrameRoom, in `buffer` (the caller commits there).
    std::uint8_t* FrameRoom(PackBufer& buffer, std::int32_t length, bool& failed);
    // As CNetStream::PlaceFrame, in `buffer`.
    PlacedFrame PlaceFrame(PackBufer& buffer, MMORPG::MMORPGPacket& packet,
                           std::vector<std::uint8_t>& spill);
    // Drops what is buffered and gives the gathering buffer's memory back (a closed connection).
    void ReleaseBuffer() {
        buffer_.Clear();
        buffer_.Release();
    }

    const PackBufer& Buffer() const { return buffer_; }
    std::uint32_t Index() const { return index_; }
    void SetIndex(std::uint32_t index) { index_ = index; }
    // Whether the gathered bytes go to the service with SendQueued (written by its I/O thread)
    // instead of Send (written from this thread when the connection has nothing waiting).
    void SetQueued(bool queued) { queued_ = queued; }

  private:
    // 1 when the service took the bytes, else 0.
    std::int32_t Send(const std::uint8_t* bytes, std::int32_t length);
    std::int32_t SendBufImpl(PackBufer& buffer, const void* bytes, std::int32_t length);

    INetService* service_;
    std::uint32_t index_;
    bool queued_ = false;
    PackBufer buffer_;
};
