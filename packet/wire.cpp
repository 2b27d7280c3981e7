// The logging end of the record convention.
#include "packet/wire.h"

#include "diag/client_text.h"
#include "diag/log.h"

namespace wire {

void LogRecordMismatch(const char* typeName, std::span<const std::uint8_t> given) {
    std::string format = "Error in ";
    format += typeName;
    format += " : %s ";
    std::string dump = diag::ClientHex(given);
    diag::GetLog().logWarn(format.c_str(), dump.c_str());
}

// Decides what a finished record read reports: 0 after an overrun, the position reached when no
// length is expected or it matches, otherwise onMismatch; every failure case logs the whole input.
std::size_t FinishRead(const char* typeName, const Reader& reader, std::size_t expected,
                       std::size_t onMismatch) {
    if (reader.overrun()) {
        LogRecordMismatch(typeName, reader.input());
        return 0;
    }
    // With expected 12 and position 12 this returns 12; position 10 falls through and returns
    // onMismatch.
    if (expected == 0 || expected == reader.position()) return reader.position();
    LogRecordMismatch(typeName, reader.input());
    return onMismatch;
}

}  // namespace wire
