// What the bridge's signing routes and workers share beside the server's own members: reading a
// request body, the signing closures with their checks, and the placement checks before a stamp.
#pragma once

#include "bridge/VelmoraServer.hpp"
#include "signing/DigestAlgorithm.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/XAdESSigner.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// The body as a JSON object (nested at most 64 levels); an empty object for anything else.
nlohmann::json requestObject(ByteView body);
// The member when it is a text, else nothing.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key);
// The same, moved out of the object (and the member removed), for texts too large to copy.
std::optional<std::string> takeTextMember(nlohmann::json& object, const char* key);

// Lower-case hexadecimal SHA-1 of a certificate.
std::string lowerSHA1(ByteView der);

// The card's signature over a DigestInfo, checked against the certificate the card returned; a
// contactless card ("nfc:" reader) is disconnected as soon as it has signed. The card and the
// certificate must outlive the closure.
PAdESSigner::SignBlock cardSignBlock(CosmoXCard& card, const Bytes& certificate,
                                     const std::optional<std::string>& reader);
// The remote card's signature, checked against its certificate. The arguments must outlive it.
PAdESSigner::SignBlock remoteSignBlock(const VelmoraServer::RemoteCard& card, const BridgeRequest& request,
                                       const std::string& batch);

// A placement must be bound to exactly these bytes and name a page they have.
void checkPlacement(const std::optional<PDFStampPlacement>& placement, ByteView pdf);

// The XAdES signature a request asks for.
struct XAdESChoice {
    XAdESSigner::Format format = XAdESSigner::Format::t;
    XAdESSigner::SigType type = XAdESSigner::SigType::detached;
    DigestAlgorithm digest = DigestAlgorithm::sha256;
};
// "XAdES-BES" is BES, "XAdES-C" is C (exactly), anything else T.
XAdESSigner::Format xadesFormat(const std::string& text);
// SHA-1 when the text, upper-cased and without any "-", is "SHA1"; SHA-256 otherwise.
inline DigestAlgorithm requestedDigest(const std::optional<std::string>& text) {
    return requestedDigestAlgorithm(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// The XAdES document over the files' contents, in order, for the signer certificate;
// `signDigestInfo` is a checked card or remote block, given the DigestInfo of the canonical
// SignedInfo in the chosen digest. Time-stamps and OCSP answers come from the configured services.
Bytes signXAdES(const std::vector<XAdESInputFile>& files, const XAdESChoice& choice, ByteView certDER,
                const PAdESSigner::SignBlock& signDigestInfo);

}  // namespace velmora
