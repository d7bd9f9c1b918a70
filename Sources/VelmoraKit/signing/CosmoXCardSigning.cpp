/*
 * Connects a card to the PDF signer: the certificate is read first, and the card is called back
 * for the signature through a lambda. The PIN is presented only in that callback, just before the
 * card signs.
 */
#include "signing/CosmoXCardSigning.hpp"

#include "core/CardError.hpp"
#include "core/VmLog.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/PhoneSignerDigestPolicy.hpp"

namespace velmora {

Bytes signPDF(CosmoXCard& card, ByteView pdf, std::string_view pin) {
    card.authenticate();
    card.selectMF();
    card.selectGenericADF();
    const Bytes certificate = card.readCertificate();
    VmLog::info("Certificate: " + std::to_string(certificate.size()) + " bytes");
    VmLog::debug("  [PAdES: starting signPDF...]");
    // The lambda captures by reference, so the characters behind pin must stay valid until this
    // call returns.
    Bytes signedPDF = PAdESSigner().signPDF(pdf, certificate, std::nullopt, std::nullopt, [&](ByteView digestInfo) {
        VmLog::debug("  [CLOSURE: signing with card, digestInfo=" + std::to_string(digestInfo.size()) + "B]");
        card.selectGenericADF();
        card.verifyPIN(pin);
        Bytes signature = card.sign(digestInfo);
        // A signature that does not verify would produce a document every validator rejects.
        if (!PhoneSignerDigestPolicy::verify(signature, digestInfo, certificate))
            throw CardError::signFailed("The card returned a signature that does not verify");
        return signature;
    });
    VmLog::debug("  [PAdES: signPDF returned " + std::to_string(signedPDF.size()) + "B]");
    return signedPDF;
}

}  // namespace velmora
