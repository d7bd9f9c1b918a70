// The computer's side of reconnecting to a phone it paired with: an 82-byte offer, then the phone's
// 50-byte answer gives the session's channel. The offer names the computer only to the phone.
#pragma once

#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"

#include <memory>

namespace velmora {

class PhoneSignerComputerHandshake {
public:
    // Throws PhoneSignerHandshakeFailure: malformed for a phone key that is not a valid point,
    // authenticationFailed when the key agreement fails.
    PhoneSignerComputerHandshake(PhoneSignerIdentityKey identity, ByteView phoneKey);

    // 0x01, the ephemeral point, the identity key's SHA-256 sealed to the phone.
    const Bytes& offer() const noexcept { return offer_; }

    // The computer-role channel. Throws unknownPeer for a refusal (an answer starting 0x0F),
    // malformed for an answer of another form or an invalid point, authenticationFailed for a
    // confirmation that does not verify.
    std::shared_ptr<PhoneSignerChannel> finish(ByteView answer) const;

private:
    PhoneSignerIdentityKey identity_;
    PhoneSignerECKey ephemeral_;
    Bytes phoneKey_;
    SecureBytes es_;
    Bytes offer_;
};

}  // namespace velmora
