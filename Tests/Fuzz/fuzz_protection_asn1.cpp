// Protected-file DER from arbitrary bytes: the bounded reader never reads out of bounds, what it keeps
// is what stood in the input, and the certificate and file walkers on top of it only throw their
// own errors.
#include "protection/CertificateFileProtection.hpp"
#include "protection/FileProtectionError.hpp"
#include "protection/ProtectionASN1.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

// Every kept encoding starts with the element's tag and lies inside the input; value readers only
// throw FileProtectionError.
void check(const ProtectionASN1& e, ByteView input, int depth) {
    if (depth > 23) std::abort();
    if (!e.encoded.empty()) {
        if (e.encoded[0] != e.tag || e.encoded.size() > 65'536) std::abort();
        if (std::search(input.begin(), input.end(), e.encoded.begin(), e.encoded.end()) == input.end()) std::abort();
    }
    if (e.isConstructed() && !e.content.empty()) std::abort();
    if (!e.isConstructed() && !e.children.empty()) std::abort();
    try {
        (void)e.integerValue();
    } catch (const FileProtectionError&) {}
    try {
        const Bytes octets = e.octets(true);
        if (octets.size() > input.size()) std::abort();
    } catch (const FileProtectionError&) {}
    for (const ProtectionASN1& child : e.children) check(child, input, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    try {
        const ProtectionASN1 root = ProtectionASN1::parse(input);
        if (size <= 65'536 && root.tag != 0x04 &&
            !std::equal(root.encoded.begin(), root.encoded.end(), input.begin(), input.end()))
            std::abort();
        check(root, input, 0);
    } catch (const FileProtectionError&) {}
    try {
        const auto list = ProtectionASN1::elements(input);
        if (list.size() > 128) std::abort();
        for (const ProtectionASN1& e : list) check(e, input, 0);
    } catch (const FileProtectionError&) {}
    // The same bytes as a recipient certificate, and as a certificate-encrypted file for a fixed
    // recipient (the unwrap step is never reached unless a recipient matches).
    try {
        CertificateFileProtection::validateRecipient(input, CertificateRecipientPolicy::encryptionCertificate);
    } catch (const FileProtectionError&) {}
    try {
        (void)CertificateFileProtection::decrypt(input, input, CertificateRecipientPolicy::cardPublicKey,
                                                 [](ByteView) { return SecureBytes(16, 0); });
    } catch (const FileProtectionError&) {}
    return 0;
}
