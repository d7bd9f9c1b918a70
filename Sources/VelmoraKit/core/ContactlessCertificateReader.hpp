// Reads the card's signing certificate with plain, unprotected APDUs over any transport, for the
// contactless path where the host supplies the transport and no mutual authentication runs.
#pragma once

#include "core/Bytes.hpp"
#include "core/CardTransport.hpp"

namespace velmora {

struct ContactlessCertificateReader {
    // The DER of the certificate (exactly its outer element). Neither connects nor disconnects the
    // transport, which stays connected on every failure. Throws CardError (cardNotResponding for a
    // malformed or oversized answer, apduError for a final status other than 90 00) or whatever the
    // transport throws.
    static Bytes read(CardTransport& transport);
};

}  // namespace velmora
