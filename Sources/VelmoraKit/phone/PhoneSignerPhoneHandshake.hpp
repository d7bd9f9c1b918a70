// The phone's side of both handshakes. It keeps no state between offer and answer.
#pragma once

#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerPairingOffer.hpp"

#include <memory>
#include <vector>

namespace velmora::PhoneSignerPhoneHandshake {

// A first record that starts 0x11.
bool isPairingOffer(ByteView record) noexcept;

struct Answer {
    Bytes answer;                                 // the 50-byte answer to send
    std::shared_ptr<PhoneSignerChannel> channel;  // phone role
    Bytes computer;                               // the entry of `computers` that made the offer
};

// Answers a reconnect offer with a fresh ephemeral key. Throws PhoneSignerHandshakeFailure:
// malformed for an offer of another form or an invalid point, authenticationFailed when the offer
// was not sealed to this phone, unknownPeer when none of `computers` made it (the session then
// sends the refusal 0x0F).
Answer answer(ByteView offer, const PhoneSignerIdentityKey& identity, const std::vector<Bytes>& computers);

struct PairingAnswer {
    Bytes answer;                                 // 0x12, the ephemeral point, the sealed key and name
    std::shared_ptr<PhoneSignerChannel> channel;  // phone role
    PhoneSignerPairingCheck check;
};

// Answers a pairing offer for the offer scanned from the computer's QR code, carrying this phone's
// identity key and PhoneSigner::wireName of its name. Throws malformed for an offer of another
// form or an invalid point (the offer's or the scanned key).
PairingAnswer answerPairing(ByteView offer, const PhoneSignerIdentityKey& identity,
                            const PhoneSignerPairingOffer& pairing, std::string_view phoneName);

}  // namespace velmora::PhoneSignerPhoneHandshake
