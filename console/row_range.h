// RowEnd: the end of a page of rows [first, first + count) within total, added in 64 bits so
// that a first row near the int range (as a client may ask) never overflows.
#pragma once

#include <algorithm>
#include <cstdint>

namespace console {

inline int RowEnd(int first, int count, std::int64_t total) {
    return static_cast<int>(std::min<std::int64_t>(std::int64_t{first} + count, total));
}

}  // namespace console
