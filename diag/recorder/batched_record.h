// BatchedRecord: offers the packets of one batch (a received chunk, a send step) to a recorder
// direction. A packet is recorded at once while recording is on; otherwise it is only counted,
// and the count is added to the direction's counter when the batch ends, or before the next
// packet that is recorded, so that serials stay in order.
//
// The counter's increment is a locked instruction, and a locked instruction waits until every
// store before it has reached the cache: right after a packet was copied into memory last used
// by another core, one increment per packet cost the relay threads a wait per packet.
#pragma once

#include <cstdint>
#include <span>

#include "diag/recorder/pack_recorder.h"

class BatchedRecord {
  public:
    BatchedRecord() = default;
    BatchedRecord(const BatchedRecord&) = delete;
    BatchedRecord& operator=(const BatchedRecord&) = delete;
    ~BatchedRecord() { Flush(); }

    void Record(OneWayPackRec& direction, std::span<const std::uint8_t> bytes,
                std::uint32_t sessionId, std::int32_t packOrder) {
        if (direction_ != &direction) {
            Flush();
            direction_ = &direction;
        }
        if (!direction.enabled()) {
            ++pending_;
            return;
        }
        Flush();
        direction.record(bytes, sessionId, packOrder);
    }
    // Adds the packets counted so far to their direction's counter.
    void Flush() {
        if (pending_ == 0) return;
        direction_->count(pending_);
        pending_ = 0;
    }

  private:
    OneWayPackRec* direction_ = nullptr;
    std::uint32_t pending_ = 0;
};
