// A paired phone as the bridge's remote card: the bridge's request becomes one phone-signer request
// with the one name the phone shows for it.
#include "bridge/VelmoraServer.hpp"
#include "core/UUID.hpp"
#include "phone/PhoneSignerComputerSession.hpp"
#include "phone/PhoneSignerSignRequest.hpp"

#include <cassert>
#include <utility>

namespace velmora {

namespace {

std::string documentLabel(const BridgeRequest& request) {
    const auto& names = request.documentNames;
    if (names.size() >= 2) return names.front() + " (+" + std::to_string(names.size() - 1) + ")";
    if (names.size() == 1) return names.front();
    if (request.documentName) return *request.documentName;
    if (request.format) return *request.format;
    return "XAdES";
}

}  // namespace

VelmoraServer::RemoteCard VelmoraServer::RemoteCard::phone(std::shared_ptr<PhoneSignerComputerSession> session,
                                                           SigningService::CertificateSummary certificate,
                                                           std::function<void(std::optional<PhoneSignerStage>)> stage) {
    auto sign = [session, der = certificate.der, stage](ByteView digestInfo, const BridgeRequest& request,
                                                        const std::string& batch) -> Bytes {
        assert(!session->isOnReceiveLoop() && "a phone signature waited for on the session's own receive loop");
        // The attempt is over however it ends: the host's progress display must be told.
        struct Over {
            const std::function<void(std::optional<PhoneSignerStage>)>& stage;
            ~Over() {
                // A display that fails must not replace the signature or the phone's error.
                try {
                    if (stage) stage(std::nullopt);
                } catch (...) {}
            }
        } over{stage};
        const PhoneSignerSignRequest phoneRequest(randomUUID(), batch, 0, {documentLabel(request)}, request.origin,
                                                  hexString(sha256(der)), Bytes(digestInfo.begin(), digestInfo.end()));
        return session->signAndWait(phoneRequest, der, [stage](PhoneSignerStage reported) {
            if (stage) stage(reported);
        });
    };
    return RemoteCard{std::move(certificate), std::move(sign)};
}

}  // namespace velmora
