// PackBufer: a fixed byte buffer that gathers small packets for one network write.
//
//   [0 ........ FillCount) filled | [FillCount ... capacity) zero
//   Append accepts while FillCount + length <= capacity - 2.
//
// The memory is taken by the first Append that brings bytes and can be given back with Release
// while nothing is buffered, so that a connection without traffic costs no buffer.
#pragma once

#include <cstdint>
#include <memory>

class PackBufer {
  public:
    // A capacity above 65536 is logged ("Huge Packet Len") but kept. Nothing is allocated yet.
    explicit PackBufer(std::int32_t capacity);
    PackBufer(const PackBufer&) = delete;
    PackBufer& operator=(const PackBufer&) = delete;

    // Copies the bytes behind the filled part; false (nothing copied) when they do not fit.
    bool Append(const void* bytes, std::int32_t length);
    // Room for `length` bytes behind the filled part, under the same rule as Append (null when
    // they do not fit), so that a frame can be written in place; Commit then adds the bytes
    // written there (at most `length`) to the fill count.
    std::uint8_t* Room(std::int32_t length);
    void Commit(std::int32_t length) { fill_ += length; }
    // Zeroes the buffer; the fill count becomes 0.
    void Clear();
    // Gives the memory back when nothing is buffered (the next Append takes it again).
    void Release();

    // Null until the first Append with bytes (and after Release).
    const std::uint8_t* Data() const { return data_.get(); }
    std::int32_t FillCount() const { return fill_; }
    std::int32_t Capacity() const { return capacity_; }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::int32_t capacity_;
    std::int32_t fill_ = 0;
};
