// Small PKCS#15 (ISO/IEC 7816-15) directory records for the card-key tests, built from the standard's
// ASN.1: private RSA key objects (EF 7002), X.509 certificate objects (EF 7005) and PIN objects (EF 7001).
#pragma once

#include "core/Bytes.hpp"

#include "VelmoraKit/core/FakeCard.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace velmora::pkcs15 {

inline Bytes tlv(std::uint8_t tag, std::initializer_list<Bytes> parts) {
    Bytes content;
    for (const Bytes& p : parts) append(content, p);
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    append(out, content);
    return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) { return tlv(0x30, parts); }
inline Bytes octets(const Bytes& b) { return tlv(0x04, {b}); }
inline Bytes utf8(const std::string& s) { return tlv(0x0C, {bytesOf(s)}); }
inline Bytes integer(std::uint32_t v, std::uint8_t tag = 0x02) {
    Bytes b;
    do {
        b.insert(b.begin(), static_cast<std::uint8_t>(v));
        v >>= 8;
    } while (v != 0);
    if (b[0] & 0x80) b.insert(b.begin(), 0x00);
    return tlv(tag, {b});
}
// A BIT STRING of one byte of named bits (bit 0 = 0x80).
inline Bytes bits(std::uint8_t first, std::uint8_t second = 0, bool two = false) {
    return two ? tlv(0x03, {Bytes{0x00, first, second}}) : tlv(0x03, {Bytes{0x00, first}});
}
inline Bytes boolean(bool v) { return tlv(0x01, {Bytes{static_cast<std::uint8_t>(v ? 0xFF : 0x00)}}); }

// KeyUsageFlags: encrypt 0x80, decrypt 0x40, sign 0x20, signRecover 0x10, wrap 0x08, unwrap 0x04.
struct PrivateKey {
    std::string label = "Encryption key";
    Bytes authId = {0x01};
    std::optional<std::uint32_t> userConsent;
    Bytes id = {0x45, 0x01};
    std::uint8_t usage = 0x44;  // decrypt, unwrap
    std::uint32_t reference = 0x02;
    std::uint32_t modulusBits = 2048;
    bool typeAttributes = true;
    Bytes labelElement() const { return utf8(label); }
    Bytes encode() const {
        Bytes common = userConsent ? seq({labelElement(), bits(0x80), octets(authId), integer(*userConsent)})
                                   : seq({labelElement(), bits(0x80), octets(authId)});
        // CommonKeyAttributes: iD, usage, native, accessFlags, keyReference.
        Bytes key = seq({octets(id), bits(usage), boolean(true), bits(0xB8), integer(reference)});
        Bytes subclass = tlv(0xA0, {seq({})});
        if (!typeAttributes) return seq({common, key, subclass});
        Bytes type = tlv(0xA1, {seq({seq({octets({0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01})}), integer(modulusBits)})});
        return seq({common, key, subclass, type});
    }
};

struct Certificate {
    std::string label = "Encryption certificate";
    Bytes id = {0x45, 0x01};
    Bytes path = {0xC0, 0x01};
    Bytes encode() const {
        return seq({seq({utf8(label)}), seq({octets(id), boolean(false)}), tlv(0xA1, {seq({seq({octets(path)})})})});
    }
};

// PinFlags, first byte of bits: case-sensitive 0x80, local 0x40, initialized 0x08, needs-padding 0x04,
// unblockingPin 0x02, soPin 0x01.
struct PIN {
    Bytes authId = {0x01};
    std::uint8_t flags = 0xC8;
    std::uint32_t pinType = 1;  // ascii-numeric
    std::uint32_t minimum = 4;
    std::uint32_t stored = 8;
    std::optional<std::uint32_t> maximum = 8;
    std::uint32_t reference = 3;
    Bytes encode() const {
        Bytes attributes;
        for (const Bytes& part : {bits(flags, 0x00, true), integer(pinType, 0x0A), integer(minimum), integer(stored)})
            append(attributes, part);
        if (maximum) append(attributes, integer(*maximum));
        append(attributes, integer(reference, 0x80));
        append(attributes, octets({0xFF}));  // padChar
        return seq({seq({utf8("PIN"), bits(0x80)}), seq({octets(authId)}), tlv(0xA1, {tlv(0x30, {attributes})})});
    }
};

// The card double's answers to one whole-file read: SELECT MF, generic application, EF, then
// 128-byte reads, the last one short with 62 82 (or 6B 00 after whole chunks).
inline void scriptFile(test::FakeCard& fake, const Bytes& content) {
    for (int i = 0; i < 3; ++i) fake.ok();
    for (std::size_t off = 0;; off += 128) {
        const std::size_t n = std::min<std::size_t>(128, content.size() - off);
        if (n == 0) {
            fake.status("6B00");
            break;
        }
        const Bytes part(content.begin() + static_cast<long>(off), content.begin() + static_cast<long>(off + n));
        if (n < 128) {
            fake.secureAnswers.push_back({SecureBytes(part.begin(), part.end()), test::unhex("6282")});
            break;
        }
        fake.ok(part);
    }
}

// A card with one key (the fixtures' defaults) whose certificate file holds the certificate, padded
// with zeros: the answers of one listing of its identities.
inline void scriptListing(test::FakeCard& fake, const Bytes& certificate, std::uint32_t modulusBits = 2048) {
    PrivateKey key;
    key.modulusBits = modulusBits;
    scriptFile(fake, PIN{}.encode());
    scriptFile(fake, key.encode());
    scriptFile(fake, Certificate{}.encode());
    Bytes file = certificate;
    file.resize(file.size() + 300, 0x00);
    scriptFile(fake, file);
}

}  // namespace velmora::pkcs15
