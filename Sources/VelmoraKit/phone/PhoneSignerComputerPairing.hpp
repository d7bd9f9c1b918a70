// The computer's side of pairing a new phone. The QR code shows `pairing`; the phone answers the
// 66-byte offer, and both ends derive a channel and a six-digit code the user compares. The nonce
// the offer commits to leaves the computer last, once the typed code matched.
#pragma once

#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerPairingOffer.hpp"

#include <memory>
#include <string>

namespace velmora {

class PhoneSignerComputerPairing {
public:
    struct Answer {
        std::shared_ptr<PhoneSignerChannel> channel;  // computer role
        Bytes phoneKey;                               // the new phone's 33-byte identity point
        std::string phoneName;                        // through PhoneSigner::wireName
        std::string code;                             // six digits for the user to type on the phone
        SecureBytes nonce;                            // sent in "paired" once the code matched
    };

    // Draws the ephemeral key, then the secret, then the nonce; the name goes through wireName. A
    // failure of the random source or of key generation stops the process.
    PhoneSignerComputerPairing(PhoneSignerIdentityKey identity, std::string_view computerName);

    const PhoneSignerPairingOffer& pairing() const noexcept { return pairing_; }
    // 0x11, the ephemeral point, SHA-256(label, "pair-commit", point, nonce).
    const Bytes& offer() const noexcept { return offer_; }
    const SecureBytes& nonce() const noexcept { return nonce_; }

    // Throws PhoneSignerHandshakeFailure: unknownPeer for a refusal (starting 0x0F), malformed for an
    // answer of another form, an invalid point or a name that is empty, not UTF-8 or over 200 scalars,
    // authenticationFailed when the sealed part does not open (a phone that scanned another secret).
    Answer finish(ByteView answer) const;

private:
    // Declared in the order of the draws.
    PhoneSignerIdentityKey identity_;
    PhoneSignerECKey ephemeral_;
    PhoneSignerPairingOffer pairing_;
    SecureBytes nonce_;
    Bytes offer_;
};

// The phone's verifier of a pairing, kept until the computer's nonce arrives.
struct PhoneSignerPairingCheck {
    Bytes commitment;  // from the offer
    Bytes point;       // the computer's ephemeral point, from the offer
    SecureBytes key;   // the code key

    // True only when the nonce opens the commitment and the code derived from it equals `code`
    // exactly (six digits, leading zeros included).
    bool accepts(std::string_view code, ByteView nonce) const noexcept;
};

}  // namespace velmora
