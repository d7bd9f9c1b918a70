// Arbitrary bytes as a verification CMS: no read outside the input, valid UTF-8 in every text, and
// the signer chosen from the certificate set stays a part of it.
#include "core/TextEncoding.hpp"
#include "signing/Validator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

using namespace velmora;

namespace {

void checkUTF8(const std::string& s) {
    if (!text::isValidUTF8(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    if (const auto parts = Validator::parseCMS(bytes)) {
        if (parts->signingTime) checkUTF8(*parts->signingTime);
        if (parts->tstGenTime) checkUTF8(*parts->tstGenTime);
        if (parts->tstGenTime && !parts->hasTimestamp) std::abort();
        if (parts->attrsContent.size() > size || parts->signature.size() > size) std::abort();
        if (const auto signer = Validator::signerCertificate(*parts)) {
            // An empty set gives an empty certificate; any other is a part of the set.
            if (!parts->cert || signer->size() > parts->cert->size()) std::abort();
            if (!signer->empty() && std::search(parts->cert->begin(), parts->cert->end(), signer->begin(),
                                                signer->end()) == parts->cert->end())
                std::abort();
        }
    }
    // The whole verdict, BER re-encoding included, over the bytes as content.
    const Validator::Report r = Validator::verifyPDFSignature(bytes, bytes.first(size / 2), "Signature1", "PAdES");
    checkUTF8(r.summary());
    return 0;
}
