// Arbitrary bytes as a certificate for the report details and the name and serial rendering: no
// read outside the input, valid UTF-8 labels and values.
#include "core/TextEncoding.hpp"
#include "signing/CertificateRendering.hpp"
#include "signing/Validator.hpp"

#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

void checkUTF8(const std::string& s) {
    if (!text::isValidUTF8(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) std::abort();
}

// Rendered values are ASCII: every byte outside 20-7E is written \XX.
void checkPrintable(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    for (const auto& [label, value] : Validator::certificateDetails(bytes)) {
        checkUTF8(label);
        checkUTF8(value);
    }
    const auto rendered = CertificateRendering::issuerSerial(bytes);
    checkPrintable(rendered.issuerXML);
    checkPrintable(rendered.issuerDisplay);
    checkPrintable(rendered.serialDecimal);
    checkPrintable(CertificateRendering::distinguishedName(bytes, CertificateRendering::NameForm::display));
    (void)Validator::subjectCN(bytes);
    (void)Validator::verifyChain(bytes);
    return 0;
}
