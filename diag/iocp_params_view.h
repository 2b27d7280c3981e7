// CIOCPParamsView: the 38 lines of the client network service's statistics, each a fixed label
// with the current value, four of them also with the change since the previous refresh.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/net_service.h"

namespace diag {

class CIOCPParamsView {
  public:
    static constexpr int kRowCount = netsvc::kStatCount;
    // Bytes of one network message object and the divisor the megabyte figure of row 15 uses.
    static constexpr std::uint64_t kMsgObjectBytes = 4112;
    static constexpr std::uint64_t kRow15Divisor = 2072576;

    // service: borrowed, may be null (then refresh does nothing); said through logFatal.
    explicit CIOCPParamsView(INetService* service);
    CIOCPParamsView(const CIOCPParamsView&) = delete;
    CIOCPParamsView& operator=(const CIOCPParamsView&) = delete;

    // Reads ids 1, 2, 12 and 13, computes their changes against the previous refresh (the
    // first refresh reports the whole total) and takes the 38 row texts. Main loop only.
    void refresh();
    // The row texts of the last refresh: none before the first, then always 38.
    const std::vector<std::string>& rows() const { return rows_; }
    // Changes computed at the last refresh: receive bytes, send bytes, pop-receive, pop-send.
    const std::array<std::uint64_t, 4>& changes() const { return changes_; }

    // The text of row id for the value and the last changes (the table of the view).
    static std::string RowText(int id, std::uint64_t value,
                               const std::array<std::uint64_t, 4>& changes);

  private:
    std::uint64_t changeOf(std::uint64_t& stored, std::uint64_t now);

    // Stored totals of ids 12, 13, 1 and 2, in this order.
    std::array<std::uint64_t, 4> stored_{};
    std::array<std::uint64_t, 4> changes_{};
    INetService* service_;
    std::vector<std::string> rows_;
};

}  // namespace diag
