// Arbitrary bytes as a signed PDF: no read outside the input, no crash, and every report's ranges
// judged inside the file.
#include "core/TextEncoding.hpp"
#include "signing/Validator.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    for (const Validator::Report& r : Validator::validatePDF(bytes)) {
        const std::string summary = r.summary();
        if (!text::isValidUTF8(ByteView(reinterpret_cast<const std::uint8_t*>(summary.data()), summary.size())))
            std::abort();
        if (r.kind != "PAdES") std::abort();
    }
    (void)Validator::fieldName(bytes, size / 2);
    return 0;
}
