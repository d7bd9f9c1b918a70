/*
 * Reconnects to a known phone with one offer and one answer, mixing four shared secrets so that
 * the long-term and ephemeral keys of both ends all count. The constructor derives the first
 * secret and builds the offer; finish() adds the other three, checks the phone's confirmation and
 * only then creates the channel.
 */
#include "phone/PhoneSignerComputerHandshake.hpp"

#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerKeySchedule.hpp"

namespace velmora {

using namespace detail;

PhoneSignerComputerHandshake::PhoneSignerComputerHandshake(PhoneSignerIdentityKey identity, ByteView phoneKey)
    : identity_(std::move(identity)), phoneKey_(phoneKey.begin(), phoneKey.end()) {
    es_ = ephemeral_.sharedSecret(phoneKey_);  // checks the point
    const SecureBytes k1 = reconnectOfferKey(es_, ephemeral_.publicPoint);
    // A fixed nonce works because k1 depends on this object's ephemeral key and seals just this
    // one message.
    const Bytes hidden =
        phoneSignerSeal(phoneSignerSHA256(identity_.publicKey()), k1, zeroNonce, ephemeral_.publicPoint);
    offer_.reserve(reconnectOfferBytes);
    offer_.push_back(reconnectOfferType);
    append(offer_, ephemeral_.publicPoint);
    append(offer_, hidden);
}

std::shared_ptr<PhoneSignerChannel> PhoneSignerComputerHandshake::finish(ByteView answer) const {
    // Tested before the length, so a refusal of any size is reported as such.
    if (!answer.empty() && answer[0] == refusalType) throw PhoneSignerHandshakeFailure::unknownPeer();
    if (answer.size() != reconnectAnswerBytes || answer[0] != reconnectAnswerType)
        throw PhoneSignerHandshakeFailure::malformed();
    const ByteView phoneEphemeral = answer.subspan(1, pointBytes);
    const ByteView tag = answer.subspan(1 + pointBytes);
    const SecureBytes ee = ephemeral_.sharedSecret(phoneEphemeral);  // checks the point
    const SecureBytes ss = identity_.key.sharedSecret(phoneKey_);
    const SecureBytes se = identity_.key.sharedSecret(phoneEphemeral);
    const Bytes transcript = reconnectTranscript(offer_, phoneEphemeral);
    const SecureBytes okm = reconnectKeys(es_, ss, ee, se, transcript);
    const ByteView okmView(okm);
    // The opened content is dropped: the call matters because it throws unless the phone derived
    // the same keys.
    phoneSignerOpen(tag, okmView.first(32), zeroNonce, transcript);
    return std::make_shared<PhoneSignerChannel>(okmView.subspan(32), PhoneSignerChannel::Role::computer, transcript);
}

}  // namespace velmora
