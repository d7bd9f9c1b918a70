// POST /sign/file/verify, POST /sign/pdf/verify and POST /verify/pdf: a native client has a XAdES
// signature file and the files it signs, or the signatures inside a PDF, of the bridge folder
// verified offline. The routes answer at once; the worker stores whether every signature is intact
// and valid. A verification never fails as a session: whatever cannot be read
// or does not verify is answered "false".
#include "bridge/BridgeFiles.hpp"
#include "bridge/BridgeText.hpp"
#include "core/VmLog.hpp"
#include "bridge/HTTPWire.hpp"
#include "bridge/VelmoraServer.hpp"
#include "signing/Validator.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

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

namespace {

std::string fileAnswer(bool valid) {
    return std::string("<verifySignedFileResponseModel><valid>") + (valid ? "true" : "false") +
           "</valid></verifySignedFileResponseModel>";
}

// The last component of a path as the client wrote it (trailing slashes ignored): the name a
// detached reference gives its file.
std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A list in a log line: a JSON array of strings, control characters as spaces.
std::string loggedList(const std::vector<std::string>& items) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& item : items) array.push_back(bridgetext::withoutControls(item));
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Bytes VelmoraServer::handleFileVerifyRoute(ByteView body, const std::string& allowedOrigin,
                                           const std::string& ownOrigin) {
    std::vector<std::string> files = xmlElementTexts(body, "signedFiles");
    std::string signature = xmlElementText(body, "signature").value_or("");
    VmLog::debug("[VFY-REQ] signedFiles=" + loggedList(files) + " sig=" + bridgetext::withoutControls(signature));
    std::optional<std::filesystem::path> folder = fileFolder;
    Job run = [files = std::move(files), signature = std::move(signature), folder = std::move(folder)](
                  const std::string&, Session& session) {
        const BridgeFiles::Folder within(folder);
        // A later file of a name replaces an earlier one; one that cannot be read takes its name
        // out, so the verifier never gets a file other than the last one named.
        std::map<std::string, Bytes> referenced;
        for (const auto& path : files) {
            const std::string name = lastComponent(path);
            try {
                referenced[name] = within.read(path);
            } catch (const std::exception&) {
                referenced.erase(name);
            }
        }
        bool valid = false;
        std::optional<Bytes> xml;
        try {
            xml = within.read(signature);
        } catch (const std::exception&) {
            VmLog::info("[VFY] cannot read sig at " + bridgetext::withoutControls(signature));
        }
        if (xml) {
            const auto reports = Validator::validateXAdES(*xml, referenced);
            if (reports.empty()) {
                std::vector<std::string> names;
                for (const auto& entry : referenced) names.push_back(entry.first);
                VmLog::info("[VFY] no reports; sigPath=" + bridgetext::withoutControls(signature) +
                            " filesMap=" + loggedList(names));
            }
            for (const auto& report : reports) VmLog::info("[VFY] " + report.summary());
            valid = !reports.empty() && std::all_of(reports.begin(), reports.end(), verified);
        }
        session.contentType = "application/xml";
        session.payload = fileAnswer(valid);
    };
    return openBridgeSession(allowedOrigin, std::move(run), ownOrigin, "/sign/file/verify/");
}

}  // namespace velmora
