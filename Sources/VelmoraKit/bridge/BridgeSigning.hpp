// What the bridge's signing routes and workers share beside the server's own members: reading a
// request body, the signing closures with their checks, and the placement checks before a stamp.
#pragma once

#include "bridge/VelmoraServer.hpp"
#include "signing/PAdESSigner.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velmora {

// The body as a JSON object (nested at most 64 levels); an empty object for anything else.
nlohmann::json requestObject(ByteView body);
// The member when it is a text, else nothing.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key);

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

// Thrown by the XAdES jobs of a build without the XAdES signer.
[[noreturn]] void xadesUnavailable();

}  // namespace velmora
