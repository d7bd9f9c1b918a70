// Arbitrary bytes as a downloaded CRL and as a certificate naming a CRL address: no read outside the
// input, no crash, and what is read can be written into a signature.
#include "core/TextEncoding.hpp"
#include "signing/XAdESProperties.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

bool digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ascii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    if (const auto info = XAdESProperties::crlInfo(bytes)) {
        if (!digits(info->number) || !ascii(info->issuer)) std::abort();
        if (!text::isValidUTF8(bytesOf(info->issueTime))) std::abort();
    }
    if (const auto url = XAdESProperties::crlURL(bytes)) {
        if (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0) std::abort();
    }
    for (std::size_t offset : {std::size_t{0}, size / 2, size})
        if (!text::isValidUTF8(bytesOf(XAdESProperties::asn1TimeText(bytes, offset)))) std::abort();
    return 0;
}
