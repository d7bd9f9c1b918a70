// Arbitrary text as an XML signature document: no read outside the input, no crash, at most one
// report, and a report never vouches for content while documents are missing.
#include "core/TextEncoding.hpp"
#include "signing/Validator.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    const std::map<std::string, Bytes> files = {{"f.txt", bytesOf("signed content")}, {"a&b.txt", {}}};
    const auto raw = Validator::verifyXAdES(textOf(bytes), files);
    const auto reports = Validator::validateXAdES(bytes, files);
    if (raw.size() > 1 || reports.size() > 1) std::abort();
    if (!text::isValidUTF8(bytes) && !reports.empty()) std::abort();
    for (const Validator::Report& r : reports) {
        if (r.kind != "XAdES") std::abort();
        if (r.level != "XAdES-BES" && r.level != "XAdES-T" && r.level != "XAdES-C") std::abort();
        if (r.contentIntact && !r.missingDetachedReferences.empty()) std::abort();
        if (r.timestampTime.has_value() == (r.level == "XAdES-BES")) std::abort();
        (void)r.summary();
    }
    return 0;
}
