// POST /sign/file: a native client has files of the bridge folder signed with one XAdES signature
// (BES, T or C; detached or enveloping; SHA-256 or SHA-1) written into the same folder, answered in
// the form the request used (JSON, or the XML of the older desktop client).
#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeSigning.hpp"
#include "bridge/BridgeText.hpp"
#include "bridge/HTTPWire.hpp"
#include "core/Base64.hpp"

#include <algorithm>

namespace velmora {

// Holds the request in owned form, since the job may run when body is gone. The answer form and
// the signature choice are settled when it is built, while files and destinationFile stay as the
// client wrote them and are checked in runFileJob.
struct VelmoraServer::FileJob {
    BridgeRequest request;
    AnswerForm form = AnswerForm::json;
    std::string signFormat;
    std::string destinationFile;
    std::vector<std::string> files;
    std::optional<std::string> usePinSession;
    std::optional<std::string> origin;
    XAdESChoice choice;
    std::optional<SecureString> pin;
    std::optional<std::string> certificateBase64;
};

namespace {

// Trailing slashes go first, so "in/a.pdf/" and "in/a.pdf" both give "a.pdf". A path of slashes
// alone gives an empty name.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A text field: the JSON member when it is a text, else the XML element.
std::optional<std::string> field(const nlohmann::json& object, ByteView body, const char* name,
                                 const char* element = nullptr) {
    if (auto text = textMember(object, name)) return text;
    return xmlElementText(body, element ? element : name);
}

// One entry that is not a text sets the whole JSON array aside, and the XML elements are looked up
// instead. An empty array passes the test and comes back as an empty list, which handleFileRoute
// answers with 400.
std::vector<std::string> filesField(const nlohmann::json& object, ByteView body) {
    const auto it = object.find("filesToSign");
    if (it != object.end() && it->is_array() &&
        std::all_of(it->begin(), it->end(), [](const nlohmann::json& v) { return v.is_string(); })) {
        std::vector<std::string> files;
        for (const auto& v : *it) files.push_back(v.get<std::string>());
        return files;
    }
    return xmlElementTexts(body, "filesToSign");
}

}  // namespace

// Reads each setting from JSON or XML, describes the work in a BridgeRequest and leaves the
// signing to runFileJob. File contents are not read here; the folder is asked for sizes alone.
Bytes VelmoraServer::handleFileRoute(ByteView body, const std::optional<std::string>& origin,
                                     const std::string& allowedOrigin, const std::string& ownOrigin,
                                     const std::optional<std::string>& usePinSession) {
    const nlohmann::json object = requestObject(body);
    std::vector<std::string> files = filesField(object, body);
    if (files.empty())
        return httpResponse(400, "{\"error\":\"missing filesToSign\"}", "application/json", allowedOrigin);

    std::optional<std::string> certificateBase64;
    // In JSON the text sits inside a "certificate" object; in XML the element is looked up by its
    // own name. The text is decoded here for the request and again in runFileJob for the card.
    if (const auto it = object.find("certificate"); it != object.end() && it->is_object())
        certificateBase64 = textMember(*it, "certificateBase64");
    if (!certificateBase64) certificateBase64 = xmlElementText(body, "certificateBase64");
    std::optional<Bytes> pageCertificate;
    if (certificateBase64 && !certificateBase64->empty()) pageCertificate = base64Decode(*certificateBase64);

    const std::string signFormat = field(object, body, "signFormat").value_or("XAdES-T");
    // Compared in lower case further down: "Embedded" gives an enveloping signature, and any other
    // value a detached one. The fallback is the reverse of the data route's, where everything but
    // "Detached" is enveloping.
    const std::string type = field(object, body, "type").value_or("Detached");
    const std::optional<std::string> algorithm = field(object, body, "signAlgorithm");
    std::optional<SecureString> pin;
    if (const auto text = field(object, body, "pin")) pin = SecureString(*text);

    std::vector<std::string> names;
    std::string joined;
    // One size that cannot be had clears the sum for good, because the addition needs total to be
    // set. Sizes of 100, unknown and 50 leave no total, not 150, so the request never carries a
    // partial sum.
    std::optional<long long> total = 0;
    const BridgeFiles::Folder folder(fileFolder);
    for (const auto& file : files) {
        names.push_back(lastComponent(file));
        joined += (joined.empty() ? "" : ", ") + names.back();
        const auto size = folder.size(file);
        if (total && size)
            *total += *size;
        else
            total.reset();
    }
    BridgeRequest request(origin, BridgeRequest::Operation::signFile, joined, names, total, signFormat,
                          pin && !pin->empty(), algorithm, std::nullopt);
    request = applyPageCertificate(std::move(request), pageCertificate);

    // An empty object means that the settings did not come as JSON members, so the client is
    // answered in XML.
    auto job = std::make_shared<FileJob>(
        FileJob{std::move(request), object.empty() ? AnswerForm::xml : AnswerForm::json, signFormat,
                field(object, body, "destinationFile").value_or(""), std::move(files), usePinSession, origin,
                XAdESChoice{xadesFormat(signFormat),
                            bridgetext::asciiLower(type) == "embedded" ? XAdESSigner::SigType::enveloping
                                                                       : XAdESSigner::SigType::detached,
                            requestedDigest(algorithm)},
                std::move(pin), certificateBase64});
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    Job run = [weak, job](const std::string& identifier, Session& session) {
        if (auto self = weak.lock()) self->runFileJob(*job, identifier, session);
    };
    return openBridgeSession(allowedOrigin, std::move(run), ownOrigin, "/sign/file/PKCS11/");
}

// Reads the inputs, signs them through the host's source or the card, writes the signature file
// and only then fills the success answer. Exceptions thrown inside the try block reach
// recordJobFailure, which answers in the request's own form.
void VelmoraServer::runFileJob(FileJob& job, const std::string& identifier, Session& session) {
    session.contentType = job.form == AnswerForm::json ? "application/json" : "application/xml";
    const JobContext context{identifier, job.request, job.usePinSession, job.origin, currentEpoch()};
    const BridgeFiles::Folder folder(fileFolder);
    // Without a destination the first file gives the name, however many are signed: "in/a.pdf"
    // leads to "in/a.pdf.xades". front() relies on handleFileRoute having refused an empty list.
    const bool derivedOutput = job.destinationFile.empty();
    const std::string output = derivedOutput ? job.files.front() + ".xades" : job.destinationFile;
    // Every file is read beneath the folder, and a named output that exists refused, before the
    // host or the card is asked; the signature file is created only once it is complete. What is
    // signed is what was read beneath the folder: the path is never opened again.
    const auto checkedFiles = [&] {
        std::vector<XAdESInputFile> contents;
        for (const auto& file : job.files) {
            Bytes bytes = folder.read(file);
            contents.push_back({folder.openPath(file), std::move(bytes)});
        }
        // A derived name may be taken already, since createNextFree moves on to the next one; a
        // name the client chose has to be free.
        folder.checkOutput(output, !derivedOutput);
        return contents;
    };
    // Returns the path really written, which the answer must carry: when "a.pdf.xades" exists, a
    // derived output becomes "a.pdf 2.xades".
    const auto writeOutput = [&](ByteView xml) {
        return derivedOutput ? folder.createNextFree(output, ".xades", xml) : folder.createNew(output, xml);
    };
    const auto succeed = [&](const std::string& path, const BridgeRequest& request) {
        session.payload = job.form == AnswerForm::json
                              ? "{\"fileLocation\":\"" + jsonEscaped(path) + "\",\"signatures\":[]}"
                              : "<XadesSignatureModelContainer><fileLocation>" + xmlEscaped(path) +
                                    "</fileLocation><signatures/></XadesSignatureModelContainer>";
        if (onSignResult) onSignResult(request, nullptr);
    };
    BridgeRequest reported = job.request;
    try {
        if (const auto remote = signingSource()) {
            reported = remoteRequest(job.request, *remote);
            const std::string batch = remoteBatchID(context, remote->certificate);
            const Bytes xml = signXAdES(checkedFiles(), job.choice, remote->certificate.der,
                                        remoteSignBlock(*remote, reported, batch));
            return succeed(writeOutput(xml), reported);
        }

        std::optional<SecureString> pin = job.pin;
        // An empty PIN is treated as none sent, the same rule by which handleFileRoute told the
        // request whether a PIN is included.
        if (pin && pin->empty()) pin.reset();
        const ResolvedPIN resolved = signingPIN(context, pin);
        const std::optional<std::string> reader =
            chooseReader(resolved.certificateSHA1, resolved.contactless, job.request);
        std::optional<Bytes> pageCertificate;
        if (job.certificateBase64 && !job.certificateBase64->empty())
            pageCertificate = base64Decode(*job.certificateBase64);
        // All inputs are in memory before the card is reached, so a file that cannot be read ends
        // the job without a card operation.
        const std::vector<XAdESInputFile> contents = checkedFiles();
        const CardResult result = withBridgeCard(reader, pageCertificate, [&](CosmoXCard& card) {
            const std::optional<std::string> expected =
                resolved.certificateSHA1 ? resolved.certificateSHA1 : job.request.certificateSHA1;
            return signXAdESOnCard(card, resolved, expected, contents, job.choice, pageCertificate, std::nullopt);
        });
        // Writing comes before the PIN session and the success answer: if it throws, neither of
        // them happens and the job is reported as failed.
        const std::string path = writeOutput(result.document);
        storePinSession(context, resolved, result.certificateSHA1);
        succeed(path, job.request);
    } catch (...) {
        recordJobFailure(session, std::current_exception(), reported, job.form);
    }
}

}  // namespace velmora
