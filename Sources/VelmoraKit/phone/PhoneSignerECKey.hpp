// The phone signer's typed layer over the native P-256, SHA-256, HMAC and AES-256-GCM functions:
// lengths are checked here and native status codes become PhoneSignerHandshakeFailure.
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

// A P-256 key pair: the 32-byte private scalar (big-endian) and the 33-byte compressed point.
struct PhoneSignerECKey {
    SecureBytes rawRepresentation;
    Bytes publicPoint;

    // A fresh random key pair. A failure of the native layer stops the process.
    PhoneSignerECKey();
    // Throws PhoneSignerHandshakeFailure::malformed for a buffer that is not 32 bytes or a scalar
    // that is zero or not below the group order.
    static PhoneSignerECKey fromRawRepresentation(ByteView rawRepresentation);

    // The 32-byte x coordinate of this key's scalar times the peer's point. Throws malformed for a
    // peer point that is not 33 bytes or not a valid compressed point, authenticationFailed when the
    // agreement itself fails.
    SecureBytes sharedSecret(ByteView peerPoint) const;

private:
    PhoneSignerECKey(SecureBytes raw, Bytes point) : rawRepresentation(std::move(raw)), publicPoint(std::move(point)) {}
};

Bytes phoneSignerSHA256(ByteView data);
// A failure of the native layer stops the process.
SecureBytes phoneSignerHMAC(ByteView key, ByteView data);
// Ciphertext followed by the 16-byte tag. Throws malformed for a key that is not 32 bytes or a nonce
// that is not 12, authenticationFailed when the cipher fails.
Bytes phoneSignerSeal(ByteView plaintext, ByteView key, ByteView nonce, ByteView associatedData);
// Throws authenticationFailed for every failure: wrong key or nonce length, input under 16 bytes, a
// tag that does not verify.
Bytes phoneSignerOpen(ByteView sealed, ByteView key, ByteView nonce, ByteView associatedData);

namespace detail {

// What the phone signer draws fresh.
enum class PhoneSignerDraw {
    keyScalar,    // a P-256 private scalar in 1 ... order - 1 (32 bytes)
    randomBytes,  // bytes from the cryptographic random source
};

// The phone signer's one source of fresh values: every key pair it makes and every random byte it
// draws come through here. Alone in its object file, so that a test program can define it and replay
// fixed values. A failure of the native layer stops the process.
void phoneSignerDraw(PhoneSignerDraw what, std::span<std::uint8_t> out);

// One line on standard error naming what failed, then abort: for native failures no caller could handle (key
// generation, random source, HMAC, HKDF) and a record counter that would wrap.
[[noreturn]] void phoneSignerFatal(std::string_view what) noexcept;

}  // namespace detail

}  // namespace velmora
