// Where a bridge signature comes from: a card in a reader (through the card gateway's frame), a
// contactless card the host opens, or a remote card the host offers; and the checks that the
// signature really comes from the chosen card before anything embeds it. Runs on
// "kavro-server-work".
#include "bridge/BridgeSigning.hpp"
#include "bridge/BridgeText.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/CardError.hpp"
#include "core/ContactlessCertificateReader.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/PhoneSignerDigestPolicy.hpp"

namespace velmora {

namespace {

// rfind with position 0 matches only at the start, so "nfc:3fa9" is contactless and "x nfc:3fa9"
// is not. A missing reader is not contactless either.
bool isContactless(const std::optional<std::string>& reader) { return reader && reader->rfind("nfc:", 0) == 0; }

}  // namespace

std::string lowerSHA1(ByteView der) { return bridgetext::asciiLower(hexString(sha1(der))); }

PAdESSigner::SignBlock cardSignBlock(CosmoXCard& card, const Bytes& certificate,
                                     const std::optional<std::string>& reader) {
    // The card and the certificate are captured by reference and must outlive the block; the
    // callers below finish signing before their local certificate goes out of scope. The
    // contactless flag is worked out once and copied, so the block does not depend on the reader
    // string.
    return [&card, &certificate, contactless = isContactless(reader)](ByteView digestInfo) {
        Bytes signature = card.sign(digestInfo);
        // Checked against the certificate that will be embedded, so a signature from another key
        // stops here and never reaches the document.
        if (!PhoneSignerDigestPolicy::verify(signature, digestInfo, certificate))
            throw CardError::signFailed("The card returned a signature that does not verify");
        // A contactless card is let go before the time-stamp and OCSP requests.
        if (contactless) card.disconnect();
        return signature;
    };
}

PAdESSigner::SignBlock remoteSignBlock(const VelmoraServer::RemoteCard& card, const BridgeRequest& request,
                                       const std::string& batch) {
    // All three captures are references, so the card, the request and the batch must stay alive
    // for as long as the block may be called.
    return [&card, &request, &batch](ByteView digestInfo) {
        Bytes signature = card.sign(digestInfo, request, batch);
        if (!PhoneSignerDigestPolicy::verify(signature, digestInfo, card.certificate.der))
            throw CardError::signFailed("The signature does not belong to the chosen card");
        return signature;
    };
}

// An unset callback and a callback that offers no card both give an empty result, while an
// exception from the callback passes through to the caller.
std::optional<VelmoraServer::RemoteCard> VelmoraServer::signingSource() {
    if (!remoteCard) return std::nullopt;
    return remoteCard();
}

BridgeRequest VelmoraServer::remoteRequest(const BridgeRequest& request, const RemoteCard& card) const {
    // Only the request's hash is lowered, so the comparison relies on sha1Hex being lower case
    // already. A request that names no certificate accepts whichever card is offered.
    if (request.certificateSHA1 && bridgetext::asciiLower(*request.certificateSHA1) != card.certificate.sha1Hex)
        throw CardError::cardChanged();
    // The flag is set on a copy; the caller's request stays as it was.
    BridgeRequest remote = request;
    remote.remoteCard = true;
    return remote;
}

VelmoraServer::CardResult VelmoraServer::withBridgeCard(const std::optional<std::string>& reader,
                                                        const std::optional<Bytes>& pageCertificate,
                                                        const CardBody& body) {
    // A named ordinary reader and no reader at all both go to the signing service, which opens the
    // card itself; the rest of this method handles contactless cards only.
    if (!isContactless(reader))
        return SigningService::shared().withCard(reader, {}, [&](CosmoXCard& card) { return body(card); });

    // Drops the four characters of "nfc:", so "nfc:3fa9..." leaves "3fa9...", which must equal a
    // listed sha1Hex exactly, including case.
    const std::string key = reader->substr(4);
    if (!contactlessCertificates) throw CardError::noCard();
    std::optional<SigningService::CertificateSummary> summary;
    for (auto& listed : contactlessCertificates()) {
        if (listed.sha1Hex == key) {
            summary = std::move(listed);
            break;
        }
    }
    if (!summary || !openContactlessCard) throw CardError::noCard();
    // Compared before the card is opened, so a page holding another certificate is refused without
    // contacting any card.
    if (pageCertificate && *pageCertificate != summary->der) throw CardError::cardChanged();
    const std::shared_ptr<CardTransport> transport = openContactlessCard(summary->der);
    if (!transport) throw CardError::noCard();
    try {
        transport->beginTransaction();
        // The card now presented need not be the one that was listed. Its certificate is read and
        // compared before authenticate and body run, so a different card gets no further.
        if (ContactlessCertificateReader::read(*transport) != summary->der) throw CardError::cardChanged();
        CosmoXCard card(transport);
        card.authenticate();
        // The result is complete before the transaction ends, so body must do all its work with
        // the card inside this call. It may already have disconnected the card, as cardSignBlock
        // does after a contactless signature.
        CardResult result = body(card);
        transport->endTransaction();
        transport->disconnect();
        return result;
    } catch (...) {
        // The failure is reported while the transport is still connected, before the two closing
        // calls. For other kinds of transport the cast gives null and nothing is reported.
        if (auto* reporting = dynamic_cast<ContactlessBridgeTransport*>(transport.get()))
            reporting->reportFailure(std::current_exception());
        transport->endTransaction();
        transport->disconnect();
        // Rethrows the original exception, so the caller sees the same error that was reported.
        throw;
    }
}

VelmoraServer::CardResult VelmoraServer::signPDFOnCard(CosmoXCard& card, const ResolvedPIN& resolved,
                                                       const std::optional<std::string>& expectedSHA1, ByteView pdf,
                                                       const std::optional<Bytes>& pageCertificate,
                                                       const std::optional<PDFStampPlacement>& placement,
                                                       const std::optional<std::string>& reader) {
    // The view points into expectedSHA1 without copying it, which holds because that argument
    // outlives the call below. When it is empty, prepareForSigning is given no hash to match.
    std::optional<std::string_view> expected;
    if (expectedSHA1) expected = *expectedSHA1;
    const Bytes certificate = card.prepareForSigning(resolved.pin.view(), expected);
    // The page's certificate goes into the signature only when it is the card's own.
    if (pageCertificate && *pageCertificate != certificate) throw CardError::cardChanged();
    // The same certificate goes to the signer and to the sign block, so each signature is verified
    // against exactly what the PDF will carry.
    Bytes signedPDF =
        PAdESSigner().signPDF(pdf, certificate, std::nullopt, placement, cardSignBlock(card, certificate, reader));
    return {std::move(signedPDF), lowerSHA1(certificate)};
}

// The file route passes no reader: its contactless card stays connected until the frame ends.
VelmoraServer::CardResult VelmoraServer::signXAdESOnCard(CosmoXCard& card, const ResolvedPIN& resolved,
                                                         const std::optional<std::string>& expectedSHA1,
                                                         const std::vector<XAdESInputFile>& files,
                                                         const XAdESChoice& choice,
                                                         const std::optional<Bytes>& pageCertificate,
                                                         const std::optional<std::string>& reader) {
    std::optional<std::string_view> expected;
    if (expectedSHA1) expected = *expectedSHA1;
    // Comes first because the certificate it returns is needed for the page comparison, the sign
    // block and the hash in the result.
    const Bytes certificate = card.prepareForSigning(resolved.pin.view(), expected);
    if (pageCertificate && *pageCertificate != certificate) throw CardError::cardChanged();
    // With no reader the sign block treats the card as not contactless and leaves it connected
    // after signing; with an "nfc:" reader it disconnects after the first signature.
    Bytes xml = signXAdES(files, choice, certificate, cardSignBlock(card, certificate, reader));
    return {std::move(xml), lowerSHA1(certificate)};
}

}  // namespace velmora
