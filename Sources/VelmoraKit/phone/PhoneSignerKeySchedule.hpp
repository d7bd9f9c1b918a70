// The derivations both ends of the two handshakes compute, written once so that the computer side
// and the phone side cannot drift apart.
#pragma once

#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::detail {

// The GCM nonce of the handshakes' single-use encryptions, each under a key used once.
inline constexpr std::array<std::uint8_t, 12> zeroNonce{};

inline constexpr std::uint8_t reconnectOfferType = 0x01;
inline constexpr std::uint8_t reconnectAnswerType = 0x02;
inline constexpr std::uint8_t pairingOfferType = 0x11;
inline constexpr std::uint8_t pairingAnswerType = 0x12;
inline constexpr std::uint8_t refusalType = 0x0F;

inline constexpr std::size_t pointBytes = 33;
inline constexpr std::size_t reconnectOfferBytes = 82;
inline constexpr std::size_t reconnectAnswerBytes = 50;
inline constexpr std::size_t pairingOfferBytes = 66;
inline constexpr std::size_t pairingAnswerMinBytes = 84;   // a one-byte name
inline constexpr std::size_t pairingAnswerMaxBytes = 883;  // 200 scalars of four bytes

// HKDF-SHA256 (RFC 5869). A native failure stops the process (no received data can cause one).
SecureBytes phoneSignerHKDF(ByteView ikm, ByteView salt, std::string_view info, std::size_t length);

// SHA-256 of the protocol label followed by the parts.
Bytes labelledHash(std::initializer_list<ByteView> parts);

// Reconnect: the key k1 that hides the computer's identity hash in the offer.
SecureBytes reconnectOfferKey(ByteView es, ByteView computerEphemeral);
// Reconnect transcript T over the 82-byte offer and the phone's ephemeral point.
Bytes reconnectTranscript(ByteView offer, ByteView phoneEphemeral);
// 96 bytes: the confirmation key, then the channel key material.
SecureBytes reconnectKeys(ByteView es, ByteView ss, ByteView ee, ByteView se, ByteView transcript);

// Pairing: the commitment to the nonce, carried in the offer.
Bytes pairingCommitment(ByteView computerEphemeral, ByteView nonce);
Bytes pairingTranscript(ByteView offer, ByteView phoneEphemeral);
// T2: SHA-256 of the first transcript and the answer's sealed part (no label).
Bytes pairingSecondTranscript(ByteView transcript, ByteView sealed);
SecureBytes pairingAnswerKey(ByteView secret, ByteView ee, ByteView es, ByteView transcript);
struct PairingKeys {
    SecureBytes material;  // 64 bytes of channel key material
    SecureBytes codeKey;   // 32 bytes
};
PairingKeys pairingKeys(ByteView secret, ByteView ee, ByteView es, ByteView se, ByteView secondTranscript);

// The six digits of a MAC: its first 8 bytes as a big-endian integer, modulo 1,000,000, zero-padded.
std::string pairingCodeOfMAC(ByteView mac);
// The pairing code of (key, data): the six digits of HMAC-SHA256(key, data).
std::string pairingCode(ByteView key, ByteView data);

}  // namespace velmora::detail
