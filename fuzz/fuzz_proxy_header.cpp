// Fuzzes the PROXY header parser (and the trusted-source list on the same bytes): reads stay
// within the input, a complete header is complete on exactly its own bytes, and an address it
// gives survives a round trip through the builders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "client/proxy_header.h"
#include "client/proxy_source_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    ProxyHeader header;
    const ProxyHeader::Status status = header.Parse(bytes);
    if (status == ProxyHeader::Status::kNeedMore && size >= ProxyHeader::kMaxLength) std::abort();
    if (status == ProxyHeader::Status::kComplete) {
        if (header.Length() == 0 || header.Length() > size ||
            header.Length() > ProxyHeader::kMaxLength) {
            std::abort();
        }
        ProxyHeader again;
        if (again.Parse(bytes.first(header.Length())) != ProxyHeader::Status::kComplete ||
            again.SourceText() != header.SourceText()) {
            std::abort();
        }
        if (header.HasAddress()) {
            const std::string& source = header.SourceText();
            const std::string destination = header.IsIPv6() ? "::1" : "127.0.0.1";
            for (const std::string& built :
                 {ProxyHeader::BuildV1(source, destination, header.SourcePort(), 1),
                  ProxyHeader::BuildV2(source, destination, header.SourcePort(), 1)}) {
                ProxyHeader round;
                const std::span<const std::uint8_t> view(
                    reinterpret_cast<const std::uint8_t*>(built.data()), built.size());
                if (round.Parse(view) != ProxyHeader::Status::kComplete ||
                    round.SourceText() != source || round.SourcePort() != header.SourcePort()) {
                    std::abort();
                }
            }
        }
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ProxySourceList list = ProxySourceList::Parse(text, nullptr);
    (void)list.Contains(header.SourceText());
    (void)list.Text();
    return 0;
}
