// POST /sign/pdf/verify and POST /verify/pdf: a native client has the signatures inside a PDF of the
// bridge folder verified offline. The route answers at once; the worker stores whether every
// signature is intact and valid. A verification never fails as a session: whatever cannot be read
// or does not verify is answered "false".
#include "bridge/BridgeFiles.hpp"
#include "bridge/HTTPWire.hpp"
#include "bridge/VelmoraServer.hpp"
#include "signing/Validator.hpp"

#include <algorithm>

namespace velmora {

namespace {

std::string pdfAnswer(bool valid) {
    return std::string("<verifyPdfResponseModel><valid>") + (valid ? "true" : "false") +
           "</valid></verifyPdfResponseModel>";
}

bool verified(const Validator::Report& report) { return report.contentIntact && report.signatureValid; }

// Every signature intact and valid (the chain's trust is not asked), and the file as it is now
// signed: bytes appended after the last signature that verifies were never signed.
bool pdfVerified(const std::vector<Validator::Report>& reports) {
    if (reports.empty() || !std::all_of(reports.begin(), reports.end(), verified)) return false;
    return std::any_of(reports.begin(), reports.end(),
                       [](const Validator::Report& report) { return report.coversWholeFile; });
}

}  // namespace

Bytes VelmoraServer::handlePDFVerifyRoute(ByteView body, const std::string& allowedOrigin,
                                          const std::string& ownOrigin) {
    std::string path = xmlElementText(body, "signedFile").value_or(xmlElementText(body, "originalFile").value_or(""));
    std::optional<std::filesystem::path> folder = fileFolder;
    Job run = [path = std::move(path), folder = std::move(folder)](const std::string&, Session& session) {
        bool valid = false;
        try {
            // The folder's rule holds here too: a path outside it, a link or anything but a regular
            // file is read as unreadable.
            valid = pdfVerified(Validator::validatePDF(BridgeFiles::Folder(folder).read(path)));
        } catch (const std::exception&) {
            valid = false;
        }
        session.contentType = "application/xml";
        session.payload = pdfAnswer(valid);
    };
    return openBridgeSession(allowedOrigin, std::move(run), ownOrigin, "/sign/pdf/verify/");
}

}  // namespace velmora
