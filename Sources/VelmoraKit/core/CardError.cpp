/*
 * Each factory passes its kind and message to the private constructor, then fills in just the
 * payload fields that belong to that kind; the others keep their defaults.
 */
#include "core/CardError.hpp"

#include <cstdio>

namespace velmora {

CardError CardError::apduError(std::uint16_t statusWord) {
    char text[32];
    // Pads to four digits, so 0x0063 shows as "0063". The text takes 17 bytes with its terminator.
    std::snprintf(text, sizeof text, "APDU error: %04X", static_cast<unsigned>(statusWord));
    CardError e(Kind::apduError, text);
    e.statusWord_ = statusWord;
    return e;
}

CardError CardError::signFailed(std::string text) {
    CardError e(Kind::signFailed, "Signing failed: " + text);
    // Moved only after the message was built from it. The payload stays without the "Signing
    // failed: " prefix.
    e.text_ = std::move(text);
    return e;
}

CardError CardError::wrongPIN(int remaining) {
    // The message shares its prefix with signFailed, but text() stays empty here; tell the two
    // apart by kind.
    CardError e(Kind::wrongPIN, "Signing failed: Wrong PIN, " + std::to_string(remaining) + " attempts remaining");
    e.remaining_ = remaining;
    return e;
}

CardError CardError::noReader(std::optional<std::int64_t> pcscStatus) {
    CardError e(Kind::noReader, "No card reader found");
    e.pcscStatus_ = pcscStatus;
    return e;
}
CardError CardError::noCard(std::optional<std::int64_t> pcscStatus) {
    CardError e(Kind::noCard, "No card in reader");
    e.pcscStatus_ = pcscStatus;
    return e;
}
CardError CardError::cardNotResponding(std::optional<std::int64_t> pcscStatus) {
    CardError e(Kind::cardNotResponding, "Card not responding");
    e.pcscStatus_ = pcscStatus;
    return e;
}
CardError CardError::macVerificationFailed() {
    return {Kind::macVerificationFailed, "Secure messaging MAC verification failed"};
}
CardError CardError::pinBlocked() { return {Kind::pinBlocked, "PIN blocked"}; }
CardError CardError::cardChanged(std::optional<std::int64_t> pcscStatus) {
    CardError e(Kind::cardChanged, "The card in the reader changed; check the holder and sign again");
    e.pcscStatus_ = pcscStatus;
    return e;
}

}  // namespace velmora
