// ISO/IEC 7816-4 secure messaging with AES-256: encrypted command data, an 8-byte CMAC on command and
// response, and a 16-byte send sequence counter that ties each message to its place in the session.
// A value type: the card application works on a copy and stores it back so the counter survives.
#pragma once

#include "core/AES.hpp"
#include "core/Bytes.hpp"
#include "core/SecureBytes.hpp"

namespace velmora {

struct SecureChannel {
    SecureBytes sessENC;  // 32-byte session encryption key
    SecureBytes sessMAC;  // 32-byte session MAC key
    Bytes ssc;            // 16-byte big-endian send sequence counter
    AES aesENC;
    AES aesMAC;

    // The plain data may be decrypted key material: it is kept in a wiping buffer.
    struct Response {
        SecureBytes data;
        Bytes sw;  // SW1 SW2
    };

    static SecureChannel make(SecureBytes sessENC, SecureBytes sessMAC, Bytes ssc);

    // Adds one to the counter and returns the new value.
    Bytes incrementSSC();
    // The protected form of a plain command APDU. Throws CryptoError.
    Bytes protect(ByteView apdu);
    // Plain data and status word of a protected response (data followed by SW1 SW2).
    // Throws CardError or CryptoError.
    Response unprotect(ByteView response);
    // One data object with a length of at most 0xFFFF.
    static Bytes encodeTLV(std::uint8_t tag, ByteView value);
};

}  // namespace velmora
