// POST /sign/pdf: a native client has a PDF of the bridge folder signed as PAdES-T into the same
// folder. The route answers at once; the worker asks the host, signs and writes a new file.
#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeSigning.hpp"
#include "bridge/HTTPWire.hpp"

namespace velmora {

// What the route hands to the worker. It is shared by pointer because the route has returned its
// answer before the job needs it.
struct VelmoraServer::PDFJob {
    BridgeRequest request;
    // The path as the page wrote it, to be read relative to the bridge folder; the request carries
    // only its last component.
    std::string originalFile;
    std::string signedFile;
    bool derivedOutput = false;  // named by the bridge: takes the next free name
    // The identifier of an earlier job whose PIN or remote batch this one wants to continue.
    std::optional<std::string> usePinSession;
    std::optional<std::string> origin;
    std::optional<SecureString> pin;
    std::optional<Bytes> pageCertificate;
};

namespace {

constexpr std::string_view kSignedSuffix = "-signed.pdf";

// The last component of a path as the page wrote it (trailing slashes ignored).
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only the last component changes: each ".pdf" becomes "-signed.pdf", or "-signed.pdf" is appended.
std::string derivedSignedName(std::string_view original) {
    // A ".pdf" in a folder name stays as it is: "in.pdf/a.pdf" becomes "in.pdf/a-signed.pdf".
    const std::size_t slash = original.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string name(original.substr(start));
    std::string renamed;
    bool replaced = false;
    for (std::size_t i = 0; i < name.size();) {
        // The comparison is case-sensitive, so "A.PDF" becomes "A.PDF-signed.pdf". Near the end
        // compare looks at fewer than four characters and simply finds no match.
        if (name.compare(i, 4, ".pdf") == 0) {
            renamed += kSignedSuffix;
            replaced = true;
            i += 4;
        } else {
            renamed.push_back(name[i++]);
        }
    }
    // Guarantees that the derived name differs from the original even when there was no ".pdf" to
    // replace.
    if (!replaced) renamed += kSignedSuffix;
    return std::string(original.substr(0, start)) + renamed;
}

}  // namespace

// Reads the body, builds the job and opens a session for it; the returned bytes are the answer for
// the page. Only the file's size is asked for here, its content is read by runPDFJob.
Bytes VelmoraServer::handlePDFRoute(ByteView body, const std::optional<std::string>& origin,
                                    const std::string& allowedOrigin, const std::string& ownOrigin,
                                    const std::optional<std::string>& usePinSession) {
    nlohmann::json object = requestObject(body);
    // A body that gives no JSON object but mentions originalFile is read as XML. Missing elements
    // become empty strings, so a missing originalFile still ends in the 400 below, and an empty
    // signedFile or pin counts as not given.
    if (object.empty() && textOf(body).find("originalFile") != std::string_view::npos) {
        object = nlohmann::json::object();
        for (const char* element : {"originalFile", "signedFile", "pin"})
            object[element] = xmlElementText(body, element).value_or("");
        // Nested like the JSON form, so that certificateFromJSON handles both kinds of body.
        object["certificate"] = {{"certificateBase64", xmlElementText(body, "certificateBase64").value_or("")}};
    }
    const auto original = textMember(object, "originalFile");
    if (!original || original->empty())
        return httpResponse(400, "{\"error\":\"missing originalFile\"}", "application/json", allowedOrigin);

    // The request is what the host gets to see. The output name, the PIN and its flag are still
    // placeholders here and are filled in below.
    auto job = std::make_shared<PDFJob>(PDFJob{
        BridgeRequest(origin, BridgeRequest::Operation::signPDF, lastComponent(*original), {lastComponent(*original)},
                      BridgeFiles::Folder(fileFolder).size(*original), "PAdES-T", false, std::nullopt, std::nullopt),
        *original, "", false, usePinSession, origin, std::nullopt, certificateFromJSON(object)});
    const std::string named = textMember(object, "signedFile").value_or("");
    // A missing name and an empty one both leave the choice to the bridge. This flag later decides
    // whether a name that is taken is an error.
    job->derivedOutput = named.empty();
    job->signedFile = named.empty() ? derivedSignedName(*original) : named;
    if (const auto pin = textMember(object, "pin")) job->pin = SecureString(*pin);
    // An empty PIN is not reported as included, in line with resolveSigningPIN, which passes over
    // it.
    job->request.pinIncluded = job->pin && !job->pin->empty();
    job->request = applyPageCertificate(std::move(job->request), job->pageCertificate);

    // The job must not keep the server alive; if the server is gone when the job starts, nothing
    // is signed.
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    Job run = [weak, job](const std::string& identifier, Session& session) {
        if (auto self = weak.lock()) self->runPDFJob(*job, identifier, session);
    };
    // The prefix has to be one of the router's poll prefixes, or the page could not fetch the
    // result.
    return openBridgeSession(allowedOrigin, std::move(run), ownOrigin, "/sign/pdf/PKCS11/");
}

// Signs through the remote source when there is one, otherwise with a card. Both ways read the
// input, settle the stamp's placement, sign, write the file and set the payload; an exception from
// either ends in the one handler at the bottom.
void VelmoraServer::runPDFJob(PDFJob& job, const std::string& identifier, Session& session) {
    // The epoch is taken at the start, so that storePinSession can tell that the server was
    // stopped meanwhile and keep nothing.
    const JobContext context{identifier, job.request, job.usePinSession, job.origin, currentEpoch()};
    const BridgeFiles::Folder folder(fileFolder);
    // Jobs that continue the same earlier session get the same key; a job without one uses its own
    // identifier.
    const std::string stampKey = job.usePinSession.value_or(identifier);
    // The input, and a named output that exists, are refused before the card or the host is used
    // for the document; the output itself is created only once the signature is complete.
    const auto readInput = [&] {
        Bytes bytes = folder.read(job.originalFile);
        // The flag is true only for a name the page chose; a derived name that is taken is no
        // error, because writeOutput goes on to the next free one.
        folder.checkOutput(job.signedFile, !job.derivedOutput);
        return bytes;
    };
    const auto writeOutput = [&](ByteView signedPDF) {
        return job.derivedOutput ? folder.createNextFree(job.signedFile, ".pdf", signedPDF)
                                 : folder.createNew(job.signedFile, signedPDF);
    };
    const auto succeed = [&](const std::string& path, const BridgeRequest& request) {
        session.payload = "{\"path\":\"" + jsonEscaped(path) + "\"}";
        if (onSignResult) onSignResult(request, nullptr);
    };
    // Declared outside the try block so that the handler reports the request as it stood at the
    // failure, with the remote details once they are known.
    BridgeRequest reported = job.request;
    try {
        if (const auto remote = signingSource()) {
            reported = remoteRequest(job.request, *remote);
            const Bytes bytes = readInput();
            const auto placement = stampPlacement(reported, bytes, stampKey);
            // Gives the earlier session's identifier while its batch is alive with the same origin
            // and certificate, else this job's own.
            const std::string batch = remoteBatchID(context, remote->certificate);
            checkPlacement(placement, bytes);
            const Bytes signedPDF = PAdESSigner().signPDF(bytes, remote->certificate.der, std::nullopt, placement,
                                                          remoteSignBlock(*remote, reported, batch));
            // The file is written before succeed is entered, so a failed write sets no payload.
            return succeed(writeOutput(signedPDF), reported);
        }

        // A live PIN session of the same origin answers without asking the host. Otherwise a
        // denial throws here, before the input is read or a reader is chosen.
        const ResolvedPIN resolved = signingPIN(context, job.pin);
        const auto placement = stampPlacement(job.request, readInput(), stampKey);
        const std::optional<std::string> reader =
            chooseReader(resolved.certificateSHA1, resolved.contactless, job.request);
        // The earlier read served the checks and the placement. These are the bytes that get
        // signed, so the placement is checked against them again.
        const Bytes bytes = folder.read(job.originalFile);
        checkPlacement(placement, bytes);
        std::optional<std::string> expected = resolved.certificateSHA1;
        // The certificate tied to the PIN goes first; the page's own is used only when there is
        // none.
        if (!expected && job.pageCertificate) expected = lowerSHA1(*job.pageCertificate);
        const CardResult result = withBridgeCard(reader, job.pageCertificate, [&](CosmoXCard& card) {
            return signPDFOnCard(card, resolved, expected, bytes, job.pageCertificate, placement, reader);
        });
        const std::string path = writeOutput(result.document);
        // Comes last, so a PIN is remembered only after a signature that was both made and
        // written.
        storePinSession(context, resolved, result.certificateSHA1);
        succeed(path, job.request);
    } catch (...) {
        recordJobFailure(session, std::current_exception(), reported, AnswerForm::json);
    }
}

}  // namespace velmora
