// PackBufer.
#include "packet/pack_buffer.h"

#include <cstring>

#include "diag/log.h"

// A negative capacity becomes 0, and Room then refuses every length, since 0 + length always
// exceeds -2.
PackBufer::PackBufer(std::int32_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {
    if (capacity > 65536) {
        diag::GetLog().logWarn("%s Huge Packet Len:%d", VEVIDOR_POS(), capacity);
    }
}

bool PackBufer::Append(const void* bytes, std::int32_t length) {
    // Length 0 copies and allocates nothing and only tells whether the fill is still within the
    // usable limit.
    if (length == 0) return fill_ <= capacity_ - 2;
    std::uint8_t* at = Room(length);
    if (at == nullptr) return false;
    std::memcpy(at, bytes, static_cast<std::size_t>(length));
    fill_ += length;
    return true;
}

std::uint8_t* PackBufer::Room(std::int32_t length) {
    if (length < 0) return nullptr;
    // The sum is 64-bit so a length near INT32_MAX cannot wrap. The last two bytes stay free: with
    // capacity 8192 and fill 8000, at most 190 more fit.
    if (static_cast<std::int64_t>(fill_) + length > static_cast<std::int64_t>(capacity_) - 2) {
        return nullptr;
    }
    if (data_ == nullptr) {
        data_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity_));  // zeroed
    }
    return data_.get() + fill_;
}

void PackBufer::Clear() {
    // Only the filled part can be non-zero.
    if (data_ != nullptr) std::memset(data_.get(), 0, static_cast<std::size_t>(fill_));
    fill_ = 0;
}

void PackBufer::Release() {
    // With bytes still buffered the memory is kept, so Release never loses them.
    if (fill_ == 0) data_.reset();
}
