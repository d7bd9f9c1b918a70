// The long-term P-256 identity of one computer or one phone.
#pragma once

#include "phone/PhoneSignerECKey.hpp"

namespace velmora {

struct PhoneSignerIdentityKey {
    PhoneSignerECKey key;

    // A fresh random identity. A failure of key generation stops the process.
    PhoneSignerIdentityKey() = default;
    // From the stored 32-byte scalar; throws PhoneSignerHandshakeFailure::malformed for a buffer that
    // is not 32 bytes or a scalar that is zero or not below the group order.
    static PhoneSignerIdentityKey fromRawRepresentation(ByteView rawRepresentation) {
        return PhoneSignerIdentityKey(PhoneSignerECKey::fromRawRepresentation(rawRepresentation));
    }

    // What a peer store persists.
    const SecureBytes& rawRepresentation() const noexcept { return key.rawRepresentation; }
    // The 33-byte compressed point the other side stores and the offers and pairing URL carry.
    const Bytes& publicKey() const noexcept { return key.publicPoint; }

private:
    explicit PhoneSignerIdentityKey(PhoneSignerECKey key) : key(std::move(key)) {}
};

}  // namespace velmora
