// Feeds arbitrary bytes to the trust-services response reader, the chunked decoder and the URL
// parser: they must never read out of bounds, and a body is never longer than what it came from.
#include "signing/TrustServices.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    try {
        const Bytes body = TrustServices::responseBody(bytes, "http://fuzz/");
        if (body.size() > size) std::abort();
    } catch (const TrustServices::NetworkError&) {}
    try {
        const Bytes decoded = TrustServices::decodeChunked(bytes, "http://fuzz/");
        if (decoded.size() > size) std::abort();
    } catch (const TrustServices::NetworkError&) {}
    const auto url = TrustServices::parseURL(textOf(bytes));
    if (url) {
        if (url->host.empty() || url->target.empty() || url->target.front() != '/') std::abort();
        for (char c : url->host + url->target)
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
    }
    return 0;
}
