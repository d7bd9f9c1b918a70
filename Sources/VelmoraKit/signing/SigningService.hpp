// The library's gateway to the card: every card operation runs in one frame (card lock, transport,
// USB-token refusal, card application, mutual authentication, work, disconnect, unlock). Also the card
// listing with its per-reader certificate cache, certificate summaries and output naming.
#pragma once

#include "core/Bytes.hpp"
#include "core/CardError.hpp"
#include "core/CardFrame.hpp"
#include "core/CardTransport.hpp"
#include "core/CosmoXCard.hpp"
#include "core/TokenRecognizer.hpp"
#include "signing/PDFStampPlacement.hpp"
#include "signing/Validator.hpp"
#include "signing/XAdESSigner.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class SigningService {
public:
    enum class Step {
        connecting,
        authenticating,
        readingCertificate,
        verifyingPIN,
        signing,
        timestamping,
        writing,
        done
    };
    static std::string_view rawValue(Step step) noexcept;
    static std::optional<Step> stepFromRawValue(std::string_view raw) noexcept;
    static const std::vector<Step>& allSteps();

    // Invoked synchronously on the calling thread; an empty function skips every report.
    using Progress = std::function<void(Step)>;
    using TransportFactory = std::function<std::shared_ptr<CardTransport>(const std::optional<std::string>& reader)>;
    // DigestInfo -> raw RSA signature from a signer other than the card (a paired phone, a host).
    using RemoteSignature = std::function<Bytes(ByteView digestInfo)>;

    // A certificate's display facts.
    struct CertificateSummary {
        Bytes der;
        std::string holder;
        std::string subjectDN;
        std::string issuer;
        std::string issuerName;
        std::string serialDecimal;
        std::string sha1Hex;  // lower case
        std::optional<std::chrono::system_clock::time_point> notAfter;
        std::string surname;
        std::string givenNames;

        // Never fails; each field falls back as documented.
        explicit CertificateSummary(ByteView der);
        // All fields given; surname and givenNames completed by the name rule.
        CertificateSummary(Bytes der, std::string holder, std::string subjectDN, std::string issuer,
                           std::string issuerName, std::string serialDecimal, std::string sha1Hex,
                           std::optional<std::chrono::system_clock::time_point> notAfter,
                           std::optional<std::string> surname, std::optional<std::string> givenNames);
        bool operator==(const CertificateSummary&) const = default;
    };

    struct CardEntry {
        std::string reader;
        CertificateSummary certificate;
        bool operator==(const CardEntry&) const = default;
    };

    SigningService();
    SigningService(const SigningService&) = delete;
    SigningService& operator=(const SigningService&) = delete;

    // The process-wide gateway, made on first use.
    static SigningService& shared();

    // Settable by hosts before use.
    TransportFactory transportFactory;
    std::function<std::vector<std::string>()> readersWithCards;

    bool experimentalTokens() const;
    void setExperimentalTokens(bool enabled);

    // The card frame around a body; errors of every step pass through unchanged.
    template <class Body>
    auto withCard(const std::optional<std::string>& reader, const Progress& progress, Body&& body)
        -> decltype(body(std::declval<CosmoXCard&>()));

    // Signs a ready SHA-1 or SHA-256 DigestInfo and checks the signature against the expected certificate.
    Bytes signDigestInfo(ByteView digestInfo, std::string_view pin, const std::optional<std::string>& reader,
                         ByteView expectedCertificateDER, const Progress& progress = {});
    // PAdES-T with the card. The PIN is verified only once the document has been laid out.
    Bytes signPDF(ByteView pdf, std::string_view pin, const std::optional<std::string>& reader,
                  const std::optional<std::string>& expectedCertificateSHA1,
                  const std::optional<PDFStampPlacement>& appearance,
                  const std::optional<std::string>& expectedCertificateSHA256, const Progress& progress = {});
    // PAdES-T with a signature supplied by the caller: no card, no lock.
    Bytes signPDF(ByteView pdf, ByteView certificateDER, const std::optional<PDFStampPlacement>& appearance,
                  const Progress& progress, const RemoteSignature& remoteSignature);

    // XAdES with the card: the files' names are checked before the card is touched, the PIN is
    // verified before the document is built, and the chain is the built-in signing CA.
    Bytes signXAdES(const std::vector<std::filesystem::path>& files, XAdESSigner::Format format,
                    XAdESSigner::SigType type, DigestAlgorithm digest, std::string_view pin,
                    const std::optional<std::string>& reader, const std::optional<std::string>& expectedCertificateSHA1,
                    const Progress& progress = {});
    // XAdES with a signature supplied by the caller: no card, no lock.
    Bytes signXAdES(const std::vector<std::filesystem::path>& files, XAdESSigner::Format format,
                    XAdESSigner::SigType type, DigestAlgorithm digest, ByteView certificateDER,
                    const Progress& progress, const RemoteSignature& remoteSignature);

    // Offline verification of a PDF (the detached map is not used) or of an XAdES file with its
    // detached documents by name.
    static std::vector<Validator::Report> verify(ByteView document, bool isPDF,
                                                 const std::map<std::string, Bytes>& detached);

    // One entry per reader that shows a readable card; never fails.
    std::vector<CardEntry> listCards();
    std::optional<std::string> readerForCertificateSHA1(std::string_view sha1);
    CertificateSummary readCertificate(const std::optional<std::string>& reader);

    // A free name next to the input: <stem>-semnat.<ext>, then "<stem>-semnat 2.<ext>", ... Throws Error
    // when a name cannot be checked (too long, a folder that cannot be searched) or all are taken.
    static std::filesystem::path outputURL(const std::filesystem::path& input,
                                           const std::optional<std::string>& pathExtension = std::nullopt);
    // Writes the bytes to a new file named as outputURL names it, created exclusively; when a name is
    // taken meanwhile the next one is used, so nothing is ever overwritten. A failed write leaves no
    // file behind. Returns the path written.
    static std::filesystem::path writeOutput(const std::filesystem::path& input,
                                             const std::optional<std::string>& pathExtension, ByteView bytes);

private:
    void refuseRecognizedToken(CardTransport& transport);
    bool tokensEnabledLocked() const;

    // Lock order: cardLock_, then optionsLock_; cacheLock_ is never held while waiting for cardLock_.
    std::mutex cardLock_;
    mutable std::mutex cacheLock_;
    mutable std::mutex optionsLock_;
    bool tokensEnabled_ = false;                                     // guarded by optionsLock_
    std::map<std::string, CertificateSummary> certificateByReader_;  // guarded by cacheLock_
};

template <class Body>
auto SigningService::withCard(const std::optional<std::string>& reader, const Progress& progress, Body&& body)
    -> decltype(body(std::declval<CosmoXCard&>())) {
    std::scoped_lock lock(cardLock_);
    if (progress) progress(Step::connecting);
    std::shared_ptr<CardTransport> transport = transportFactory(reader);
    if (!transport) throw CardError::noCard();  // a host factory that found nothing
    refuseRecognizedToken(*transport);
    // Held from here to the end of the body: the transaction, then the connection, end with it.
    CardFrame frame(std::move(transport));
    if (progress) progress(Step::authenticating);
    frame.card().authenticate();
    return body(frame.card());
}

}  // namespace velmora
