/*
 * Signs a PDF with the one connected card that holds the configured certificate and stores the
 * result under a fresh name. Before the card signs, a gate writes a marker file into the output
 * directory; it is removed only once the signed file is written. An attempt that breaks off in
 * between leaves the marker, and a later one cannot create it again and is refused. Within the
 * process a flag does the same from the first failure on.
 */
#include "VelmoraMCP/UnattendedSigning.hpp"

#include "VelmoraMCP/MCPFailure.hpp"
#include "VelmoraMCP/MCPServer.hpp"
#include "VelmoraMCP/UUID.hpp"
#include "core/CardError.hpp"
#include "core/PCSCTransport.hpp"

#include <algorithm>

namespace velmora::mcp {

namespace {

using Failure = MCPFailure::Kind;

// The result is compared with certificate_ exactly, so that value has to be lower-case hexadecimal
// as well.
std::string lowerHex(ByteView bytes) {
    std::string text = hexString(bytes);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// What the agent is told of a failure once the signing step has begun.
MCPFailure reported(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MCPFailure& e) {
        // Other kinds fall through to outcomeUnknown: a failed write of the output, for one, comes
        // after the card has already signed.
        if (e.kind() == Failure::signingDisabled) return MCPFailure(Failure::signingDisabled);
    } catch (const CardError& e) {
        // Only these three card errors are passed on by name; every other one becomes
        // outcomeUnknown.
        switch (e.kind()) {
            case CardError::Kind::wrongPIN: return MCPFailure(Failure::pinIncorrect);
            case CardError::Kind::pinBlocked: return MCPFailure(Failure::pinBlocked);
            case CardError::Kind::cardChanged: return MCPFailure(Failure::cardChanged);
            default: break;
        }
    } catch (...) {}
    return MCPFailure(Failure::outcomeUnknown);
}

}  // namespace

UnattendedSigningGate::UnattendedSigningGate(std::shared_ptr<const TrustedRoot> root) : root_(std::move(root)) {}

// The exclusive write is both test and lock: it fails when a marker exists, whichever process left
// it. A second begin without complete is refused before that.
void UnattendedSigningGate::begin() {
    if (token_) throw MCPFailure(Failure::signingDisabled);
    const std::string text = freshUUID();
    Bytes token(text.begin(), text.end());
    try {
        root_->writeExclusive(markerName, token);
    } catch (...) {
        throw MCPFailure(Failure::signingDisabled);
    }
    // Set only once the marker is on disk, so complete() cannot succeed after a failed begin.
    token_ = std::move(token);
}

void UnattendedSigningGate::complete() {
    if (!token_) throw MCPFailure(Failure::signingDisabled);
    Bytes marker;
    try {
        // The marker holds a 36-character UUID, well within the 128 bytes allowed.
        marker = root_->read(markerName, 128, true);
    } catch (...) {
        throw MCPFailure(Failure::signingDisabled);
    }
    // Only a marker with this gate's own token may be removed; one written by another process
    // stays.
    if (marker != *token_) throw MCPFailure(Failure::signingDisabled);
    try {
        root_->remove(markerName);
    } catch (...) {
        throw MCPFailure(Failure::signingDisabled);
    }
    // Cleared last, which opens the gate for the next signature; after any failure above, the
    // token stays and begin() keeps refusing.
    token_.reset();
}

// The gate is built from the member output_ because the parameter has been moved from by then.
// Members are initialised in order of declaration, so output_ has to be declared before gate_.
UnattendedSigningTransport::UnattendedSigningTransport(std::string certificate,
                                                       std::shared_ptr<const TrustedRoot> output,
                                                       AutomationCredentialSource credentials)
    : certificate_(std::move(certificate)),
      output_(std::move(output)),
      credentials_(std::move(credentials)),
      gate_(output_) {
    // No other program reaches the card while a signature is made.
    service_.transportFactory = [](const std::optional<std::string>& reader) -> std::shared_ptr<CardTransport> {
        return std::make_shared<PCSCTransport>(reader, true);
    };
}

// The given name is not used: the output gets a fresh UUID, so two documents of the same name do
// not collide.
JSON UnattendedSigningTransport::sign(ByteView pdf, const std::string&) {
    if (disabled_) throw MCPFailure(Failure::signingDisabled);
    static constexpr std::string_view header = "%PDF-";
    if (pdf.size() > static_cast<std::size_t>(MCPServer::maximumDocumentBytes) || pdf.size() < header.size() ||
        !std::equal(header.begin(), header.end(), pdf.begin()))
        throw MCPFailure(Failure::invalidArgument);

    std::vector<SigningService::CardEntry> matching;
    for (SigningService::CardEntry& entry : service_.listCards())
        if (lowerHex(sha256(entry.certificate.der)) == certificate_) matching.push_back(std::move(entry));
    // None and several are alike: the card to sign with is not known.
    if (matching.size() != 1) throw MCPFailure(Failure::noCard);
    const SigningService::CardEntry& card = matching.front();

    // Fetched before the guarded part: if no PIN can be had, nothing was begun, no marker is left
    // and signing stays enabled.
    SecureString pin = credentials_.pin();
    try {
        gate_.begin();
        const Bytes signedPDF =
            service_.signPDF(pdf, pin.view(), card.reader, card.certificate.sha1Hex, std::nullopt, certificate_, {});
        // The PIN is not needed after the signature, so it is wiped before the slower work on
        // disk.
        pin.clear();
        const std::string file = freshUUID() + ".pdf";
        output_->writeExclusive(file, signedPDF);
        // Comes after the write, so a missing marker implies that the signed file was stored.
        gate_.complete();
        return {{"state", "completed"},
                {"inputSHA256", hexString(sha256(pdf))},
                {"outputSHA256", hexString(sha256(signedPDF))},
                {"output", {{"rootId", outputRoot}, {"relativePath", file}}}};
    } catch (...) {
        // Whatever happened on the card or on disk is not known for sure: no more signing here, and
        // the marker left behind stops every later process too.
        disabled_ = true;
        throw reported(std::current_exception());
    }
}

}  // namespace velmora::mcp
