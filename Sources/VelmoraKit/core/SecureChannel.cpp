/*
 * Wraps card commands and unwraps responses with AES secure messaging: data is CBC-encrypted under
 * one session key and authenticated with a shortened CMAC under the other. Both directions advance
 * the same counter, which starts the MAC input and, once encrypted, serves as the CBC IV. Calls
 * must therefore alternate, one protect and then one unprotect for its response; a skipped or
 * repeated call puts the counter out of step with the card, and MAC checks fail.
 */
#include "core/SecureChannel.hpp"

#include "core/CardError.hpp"
#include "core/DER.hpp"

#include <optional>

namespace velmora {

namespace {

// At this size the padded cryptogram takes 65504 bytes and the body at most 65523 with its other
// objects, which still fits a two-byte length.
constexpr std::size_t maxCommandData = 0xFFD0;

// The 0x80 marker is added even to full blocks, so padding can be removed unambiguously: 5 bytes
// become 16, and 16 become 32. Secrets use SecureBytes as the buffer so that the copy is wiped.
template <class Buffer = Bytes>
Buffer padded(ByteView data) {
    Buffer out(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % 16 != 0) out.push_back(0x00);
    return out;
}

struct PlainCommand {
    SecureBytes data;  // may be a PIN
    std::optional<Bytes> le;
    bool extended = false;
};

// Splits what follows the four header bytes into data and Le. The total size must match exactly,
// so a wrong length byte is refused rather than guessed around.
PlainCommand parseBody(ByteView body) {
    PlainCommand cmd;
    const std::size_t n = body.size();
    if (n == 0) return cmd;
    if (n == 1) {
        cmd.le = Bytes{body[0]};
        return cmd;
    }
    // A leading zero with more bytes behind it marks extended lengths. In 00 00 03 AA BB CC 01 00,
    // lc is 3 and n is 8, or 5 + lc, so the data is AA BB CC and Le is 01 00.
    if (body[0] == 0x00) {
        cmd.extended = true;
        if (n == 2) throw CryptoError::invalidLength();
        if (n == 3) {
            cmd.le = Bytes{body[1], body[2]};
            return cmd;
        }
        const std::size_t lc = static_cast<std::size_t>(body[1]) << 8 | body[2];
        if (lc == 0) throw CryptoError::invalidLength();
        if (n == 3 + lc) {
            cmd.data.assign(body.begin() + 3, body.end());
        } else if (n == 5 + lc) {
            cmd.data.assign(body.begin() + 3, body.begin() + 3 + static_cast<long>(lc));
            cmd.le = Bytes{body[n - 2], body[n - 1]};
        } else {
            throw CryptoError::invalidLength();
        }
        return cmd;
    }
    // Short form: 02 AA BB 00 has lc 2 and n 4, so the last byte is Le.
    const std::size_t lc = body[0];
    if (n == 1 + lc) {
        cmd.data.assign(body.begin() + 1, body.end());
    } else if (n == 2 + lc) {
        cmd.data.assign(body.begin() + 1, body.begin() + 1 + static_cast<long>(lc));
        cmd.le = Bytes{body[n - 1]};
    } else {
        throw CryptoError::invalidLength();
    }
    return cmd;
}

// Pads to whole blocks before the CMAC and keeps the first 8 of its 16 bytes.
Bytes mac8(const SecureBytes& key, ByteView input) {
    Bytes tag = AES::cmac(key, padded(input));
    tag.resize(8);
    return tag;
}

// make accepts any lengths, so protect and unprotect both check here before they move the counter.
void checkLengths(const SecureChannel& c) {
    if (c.sessENC.size() != 32 || c.sessMAC.size() != 32 || c.ssc.size() != 16) throw CryptoError::invalidLength();
}

}  // namespace

SecureChannel SecureChannel::make(SecureBytes sessENC, SecureBytes sessMAC, Bytes ssc) {
    SecureChannel c;
    // The keys are copied into the ciphers before the moves below empty the parameters.
    c.aesENC.key = sessENC;
    c.aesMAC.key = sessMAC;
    c.sessENC = std::move(sessENC);
    c.sessMAC = std::move(sessMAC);
    c.ssc = std::move(ssc);
    return c;
}

Bytes SecureChannel::incrementSSC() {
    // Big-endian increment: a byte that wraps to 0 carries into the one before it, so a counter
    // ending 00 FF then ends 01 00.
    for (std::size_t i = ssc.size(); i-- > 0;) {
        ssc[i] = static_cast<std::uint8_t>(ssc[i] + 1);
        if (ssc[i] != 0) break;
    }
    return ssc;
}

// Writes at most two length bytes; values over 0xFFFF would lose their high bits, and the limit on
// command data keeps them below that.
Bytes SecureChannel::encodeTLV(std::uint8_t tag, ByteView value) {
    Bytes out{tag};
    const std::size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    append(out, value);
    return out;
}

Bytes SecureChannel::protect(ByteView apdu) {
    checkLengths(*this);
    if (apdu.size() < 4) throw CryptoError::invalidLength();
    const std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    const PlainCommand cmd = parseBody(apdu.subspan(4));
    if (cmd.data.size() > maxCommandData) throw CryptoError::invalidLength();

    // Advanced only after the checks above, so a refused command leaves the counter in step.
    const Bytes counter = incrementSSC();
    // These class bits mark secure messaging with an authenticated header, so the MAC must cover
    // the changed class byte.
    const std::uint8_t claP = cla | 0x0C;
    const Bytes header = padded(Bytes{claP, ins, p1, p2});

    Bytes dataObject;
    if (!cmd.data.empty()) {
        const Bytes iv = aesENC.encryptBlock(counter);
        const Bytes cryptogram = aesENC.cbcEncrypt(padded<SecureBytes>(cmd.data), iv);
        // An odd instruction uses tag 0x85 with the bare cryptogram; an even one uses 0x87, where
        // 0x01 announces the padding.
        if (ins & 0x01) {
            dataObject = encodeTLV(0x85, cryptogram);
        } else {
            Bytes value{0x01};
            append(value, cryptogram);
            dataObject = encodeTLV(0x87, value);
        }
    }
    Bytes leObject;
    if (cmd.le) leObject = encodeTLV(0x97, *cmd.le);

    // The receiver must rebuild this exact order: counter, padded header, data object, Le object.
    Bytes macInput = counter;
    append(macInput, header);
    append(macInput, dataObject);
    append(macInput, leObject);
    const Bytes macObject = encodeTLV(0x8E, mac8(sessMAC, macInput));

    Bytes body = dataObject;
    append(body, leObject);
    append(body, macObject);
    if (body.size() > 0xFFFF) throw CryptoError::invalidLength();

    Bytes out{claP, ins, p1, p2};
    // A body of 256 bytes or more does not fit a one-byte length. Five data bytes with a one-byte
    // Le and an even instruction give 19 + 3 + 10 = 32 bytes, so the short form is used.
    if (cmd.extended || body.size() >= 256) {
        out.push_back(0x00);
        out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(body.size()));
        append(out, body);
        out.push_back(0x00);
        out.push_back(0x00);
    } else {
        out.push_back(static_cast<std::uint8_t>(body.size()));
        append(out, body);
        out.push_back(0x00);
    }
    return out;
}

