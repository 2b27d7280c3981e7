// StreamHead: the PROXY header and the forwarding header in front of a client's stream.
#include "client/stream_head.h"

#include <algorithm>
#include <string_view>

#include "client/proxy_header.h"

namespace {

constexpr std::string_view kForwardMark = "tgw_l7_forward";

// The end of the header's empty line ("\r\n\r\n" or "\n\n") in text, npos when none yet.
std::size_t HeaderEnd(std::string_view text) {
    const std::size_t crlf = text.find("\r\n\r\n");
    const std::size_t lf = text.find("\n\n");
    const std::size_t a = crlf == std::string_view::npos ? crlf : crlf + 4;
    const std::size_t b = lf == std::string_view::npos ? lf : lf + 2;
    return std::min(a, b);
}

}  // namespace

void StreamHead::Begin(bool expectProxyHeader) {
    {
        std::lock_guard<std::mutex> guard(m_AddressLock);
        m_RelayedIP.clear();
    }
    m_ProxyBytes.clear();
    m_Proxy.store(expectProxyHeader ? kAwaited : kOff);
}

std::string StreamHead::RelayedAddress() const {
    std::lock_guard<std::mutex> guard(m_AddressLock);
    return m_RelayedIP;
}

const char* StreamHead::FailProxyHeader() {
    std::uint8_t awaited = kAwaited;
    if (!m_Proxy.compare_exchange_strong(awaited, kFailed)) return nullptr;
    const char* what = m_ProxyBytes.empty() ? "missing" : "incomplete";
    m_ProxyBytes.clear();
    return what;
}

StreamHead::ProxyStep StreamHead::TakeProxyHeader(const std::uint8_t* bytes, std::size_t length,
                                                  std::size_t* used) {
    const std::uint8_t stage = m_Proxy.load();
    *used = length;
    if (stage == kOff) {
        *used = 0;
        return ProxyStep::kOff;
    }
    if (stage == kFailed) return ProxyStep::kDropped;
    // Only what a header can hold is kept: a longer stream is judged on its first bytes.
    const std::size_t kept = m_ProxyBytes.size();
    const std::size_t take = std::min(length, ProxyHeader::kMaxLength - kept);
    m_ProxyBytes.insert(m_ProxyBytes.end(), bytes, bytes + take);

    ProxyHeader header;
    const ProxyHeader::Status status = header.Parse(m_ProxyBytes);
    if (status == ProxyHeader::Status::kNeedMore) return ProxyStep::kHeld;
    if (status != ProxyHeader::Status::kComplete) {
        m_Proxy.store(kFailed);
        m_ProxyBytes.clear();
        return status == ProxyHeader::Status::kOversized ? ProxyStep::kOversized
                                                         : ProxyStep::kMalformed;
    }
    // The client's own bytes start after the header, within this chunk.
    *used = header.Length() - kept;
    m_ProxyBytes.clear();
    if (header.GetCommand() == ProxyHeader::Command::kLocal) {
        m_Proxy.store(kFailed);  // nothing of it is a client's
        return ProxyStep::kLocal;
    }
    if (header.HasAddress()) {
        std::lock_guard<std::mutex> guard(m_AddressLock);
        m_RelayedIP = header.SourceText();
    }
    m_Proxy.store(kOff);
    return ProxyStep::kAddressKnown;
}

bool StreamHead::HasForwardMark(const std::uint8_t* bytes, std::size_t length) {
    const std::string_view chunk(reinterpret_cast<const char*>(bytes), length);
    return chunk.find(kForwardMark) != std::string_view::npos;
}

void StreamHead::ResetForward() {
    m_Forward = Forward::kNone;
    std::string().swap(m_ForwardText);
}

StreamHead::ForwardStep StreamHead::TakeForwardHeader(const std::uint8_t* bytes, std::size_t length,
                                                      bool streamStart, std::size_t* used,
                                                      std::string* taken) {
    // The header comes before anything else of the stream, and only once.
    if (!streamStart) return ForwardStep::kNone;
    if (m_Forward != Forward::kCollecting &&
        (m_Forward != Forward::kNone || !HasForwardMark(bytes, length))) {
        return ForwardStep::kNone;
    }
    const std::size_t before = m_ForwardText.size();
    const std::size_t room = kMaxForwardHeader - before;
    m_ForwardText.append(reinterpret_cast<const char*>(bytes), std::min(length, room));
    // The empty line may straddle two chunks: the whole header (at most 1 KB) is searched.
    const std::size_t end = HeaderEnd(m_ForwardText);
    if (end == std::string::npos) {
        if (m_ForwardText.size() >= kMaxForwardHeader) {
            std::string().swap(m_ForwardText);
            return ForwardStep::kBroken;
        }
        m_Forward = Forward::kCollecting;
        return ForwardStep::kWaiting;
    }
    *used = end - before;
    m_ForwardText.resize(end);
    m_Forward = Forward::kTaken;
    taken->swap(m_ForwardText);
    std::string().swap(m_ForwardText);
    return ForwardStep::kDone;
}
