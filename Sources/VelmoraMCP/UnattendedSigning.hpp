// Unattended signing: a PDF signed on the one card whose certificate is pinned, with a PIN from the
// configured secret source, one signing at a time per output folder (the marker), and no signing at
// all after any failure inside the signing step (in this process: the latch; in every later one: the
// marker left behind, until an operator removes it).
#pragma once

#include "VelmoraMCP/AutomationCredentials.hpp"
#include "VelmoraMCP/MCPTransports.hpp"
#include "VelmoraMCP/TrustedRoot.hpp"
#include "signing/SigningService.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::mcp {

// The marker in the output folder: written exclusively before a signing, removed after it only when
// it still holds this process's token.
class UnattendedSigningGate {
public:
    explicit UnattendedSigningGate(std::shared_ptr<const TrustedRoot> root);

    // Throws MCPFailure signingDisabled when a signing is open here or the marker exists.
    void begin();
    // Throws MCPFailure signingDisabled when the marker is not ours or cannot be removed.
    void complete();

    static constexpr std::string_view markerName = ".unattended-signing-lock";

private:
    std::shared_ptr<const TrustedRoot> root_;
    std::optional<Bytes> token_;
};

class UnattendedSigningTransport final : public MCPUnattendedTransport {
public:
    // `certificate`: the pinned certificate's SHA-256, 64 lower-case hexadecimal digits.
    UnattendedSigningTransport(std::string certificate, std::shared_ptr<const TrustedRoot> output,
                               AutomationCredentialSource credentials);

    // {"state": "completed", "inputSHA256", "outputSHA256", "output": {"rootId": "unattended-output",
    // "relativePath": "<UUID>.pdf"}}; the document name is not used.
    JSON sign(ByteView pdf, const std::string& name) override;

    static constexpr std::string_view outputRoot = "unattended-output";

private:
    std::string certificate_;
    std::shared_ptr<const TrustedRoot> output_;
    AutomationCredentialSource credentials_;
    SigningService service_;
    UnattendedSigningGate gate_;
    bool disabled_ = false;
};

}  // namespace velmora::mcp
