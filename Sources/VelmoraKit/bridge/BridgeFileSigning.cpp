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

struct VelmoraServer::FileJob {
    BridgeRequest request;
    AnswerForm form = AnswerForm::json;
    std::string signFormat;
    std::string destinationFile;
    std::vector<std::string> files;
    std::optional<std::string> usePinSession;
    std::optional<std::string> origin;
    bool enveloping = false;
    bool sha1 = false;
    std::optional<SecureString> pin;
    std::optional<std::string> certificateBase64;
};

namespace {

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

Bytes VelmoraServer::handleFileRoute(ByteView body, const std::optional<std::string>& origin,
                                     const std::string& allowedOrigin, const std::string& ownOrigin,
                                     const std::optional<std::string>& usePinSession) {
    const nlohmann::json object = requestObject(body);
    std::vector<std::string> files = filesField(object, body);
    if (files.empty())
        return httpResponse(400, "{\"error\":\"missing filesToSign\"}", "application/json", allowedOrigin);

    std::optional<std::string> certificateBase64;
    if (const auto it = object.find("certificate"); it != object.end() && it->is_object())
        certificateBase64 = textMember(*it, "certificateBase64");
    if (!certificateBase64) certificateBase64 = xmlElementText(body, "certificateBase64");
    std::optional<Bytes> pageCertificate;
    if (certificateBase64 && !certificateBase64->empty()) pageCertificate = base64Decode(*certificateBase64);

    const std::string signFormat = field(object, body, "signFormat").value_or("XAdES-T");
    const std::string type = field(object, body, "type").value_or("Detached");
    const std::optional<std::string> algorithm = field(object, body, "signAlgorithm");
    std::string compact = bridgetext::asciiUpper(algorithm.value_or(""));
    std::erase(compact, '-');
    std::optional<SecureString> pin;
    if (const auto text = field(object, body, "pin")) pin = SecureString(*text);

    std::vector<std::string> names;
    std::string joined;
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

    auto job = std::make_shared<FileJob>(
        FileJob{std::move(request), object.empty() ? AnswerForm::xml : AnswerForm::json, signFormat,
                field(object, body, "destinationFile").value_or(""), std::move(files), usePinSession, origin,
                bridgetext::asciiLower(type) == "embedded", compact == "SHA1", std::move(pin), certificateBase64});
    std::weak_ptr<VelmoraServer> weak = weak_from_this();
    Job run = [weak, job](const std::string& identifier, Session& session) {
        if (auto self = weak.lock()) self->runFileJob(*job, identifier, session);
    };
    return openBridgeSession(allowedOrigin, std::move(run), ownOrigin, "/sign/file/PKCS11/");
}

void VelmoraServer::runFileJob(FileJob& job, const std::string&, Session& session) {
    session.contentType = job.form == AnswerForm::json ? "application/json" : "application/xml";
    try {
        xadesUnavailable();
    } catch (...) {
        recordJobFailure(session, std::current_exception(), job.request, job.form);
    }
}

}  // namespace velmora
