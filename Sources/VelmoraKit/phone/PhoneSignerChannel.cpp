/*
 * Encrypts and decrypts session records with one key and one counter per direction. Each counter
 * supplies the nonce and moves on only after its cipher call succeeds, so both ends stay in step
 * as long as records keep their order.
 */
#include "phone/PhoneSignerChannel.hpp"

#include "phone/PhoneSignerECKey.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"

#include <array>
#include <limits>

namespace velmora {

namespace {

// The counter fills the last eight bytes from the end backwards: 258 (0x0102) puts 1 in byte 10
// and 2 in byte 11.
std::array<std::uint8_t, 12> recordNonce(std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// The plaintext of a record may carry a secret (the pairing nonce): wiped on every way out.
struct WipedOnExit {
    Bytes& bytes;
    ~WipedOnExit() { secureWipe(bytes.data(), bytes.size()); }
};

// Wrapping to 0 would reuse a nonce under the same key, which breaks AES-GCM.
void advance(std::uint64_t& counter) {
    if (counter == std::numeric_limits<std::uint64_t>::max()) detail::phoneSignerFatal("record counter exhausted");
    ++counter;
}

}  // namespace

PhoneSignerChannel::PhoneSignerChannel(ByteView material, Role role, ByteView transcriptHash)
    : associatedData_(transcriptHash.begin(), transcriptHash.end()) {
    // The halves are swapped by role, so one side's sending key is the other's receiving key.
    const std::size_t half = material.size() / 2;
    const ByteView first = material.first(half), second = material.subspan(half);
    sendKey_ = toSecure(role == Role::computer ? first : second);
    receiveKey_ = toSecure(role == Role::computer ? second : first);
}

Bytes PhoneSignerChannel::seal(const PhoneSignerMessage& message) {
    Bytes plaintext = message.encoded();
    WipedOnExit wiped{plaintext};
    Bytes sealed;
    {
        // Held over both cipher call and step, so two threads sealing at once cannot use the same
        // nonce.
        std::scoped_lock guard(lock_);
        sealed = phoneSignerSeal(plaintext, sendKey_, recordNonce(sent_), associatedData_);
        advance(sent_);
    }
    Bytes record;
    record.reserve(sealed.size() + 1);
    record.push_back(recordType);
    append(record, sealed);
    return record;
}

PhoneSignerMessage PhoneSignerChannel::open(ByteView record) {
    if (record.size() < minRecordBytes || record[0] != recordType) throw PhoneSignerHandshakeFailure::malformed();
    Bytes plaintext;
    // Bound by reference while still empty; it wipes what the buffer holds on exit, also when
    // decoding throws.
    WipedOnExit wiped{plaintext};
    {
        std::scoped_lock guard(lock_);
        plaintext = phoneSignerOpen(record.subspan(1), receiveKey_, recordNonce(received_), associatedData_);
        advance(received_);
    }
    return PhoneSignerMessage::fromEncoded(plaintext);
}

std::uint64_t PhoneSignerChannel::sent() const {
    std::scoped_lock guard(lock_);
    return sent_;
}

std::uint64_t PhoneSignerChannel::received() const {
    std::scoped_lock guard(lock_);
    return received_;
}

}  // namespace velmora
