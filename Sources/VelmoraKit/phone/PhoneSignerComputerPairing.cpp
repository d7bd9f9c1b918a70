/*
 * Pairs by commitment: the constructor fixes a nonce and offers only its hash, and finish() opens
 * the phone's answer to derive the channel and the code. The phone cannot work out the code until
 * it receives the nonce, so what the user types has to come from the computer's screen. accepts()
 * is the phone's matching check, run once that nonce arrives.
 */
#include "phone/PhoneSignerComputerPairing.hpp"

#include "core/TextEncoding.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"
#include "phone/PhoneSignerText.hpp"

namespace velmora {

using namespace detail;

namespace {

SecureBytes drawn(std::size_t length) {
    SecureBytes out(length);
    phoneSignerDraw(PhoneSignerDraw::randomBytes, out);
    return out;
}

}  // namespace

PhoneSignerComputerPairing::PhoneSignerComputerPairing(PhoneSignerIdentityKey identity, std::string_view computerName)
    : identity_(std::move(identity)),
      pairing_(identity_.publicKey(), drawn(PhoneSignerPairingOffer::secretBytes), computerName),
      nonce_(drawn(16)) {
    // 66 bytes: 1 for the type, 33 for the point and 32 for the hash.
    offer_.reserve(pairingOfferBytes);
    offer_.push_back(pairingOfferType);
    append(offer_, ephemeral_.publicPoint);
    append(offer_, pairingCommitment(ephemeral_.publicPoint, nonce_));
}

PhoneSignerComputerPairing::Answer PhoneSignerComputerPairing::finish(ByteView answer) const {
    if (!answer.empty() && answer[0] == refusalType) throw PhoneSignerHandshakeFailure::unknownPeer();
    if (answer.size() < pairingAnswerMinBytes || answer.size() > pairingAnswerMaxBytes ||
        answer[0] != pairingAnswerType)
        throw PhoneSignerHandshakeFailure::malformed();
    const ByteView phoneEphemeral = answer.subspan(1, pointBytes);
    const ByteView sealed = answer.subspan(1 + pointBytes);
    const Bytes transcript = pairingTranscript(offer_, phoneEphemeral);
    const SecureBytes ee = ephemeral_.sharedSecret(phoneEphemeral);  // checks the point
    const SecureBytes es = identity_.key.sharedSecret(phoneEphemeral);
    // The scanned secret goes into this key, so an answer opens only if the phone had it.
    const SecureBytes k2 = pairingAnswerKey(pairing_.secret, ee, es, transcript);
    const Bytes plaintext = phoneSignerOpen(sealed, k2, zeroNonce, transcript);

    // At least 34 bytes: the 33-byte identity point and one byte of name.
    if (plaintext.size() < pointBytes + 1) throw PhoneSignerHandshakeFailure::malformed();
    const ByteView nameBytes = ByteView(plaintext).subspan(pointBytes);
    if (!text::isValidUTF8(nameBytes) || scalarCount(textOf(nameBytes)) > PhoneSigner::maxNameLength)
        throw PhoneSignerHandshakeFailure::malformed();
    // Covers the sealed part too, tying the final keys to the exact answer received.
    const Bytes secondTranscript = pairingSecondTranscript(transcript, sealed);
    const Bytes phoneKey(plaintext.begin(), plaintext.begin() + pointBytes);
    // This secret needs the phone's identity key, known only after opening, hence a second round
    // of key derivation.
    const SecureBytes se = ephemeral_.sharedSecret(phoneKey);  // checks the point
    const PairingKeys keys = pairingKeys(pairing_.secret, ee, es, se, secondTranscript);

    Answer result;
    result.channel =
        std::make_shared<PhoneSignerChannel>(keys.material, PhoneSignerChannel::Role::computer, secondTranscript);
    result.phoneKey = phoneKey;
    // Cleaned on receipt like every name from a peer: a conforming phone sent it cleaned already.
    result.phoneName = PhoneSigner::wireName(textOf(nameBytes));
    result.code = pairingCode(keys.codeKey, nonce_);
    result.nonce = nonce_;
    return result;
}

bool PhoneSignerPairingCheck::accepts(std::string_view code, ByteView nonce) const noexcept {
    try {
        // The commitment goes first, so a nonce swapped after the offer fails whatever the code.
        // Any exception also counts as a refusal.
        if (!constantTimeEqual(pairingCommitment(point, nonce), commitment)) return false;
        return constantTimeEqual(bytesOf(pairingCode(key, nonce)), bytesOf(code));
    } catch (...) {
        return false;
    }
}

}  // namespace velmora