SecureChannel::Response SecureChannel::unprotect(ByteView response) {
    checkLengths(*this);
    if (response.size() < 2) throw CardError::cardNotResponding();
    const Bytes counter = incrementSSC();
    const Bytes sw(response.end() - 2, response.end());
    const ByteView body = response.first(response.size() - 2);
    const bool success = sw[0] == 0x90 && sw[1] == 0x00;
    if (body.empty()) {
        // A bare error status is passed on without a MAC, but a bare success is refused because
        // nothing proves it came through the channel.
        if (success) throw CardError::macVerificationFailed();
        return {{}, sw};
    }

    struct Object {
        std::uint8_t tag;
        std::ptrdiff_t start;
        ByteView value;
    };
    std::vector<Object> objects;
    const auto size = static_cast<std::ptrdiff_t>(body.size());
    for (std::ptrdiff_t pos = 0; pos < size;) {
        const DER::Length l = DER::parseLength(body, pos);
        // parseLength checks only the header, so the contents are checked before the view is
        // taken.
        if (size - pos - l.headerLength < l.contentLength) throw CardError::macVerificationFailed();
        objects.push_back(
            {body[static_cast<std::size_t>(pos)], pos,
             body.subspan(static_cast<std::size_t>(pos + l.headerLength), static_cast<std::size_t>(l.contentLength))});
        pos += l.headerLength + l.contentLength;
    }

    const Object* data = nullptr;
    std::size_t i = 0;
    // Two layouts are accepted: status and MAC, or one data object before them.
    if (objects.size() == 3 && (objects[0].tag == 0x87 || objects[0].tag == 0x85)) {
        data = &objects[0];
        i = 1;
    } else if (objects.size() != 2) {
        throw CardError::macVerificationFailed();
    }
    const Object& status = objects[i];
    const Object& mac = objects[i + 1];
    if (status.tag != 0x99 || mac.tag != 0x8E || status.value.size() != 2 || mac.value.size() != 8)
        throw CardError::macVerificationFailed();

    Bytes macInput = counter;
    // The MAC covers the raw bytes before its own object. For 99 02 90 00 8E 08 and so on, start
    // is 4, so those four bytes follow the counter.
    append(macInput, body.first(static_cast<std::size_t>(mac.start)));
    // Checked before anything is decrypted, so altered data never reaches the padding check.
    if (!constantTimeEqual(mac8(sessMAC, macInput), mac.value)) throw CardError::macVerificationFailed();

    // An outer error must equal the authenticated status. With an outer 90 00 the inner status may
    // differ, and it is the one returned.
    if (!success && !(status.value[0] == sw[0] && status.value[1] == sw[1])) throw CardError::macVerificationFailed();

    SecureBytes plain;
    if (data != nullptr) {
        ByteView cryptogram = data->value;
        if (data->tag == 0x87) {
            if (cryptogram.empty() || cryptogram[0] != 0x01) throw CardError::macVerificationFailed();
            cryptogram = cryptogram.subspan(1);
        }
        if (cryptogram.empty() || cryptogram.size() % 16 != 0) throw CardError::macVerificationFailed();
        const Bytes iv = aesENC.encryptBlock(counter);
        plain = aesENC.cbcDecrypt(cryptogram, iv);
        // Drops trailing zeros and then the 0x80 marker: 41 42 80 00 and further zeros give 41 42.
        // Zeros that belong to the data stand before the marker and survive.
        std::size_t end = plain.size();
        while (end > 0 && plain[end - 1] == 0x00) --end;
        if (end == 0 || plain[end - 1] != 0x80) throw CardError::macVerificationFailed();
        plain.resize(end - 1);
    }
    return {std::move(plain), Bytes(status.value.begin(), status.value.end())};
}

}  // namespace velmora
