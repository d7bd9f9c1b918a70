/*
 * Walks an X.509 certificate from field to field and copies out the serial, both names and the
 * public key bits. Each element's end offset is the start of the next, so the reads must stay in
 * certificate order. The copies are made only after the checks have passed, and the result owns
 * its bytes.
 */
#include "signing/CertFields.hpp"

#include "core/CardError.hpp"
#include "core/DER.hpp"

namespace velmora {

namespace {

Bytes copyOf(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

CertFields CertFields::parse(ByteView certificateDER) {
    const Bytes der = copyOf(certificateDER);
    const ByteView bytes(der);

    // The tag first: input that is not DER at all is named as such rather than by a length error.
    if (!bytes.empty() && bytes[0] != 0x30) throw CardError::signFailed("Invalid certificate");
    // Empty input skips the tag test above and is left to the DER reader to report.
    const DER::Element certificate = DER::parseElement(bytes, 0);

    const DER::Element tbs = DER::parseElement(bytes, certificate.content.lowerBound);
    if (tbs.tag != 0x30 || tbs.range.upperBound > certificate.content.upperBound)
        throw CardError::signFailed("Invalid certificate body");

    // Every field is read inside the TBSCertificate; one that reaches past it is refused rather than
    // read from the outer signature bytes.
    const std::ptrdiff_t tbsEnd = tbs.content.upperBound;
    auto field = [&](std::ptrdiff_t offset) {
        const DER::Element e = DER::parseElement(bytes, offset);
        if (e.range.upperBound > tbsEnd) throw CardError::signFailed("Truncated certificate field");
        return e;
    };

    DER::Element serial = field(tbs.content.lowerBound);
    // A version 1 certificate has no [0] element and starts directly with the serial.
    if (serial.tag == 0xA0) serial = field(serial.range.upperBound);  // explicit version of v2/v3
    if (serial.tag != 0x02) throw CardError::signFailed("Invalid certificate serial");

    // Only the end offset of this element is used, as a stepping stone to the issuer; validity
    // serves the same way for the subject.
    const DER::Element signatureAlgorithm = field(serial.range.upperBound);
    const DER::Element issuer = field(signatureAlgorithm.range.upperBound);
    if (issuer.tag != 0x30) throw CardError::signFailed("Invalid certificate issuer");
    const DER::Element validity = field(issuer.range.upperBound);
    const DER::Element subject = field(validity.range.upperBound);
    if (subject.tag != 0x30) throw CardError::signFailed("Invalid certificate subject");
    const DER::Element spki = field(subject.range.upperBound);
    if (spki.tag != 0x30) throw CardError::signFailed("Invalid certificate key");

    const DER::Element keyAlgorithm = DER::parseElement(bytes, spki.content.lowerBound);
    // Equality means the algorithm fills the whole key structure and leaves no room for the bit
    // string.
    if (keyAlgorithm.range.upperBound >= spki.content.upperBound) throw CardError::signFailed("Missing public key");
    const DER::Element key = DER::parseElement(bytes, keyAlgorithm.range.upperBound);
    // Two content bytes are the minimum: the unused-bits byte and one byte of key. The subspan(1)
    // below relies on this.
    if (key.tag != 0x03 || key.content.count() < 2 || key.range.upperBound > spki.content.upperBound)
        throw CardError::signFailed("SPKI bit string");

    CertFields fields;
    // Tag and length are kept so that the CMS builder can place serial and issuer in the signer
    // identifier unchanged.
    fields.serialTLV = copyOf(DER::elementOf(bytes, serial));
    fields.issuerDER = copyOf(DER::elementOf(bytes, issuer));
    fields.subjectDER = copyOf(DER::elementOf(bytes, subject));
    fields.publicKeyBits = copyOf(DER::contentOf(bytes, key).subspan(1));
    return fields;
}

}  // namespace velmora
