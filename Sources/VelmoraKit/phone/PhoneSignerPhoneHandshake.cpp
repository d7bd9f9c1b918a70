/*
 * Answers a computer's first record with the phone's reply and an encrypted channel. Both ways
 * check the record's form, combine Diffie-Hellman secrets with a transcript of what was exchanged,
 * and derive from them the keys for the sealed reply and the channel. A reconnect offer has to
 * reveal which known computer sent it, while a pairing offer is matched to the key and secret
 * scanned beforehand and also yields the material for checking the typed code later.
 */
#include "phone/PhoneSignerPhoneHandshake.hpp"

#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"

namespace velmora::PhoneSignerPhoneHandshake {

using namespace detail;

bool isPairingOffer(ByteView record) noexcept { return !record.empty() && record[0] == pairingOfferType; }

// Each answer draws its ephemeral key first, so a refused offer costs a draw as an answered one does.
Answer answer(ByteView offer, const PhoneSignerIdentityKey& identity, const std::vector<Bytes>& computers) {
    const PhoneSignerECKey ephemeral;
    // The size test comes first: it makes reading the type byte and cutting the subspans below
    // valid.
    if (offer.size() != reconnectOfferBytes || offer[0] != reconnectOfferType)
        throw PhoneSignerHandshakeFailure::malformed();
    const ByteView computerEphemeral = offer.subspan(1, pointBytes);
    const SecureBytes es = identity.key.sharedSecret(computerEphemeral);  // checks the point
    // This key needs only the phone's identity key and the point in the offer, so the offer can be
    // opened before it is known which computer made it.
    const SecureBytes k1 = reconnectOfferKey(es, computerEphemeral);
    const Bytes hash = phoneSignerOpen(offer.subspan(1 + pointBytes), k1, zeroNonce, computerEphemeral);

    const Bytes* computer = nullptr;
    for (const auto& candidate : computers) {
        // The offer holds a hash, not a key, so each known key is hashed until one matches. The
        // pointer refers into computers and is copied from before returning.
        if (phoneSignerSHA256(candidate) == hash) {
            computer = &candidate;
            break;
        }
    }
    if (computer == nullptr) throw PhoneSignerHandshakeFailure::unknownPeer();

    const SecureBytes ss = identity.key.sharedSecret(*computer);  // checks the point
    const Bytes transcript = reconnectTranscript(offer, ephemeral.publicPoint);
    const SecureBytes ee = ephemeral.sharedSecret(computerEphemeral);
    const SecureBytes se = ephemeral.sharedSecret(*computer);
    // The first 32 bytes of the result seal the answer and the rest becomes the channel's key
    // material, so the two uses never share bytes.
    const SecureBytes okm = reconnectKeys(es, ss, ee, se, transcript);
    const ByteView okmView(okm);

    Answer result;
    result.answer.reserve(reconnectAnswerBytes);
    result.answer.push_back(reconnectAnswerType);
    append(result.answer, ephemeral.publicPoint);
    // Nothing is sent inside the seal: it proves that the phone derived the same keys. The fixed
    // nonce works because the key depends on a fresh ephemeral key and seals just this one
    // message.
    append(result.answer, phoneSignerSeal({}, okmView.first(32), zeroNonce, transcript));
    result.channel =
        std::make_shared<PhoneSignerChannel>(okmView.subspan(32), PhoneSignerChannel::Role::phone, transcript);
    result.computer = *computer;
    return result;
}

PairingAnswer answerPairing(ByteView offer, const PhoneSignerIdentityKey& identity,
                            const PhoneSignerPairingOffer& pairing, std::string_view phoneName) {
    const PhoneSignerECKey ephemeral;
    if (offer.size() != pairingOfferBytes || offer[0] != pairingOfferType)
        throw PhoneSignerHandshakeFailure::malformed();
    const ByteView computerEphemeral = offer.subspan(1, pointBytes);
    const SecureBytes ee = ephemeral.sharedSecret(computerEphemeral);    // checks the point
    // The names are the other way round from answer: here es joins the phone's ephemeral key with
    // the computer's identity, there the phone's identity with the computer's ephemeral point.
    const SecureBytes es = ephemeral.sharedSecret(pairing.computerKey);  // checks the scanned key
    const Bytes transcript = pairingTranscript(offer, ephemeral.publicPoint);
    const SecureBytes k2 = pairingAnswerKey(pairing.secret, ee, es, transcript);

    // The key comes first and has a fixed length, so the name can follow without a length field.
    Bytes plaintext(identity.publicKey());
    append(plaintext, bytesOf(PhoneSigner::wireName(phoneName)));
    const Bytes sealed = phoneSignerSeal(plaintext, k2, zeroNonce, transcript);
    const Bytes secondTranscript = pairingSecondTranscript(transcript, sealed);
    // The computer learns the phone's identity key only by opening sealed, so se cannot be part of
    // k2 and first enters the channel keys. Those also cover sealed through the second transcript.
    const SecureBytes se = identity.key.sharedSecret(computerEphemeral);
    PairingKeys keys = pairingKeys(pairing.secret, ee, es, se, secondTranscript);

    PairingAnswer result;
    result.answer.reserve(1 + pointBytes + sealed.size());
    result.answer.push_back(pairingAnswerType);
    append(result.answer, ephemeral.publicPoint);
    append(result.answer, sealed);
    result.channel =
        std::make_shared<PhoneSignerChannel>(keys.material, PhoneSignerChannel::Role::phone, secondTranscript);
    // All that follows the point in the offer is the commitment, kept until the computer reveals
    // the nonce that the check needs.
    result.check.commitment.assign(offer.begin() + 1 + pointBytes, offer.end());
    result.check.point.assign(computerEphemeral.begin(), computerEphemeral.end());
    result.check.key = std::move(keys.codeKey);
    return result;
}

}  // namespace velmora::PhoneSignerPhoneHandshake
