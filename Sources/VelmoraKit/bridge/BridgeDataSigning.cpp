// The data route: a page sends the document in the body and gets it back signed, a PDF as PAdES-T
// (with the host's stamp, if any) and anything else as XAdES, through the session answer. The one
// signing route open to every admitted page.
#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeSigning.hpp"
#include "bridge/BridgeText.hpp"
#include "bridge/HTTPWire.hpp"
#include "core/Base64.hpp"

namespace velmora {

// Filled by handleDataRoute and used up later by runDataJob, so it owns its values and holds no
// view into the message. The document has a pointer of its own so that the job can drop it early
// with reset(); after that the pointer is null and must not be followed.
struct VelmoraServer::DataJob {
    BridgeRequest request;
    std::string contentType;
    std::shared_ptr<Bytes> document;
    std::optional<std::string> usePinSession;
    std::optional<std::string> origin;
    std::string format;
    std::optional<std::string> algorithm;
    std::optional<SecureString> pin;
    std::optional<std::string> signatureType;
    std::optional<Bytes> pageCertificate;
};

namespace {

constexpr const char* kDefaultFormat = "XAdES-T";

// Built in place: the answer of a large document is held once, not once per concatenation.
std::string base64FileAnswer(ByteView signedDocument) {
    std::string answer = "{\"base64File\":\"";
    appendBase64(answer, signedDocument, 2);
    answer += "\"}";
    return answer;
}

// The certificate the card must hold: the resolved one, else the page's.
std::optional<std::string> expectedSHA1(const std::optional<std::string>& resolved,
                                        const std::optional<Bytes>& pageCertificate) {
    if (resolved) return resolved;
    if (pageCertificate) return lowerSHA1(*pageCertificate);
    return std::nullopt;
}

}  // namespace

// Turns the body into a DataJob and a BridgeRequest that describes it, then gives
// openBridgeSession a closure that signs through runDataJob. Nothing is signed here; the one
// answer written directly is the 400 for missing data.
Bytes VelmoraServer::handleDataRoute(Bytes message, ByteView body, const std::optional<std::string>& origin,
                                     const std::string& allowedOrigin, const std::string& ownOrigin,
                                     const std::optional<std::string>& usePinSession) {
    auto job = std::make_shared<DataJob>(DataJob{
        BridgeRequest(origin, BridgeRequest::Operation::signData, std::nullopt, {}, std::nullopt, std::nullopt, false,
                      std::nullopt, usePinSession),
        "", nullptr, usePinSession, origin, kDefaultFormat, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    {
        // Parsing has to come before the swap: body is a view that may point into message, so it
        // must not be read once message has been emptied.
        nlohmann::json object = requestObject(body);
        // From here on the document lives in the parsed text only, and then only in its decoded bytes.
        Bytes().swap(message);
        // An absent member and text that base64Decode gives no bytes for end in the same 400,
        // before a session is opened.
        std::optional<Bytes> decoded;
        if (auto data = takeTextMember(object, "data")) decoded = base64Decode(*data);
        if (!decoded) return httpResponse(400, "{\"error\":\"missing data\"}", "application/json", allowedOrigin);
        job->document = std::make_shared<Bytes>(std::move(*decoded));
        job->contentType = textMember(object, "contentType").value_or("");
        job->format = textMember(object, "signFormat").value_or(kDefaultFormat);
        job->algorithm = textMember(object, "algorithm");
        if (const auto pin = textMember(object, "pin")) job->pin = SecureString(*pin);
        job->signatureType = textMember(object, "signatureType");
        job->pageCertificate = certificateFromJSON(object);
    }
    // The whole value is compared, in any letter case: "PDF" takes the PDF path, while
    // "application/pdf" counts as other content and gets XAdES. runDataJob repeats the test on the
    // same contentType; the two must stay equal, or the request would describe another signature
    // than the one made.
    const bool pdfMode = bridgetext::asciiLower(job->contentType) == "pdf";
    BridgeRequest& request = job->request;
    if (pdfMode) {
        request.documentName = "document.pdf";
        request.documentNames = {"document.pdf"};
    }
    request.contentBytes = static_cast<long long>(job->document->size());
    // A signFormat sent with a PDF has no effect: the request says PAdES-T whatever job->format
    // holds, and the PDF branch of runDataJob does not read it.
    request.format = pdfMode ? std::string("PAdES-T") : job->format;
    request.pinIncluded = job->pin && !job->pin->empty();
    request.algorithm = job->algorithm;
    request = applyPageCertificate(std::move(request), job->pageCertificate);

    // The closure owns the job but holds the server weakly, so a waiting session does not keep the
    // server alive. If the server is gone when the closure runs, it does nothing.
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    Job run = [weak, job](const std::string& identifier, Session& session) {
        if (auto self = weak.lock()) self->runDataJob(*job, identifier, session);
    };
    return openBridgeSession(allowedOrigin, std::move(run), ownOrigin, "/sign/data/PKCS11/", "/Any");
}

// Signs by one of three routes: XAdES for content other than a PDF, the host's signing source when
// there is one, else the card. Each fills session.payload before it calls onSignResult with a null
// second argument; an exception from any of them ends in recordJobFailure.
void VelmoraServer::runDataJob(DataJob& job, const std::string& identifier, Session& session) {
    const JobContext context{identifier, job.request, job.usePinSession, job.origin, currentEpoch()};
    const bool pdfMode = bridgetext::asciiLower(job.contentType) == "pdf";
    // Declared outside the try block so that the handler can report the request as it stood at the
    // failure: the job's own until a signing source is found, then the one remoteRequest returned.
    BridgeRequest reported = job.request;
    try {
        if (!pdfMode) {
            runDataXAdES(job, context, session, reported);
            return;
        }
        const auto placement = stampPlacement(job.request, *job.document, job.usePinSession.value_or(identifier));

        if (const auto remote = signingSource()) {
            reported = remoteRequest(job.request, *remote);
            const std::string batch = remoteBatchID(context, remote->certificate);
            checkPlacement(placement, *job.document);
            const Bytes signedPDF = PAdESSigner().signPDF(*job.document, remote->certificate.der, std::nullopt,
                                                          placement, remoteSignBlock(*remote, reported, batch));
            // The original is released before the answer is built, so it does not take up memory
            // beside the signed PDF and its Base64 text.
            job.document.reset();
            session.payload = base64FileAnswer(signedPDF);
            if (onSignResult) onSignResult(reported, nullptr);
            return;
        }

        const ResolvedPIN resolved = signingPIN(context, job.pin);
        std::string cardSHA1;
        {
            // The document goes through a private file (removed on every path) and is signed as read back.
            BridgeFiles::TemporaryFile input("vma-in-" + BridgeFiles::randomUUID() + ".pdf");
            input.write(*job.document);
            // From here the file is the job's sole copy; the bytes come back into memory only
            // after a reader has been chosen.
            job.document.reset();
            const std::optional<std::string> reader =
                chooseReader(resolved.certificateSHA1, resolved.contactless, job.request);
            const Bytes bytes = input.read();
            checkPlacement(placement, bytes);
            CardResult result = withBridgeCard(reader, job.pageCertificate, [&](CosmoXCard& card) {
                return signPDFOnCard(card, resolved, expectedSHA1(resolved.certificateSHA1, job.pageCertificate), bytes,
                                     job.pageCertificate, placement, reader);
            });
            BridgeFiles::TemporaryFile output("vma-out-" + BridgeFiles::randomUUID() + ".pdf");
            output.write(result.document);
            session.payload = base64FileAnswer(result.document);
            cardSHA1 = std::move(result.certificateSHA1);
        }
        // Reached only when signing went through without an exception, so a PIN that failed on the
        // card is not stored.
        storePinSession(context, resolved, cardSHA1);
        if (onSignResult) onSignResult(job.request, nullptr);
    } catch (...) {
        recordJobFailure(session, std::current_exception(), reported, AnswerForm::json);
    }
}

// Any content but a PDF: an XAdES signature over a private file holding the bytes sent.
void VelmoraServer::runDataXAdES(DataJob& job, const JobContext& context, Session& session, BridgeRequest& reported) {
    // Just the exact text "Detached" gives a detached signature. A missing signatureType,
    // "detached" in lower case or any other value compares unequal and gives an enveloping one.
    const XAdESChoice choice{
        xadesFormat(job.format),
        job.signatureType != "Detached" ? XAdESSigner::SigType::enveloping : XAdESSigner::SigType::detached,
        requestedDigest(job.algorithm)};
    // Moves the document from memory into a private file that lives as long as the returned
    // pointer, so callers keep it until signing is done. Call it once per job: it resets
    // job.document, and a second call would follow a null pointer.
    const auto documentFile = [&] {
        auto file = std::make_unique<BridgeFiles::TemporaryFile>("vma-xades-" + BridgeFiles::randomUUID() + ".xml");
        file->write(*job.document);
        job.document.reset();
        return file;
    };
    if (const auto remote = signingSource()) {
        reported = remoteRequest(job.request, *remote);
        const std::string batch = remoteBatchID(context, remote->certificate);
        const auto file = documentFile();
        const Bytes xml = signXAdES({{file->path(), file->read()}}, choice, remote->certificate.der,
                                    remoteSignBlock(*remote, reported, batch));
        session.payload = base64FileAnswer(xml);
        if (onSignResult) onSignResult(reported, nullptr);
        return;
    }
    const ResolvedPIN resolved = signingPIN(context, job.pin);
    const std::optional<std::string> reader = chooseReader(resolved.certificateSHA1, resolved.contactless, job.request);
    CardResult result;
    {
        // The inner block removes the file before the answer is encoded. Its bytes are read inside
        // the callback, so they are loaded when withBridgeCard calls it and not earlier.
        const auto file = documentFile();
        result = withBridgeCard(reader, job.pageCertificate, [&](CosmoXCard& card) {
            return signXAdESOnCard(card, resolved, expectedSHA1(resolved.certificateSHA1, job.pageCertificate),
                                   {{file->path(), file->read()}}, choice, job.pageCertificate, reader);
        });
    }
    session.payload = base64FileAnswer(result.document);
    storePinSession(context, resolved, result.certificateSHA1);
    if (onSignResult) onSignResult(job.request, nullptr);
}

}  // namespace velmora
