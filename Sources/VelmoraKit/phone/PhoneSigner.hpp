// The phone signer's protocol constants and the text rules that every name shown on the other
// device passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::PhoneSigner {

inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::size_t maxMessageBytes = 15'360;    // largest JSON form of one message
inline constexpr std::size_t maxDocuments = 50;           // document names per sign request
inline constexpr std::size_t maxDocumentNameLength = 64;  // Unicode scalars per document name
inline constexpr std::size_t maxNameLength = 200;         // Unicode scalars per device name and origin
inline constexpr double batchIdleLimit = 300.0;           // seconds; an idle batch is not continued after it
inline constexpr std::size_t pairingCodeLength = 6;
inline constexpr int pairingCodeAttempts = 3;
inline constexpr double handshakeTimeout = 10.0;             // seconds
inline constexpr double requestTimeout = 180.0;              // seconds
inline constexpr double pairingConfirmationTimeout = 120.0;  // seconds

// For the radio scanner of a front end.
inline constexpr std::string_view bluetoothService = "C19EFC63-1BA4-46FF-BB2F-55999BBA8864";
inline constexpr std::string_view bluetoothToPhone = "1CD9562E-5253-4A96-9CE7-3913EEC4552F";
inline constexpr std::string_view bluetoothToComputer = "008CA4F3-59A5-403D-9C3F-425C69157B08";

// The rules work on Unicode scalars: control and format characters (categories Cc and Cf) are
// dropped first, and counts and cuts are in scalars. Text that is not UTF-8 (a file name is bytes)
// reads each ill-formed sequence as U+FFFD, so every result is UTF-8.

// A document name as the phone shows it: "-" when nothing visible remains; over 64 scalars, the
// first 40, "…" and the last 23.
std::string documentName(std::string_view name);

// The first 200 visible scalars; may be empty.
std::string displayName(std::string_view name);

// displayName without white space and line breaks at either end (category Z, U+0009 to U+000D,
// U+0085), "-" when nothing is left. Every device name in a message or a pairing offer is this.
std::string wireName(std::string_view name);

}  // namespace velmora::PhoneSigner
