/*
 * Turns raw byte buffers into P-256 key pairs, shared secrets, hashes, MACs and sealed records by
 * calling native C functions. A key pair starts from its 32-byte scalar, drawn fresh or passed in,
 * and its public point is computed from that scalar, so the two halves match. Bad input and cipher
 * failures are thrown as handshake failures, while key generation and HMAC failures end the
 * process. Opening expects what sealing produces, the tag behind the ciphertext, with the same
 * key, nonce and associated data.
 */
#include "phone/PhoneSignerECKey.hpp"

#include "phone/PhoneSignerHandshakeFailure.hpp"

#include <cpcsc.h>

#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {
constexpr std::size_t scalarBytes = 32, pointBytes = 33, keyBytes = 32, nonceBytes = 12, tagBytes = 16;
}  // namespace

namespace detail {

// The length is passed as the precision because a string_view need not end in a null byte.
void phoneSignerFatal(std::string_view what) noexcept {
    // Straight to standard error in one write, not through the log sink: the programs silence or
    // filter the sink, and this line is the only trace of why the process stopped.
    std::fprintf(stderr, "phone signer: %.*s; stopping\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace detail

PhoneSignerECKey::PhoneSignerECKey() : rawRepresentation(scalarBytes), publicPoint(pointBytes) {
    detail::phoneSignerDraw(detail::PhoneSignerDraw::keyScalar, rawRepresentation);
    // The draw hands back only the scalar, so the point is derived here; a replayed scalar
    // therefore gets its own matching point.
    if (c_p256_public(rawRepresentation.data(), publicPoint.data()) != 0)
        detail::phoneSignerFatal("P-256 key generation failed");
}

PhoneSignerECKey PhoneSignerECKey::fromRawRepresentation(ByteView raw) {
    if (raw.size() != scalarBytes) throw PhoneSignerHandshakeFailure::malformed();
    Bytes point(pointBytes);
    if (c_p256_public(raw.data(), point.data()) != 0) throw PhoneSignerHandshakeFailure::malformed();
    return PhoneSignerECKey(toSecure(raw), std::move(point));
}

SecureBytes PhoneSignerECKey::sharedSecret(ByteView peer) const {
    // The length is tested first because the native check receives only a pointer and could read
    // past a short buffer.
    if (peer.size() != pointBytes || c_p256_valid_point(peer.data()) != 0)
        throw PhoneSignerHandshakeFailure::malformed();
    SecureBytes secret(scalarBytes);
    if (c_p256_agree(rawRepresentation.data(), peer.data(), secret.data()) != 0)
        throw PhoneSignerHandshakeFailure::authenticationFailed();
    return secret;
}

Bytes phoneSignerSHA256(ByteView data) { return sha256(data); }

SecureBytes phoneSignerHMAC(ByteView key, ByteView data) {
    SecureBytes mac(32);
    if (c_hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac.data()) != 0)
        detail::phoneSignerFatal("HMAC-SHA256 failed");
    return mac;
}

Bytes phoneSignerSeal(ByteView plaintext, ByteView key, ByteView nonce, ByteView associatedData) {
    if (key.size() != keyBytes || nonce.size() != nonceBytes) throw PhoneSignerHandshakeFailure::malformed();
    // GCM keeps the text length, so 20 bytes of plaintext give 36 bytes out. A nonce must not
    // repeat under one key, and that is up to the caller.
    Bytes out(plaintext.size() + tagBytes);
    if (c_aes256_gcm_seal(key.data(), nonce.data(), associatedData.data(), associatedData.size(), plaintext.data(),
                          plaintext.size(), out.data()) != 0)
        throw PhoneSignerHandshakeFailure::authenticationFailed();
    return out;
}

Bytes phoneSignerOpen(ByteView sealed, ByteView key, ByteView nonce, ByteView associatedData) {
    // The minimum length also protects the subtraction below, where 15 - 16 would wrap to a huge
    // unsigned size. Exactly 16 bytes passes and opens to an empty plaintext if the tag verifies.
    if (key.size() != keyBytes || nonce.size() != nonceBytes || sealed.size() < tagBytes)
        throw PhoneSignerHandshakeFailure::authenticationFailed();
    Bytes out(sealed.size() - tagBytes);
    if (c_aes256_gcm_open(key.data(), nonce.data(), associatedData.data(), associatedData.size(), sealed.data(),
                          sealed.size(), out.data()) != 0) {
        // The cipher may have written plaintext before the tag check failed: none of it leaves.
        secureWipe(out.data(), out.size());
        throw PhoneSignerHandshakeFailure::authenticationFailed();
    }
    return out;
}

}  // namespace velmora
