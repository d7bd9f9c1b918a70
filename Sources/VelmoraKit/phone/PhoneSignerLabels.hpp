// The fixed ASCII texts that name the phone-signer protocol and separate its derivations. A phone
// application must use exactly these bytes (no terminator, no length prefix); docs/PHONE-PROTOCOL.md
// lists them for its makers. No two are equal, and each is used in one place only.
#pragma once

#include <string_view>

namespace velmora::PhoneSignerLabels {

// Put in front of every handshake transcript and of the pairing commitment.
inline constexpr std::string_view protocol = "orlenda-phone-signer/1";

// HKDF info texts.
inline constexpr std::string_view firstMessage = "m1";              // reconnect offer key
inline constexpr std::string_view session = "session";              // reconnect confirmation and channel keys
inline constexpr std::string_view pairingAnswer = "pair-m2";        // pairing answer key
inline constexpr std::string_view pairingSession = "pair-session";  // pairing channel keys
inline constexpr std::string_view pairingCode = "pair-code";        // pairing code key

// Hashed with the computer's ephemeral point and the nonce into the pairing commitment.
inline constexpr std::string_view commitment = "pair-commit";

}  // namespace velmora::PhoneSignerLabels
