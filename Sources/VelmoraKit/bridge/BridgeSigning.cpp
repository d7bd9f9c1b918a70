#include "bridge/BridgeSigning.hpp"

#include "core/CardError.hpp"
#include "signing/StampPDF.hpp"
#include "signing/Validator.hpp"

namespace velmora {

namespace {

constexpr int kMaxNesting = 64;

struct TooDeep {};

}  // namespace

nlohmann::json requestObject(ByteView body) {
    try {
        nlohmann::json parsed = nlohmann::json::parse(
            body.begin(), body.end(),
            [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                if (depth > kMaxNesting) throw TooDeep{};
                return true;
            },
            false);
        if (parsed.is_object()) return parsed;
    } catch (...) {}
    return nlohmann::json::object();
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void checkPlacement(const std::optional<PDFStampPlacement>& placement, ByteView pdf) {
    if (!placement) return;
    placement->checkBound(pdf);
    if (!StampPDF::hasPage(*placement, pdf)) throw CardError::signFailed(StampPDF::unsupportedMessage);
}

XAdESSigner::Format xadesFormat(const std::string& text) {
    if (text == "XAdES-BES") return XAdESSigner::Format::bes;
    if (text == "XAdES-C") return XAdESSigner::Format::c;
    return XAdESSigner::Format::t;
}

Bytes signXAdES(const std::vector<XAdESInputFile>& files, const XAdESChoice& choice, ByteView certDER,
                const PAdESSigner::SignBlock& signDigestInfo) {
    return XAdESSigner().sign(
        files, choice.format, choice.type, choice.digest, certDER, XAdESSigner::builtInChain(),
        [&](ByteView signedInfo) { return signDigestInfo(digestInfo(choice.digest, signedInfo)); },
        [](ByteView signatureValue) { return PAdESSigner::fetchTimestampToken(signatureValue); },
        &XAdESSigner::fetchOCSPResponse);
}

BridgeRequest applyPageCertificate(BridgeRequest request, const std::optional<Bytes>& certificate) {
    if (!certificate) return request;
    request.certificateSHA1 = lowerSHA1(*certificate);
    request.certificateHolder = Validator::subjectCN(*certificate);
    return request;
}

}  // namespace velmora
