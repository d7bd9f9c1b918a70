// Arbitrary bytes as an OCSP answer: no read outside the input, no crash, and a responder name and
// time that can be written into a signature.
#include "core/TextEncoding.hpp"
#include "signing/XAdESProperties.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const auto info = XAdESProperties::ocspInfo(ByteView(data, size))) {
        for (char c : info->responderName)
            if (static_cast<unsigned char>(c) >= 0x80) std::abort();
        if (!text::isValidUTF8(bytesOf(info->producedAt))) std::abort();
    }
    return 0;
}
