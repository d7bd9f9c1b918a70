/*
 * Turns shared secrets and handshake bytes into keys, transcripts and the six-digit code. Public
 * inputs are hashed into a transcript or commitment, and the secrets are joined and run through
 * HKDF with a hash as salt and a label as info. For pairing, the first transcript salts the answer
 * key, and the second, which also covers the sealed answer, salts the session and code keys. No
 * function keeps state, so both ends agree only if they pass the same bytes in the same order.
 */
#include "phone/PhoneSignerKeySchedule.hpp"

#include "phone/PhoneSignerECKey.hpp"
#include "phone/PhoneSignerLabels.hpp"

#include <cpcsc.h>

namespace velmora::detail {

namespace {

ByteView bytesOfText(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Concatenates with no lengths or separators, so the order of the parts is part of the protocol:
// swapping two of them yields a different key.
SecureBytes joined(std::initializer_list<ByteView> parts) {
    SecureBytes out;
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    out.reserve(total);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

SecureBytes phoneSignerHKDF(ByteView ikm, ByteView salt, std::string_view info, std::size_t length) {
    SecureBytes out(length);
    if (c_hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(),
                      reinterpret_cast<const std::uint8_t*>(info.data()), info.size(), out.data(), out.size()) != 0)
        phoneSignerFatal("HKDF-SHA256 failed");
    return out;
}

Bytes labelledHash(std::initializer_list<ByteView> parts) {
    // Secure: the commitment's input holds the nonce.
    SecureBytes input(PhoneSignerLabels::protocol.begin(), PhoneSignerLabels::protocol.end());
    for (auto p : parts) input.insert(input.end(), p.begin(), p.end());
    return phoneSignerSHA256(input);
}

SecureBytes reconnectOfferKey(ByteView es, ByteView computerEphemeral) {
    const std::uint8_t type[] = {reconnectOfferType};
    const Bytes salt = labelledHash({type, computerEphemeral});
    return phoneSignerHKDF(es, salt, PhoneSignerLabels::firstMessage, 32);
}

Bytes reconnectTranscript(ByteView offer, ByteView phoneEphemeral) {
    const std::uint8_t type[] = {reconnectAnswerType};
    return labelledHash({offer, type, phoneEphemeral});
}

// The order here is es, ss, ee, se, while the pairing keys start with the secret and ee; neither
// can be changed at one end alone.
SecureBytes reconnectKeys(ByteView es, ByteView ss, ByteView ee, ByteView se, ByteView transcript) {
    return phoneSignerHKDF(joined({es, ss, ee, se}), transcript, PhoneSignerLabels::session, 96);
}

Bytes pairingCommitment(ByteView computerEphemeral, ByteView nonce) {
    return labelledHash({bytesOfText(PhoneSignerLabels::commitment), computerEphemeral, nonce});
}

Bytes pairingTranscript(ByteView offer, ByteView phoneEphemeral) {
    const std::uint8_t type[] = {pairingAnswerType};
    return labelledHash({offer, type, phoneEphemeral});
}

Bytes pairingSecondTranscript(ByteView transcript, ByteView sealed) {
    Bytes input(transcript.begin(), transcript.end());
    append(input, sealed);
    return phoneSignerSHA256(input);
}

SecureBytes pairingAnswerKey(ByteView secret, ByteView ee, ByteView es, ByteView transcript) {
    return phoneSignerHKDF(joined({secret, ee, es}), transcript, PhoneSignerLabels::pairingAnswer, 32);
}

PairingKeys pairingKeys(ByteView secret, ByteView ee, ByteView es, ByteView se, ByteView secondTranscript) {
    const SecureBytes ikm = joined({secret, ee, es, se});
    // Both outputs share input and salt, and only the info label separates them, so the code key
    // reveals nothing of the channel material.
    return {phoneSignerHKDF(ikm, secondTranscript, PhoneSignerLabels::pairingSession, 64),
            phoneSignerHKDF(ikm, secondTranscript, PhoneSignerLabels::pairingCode, 32)};
}

std::string pairingCodeOfMAC(ByteView mac) {
    std::uint64_t value = 0;
    // A MAC shorter than 8 bytes contributes what it has, and an empty one gives "000000".
    for (std::size_t i = 0; i < 8 && i < mac.size(); ++i) value = value << 8 | mac[i];
    std::string code = std::to_string(value % 1'000'000);
    // The remainder has at most six digits, so the subtraction cannot wrap. A leading integer of
    // 1,000,007 leaves 7, which becomes "000007".
    code.insert(0, 6 - code.size(), '0');
    return code;
}

std::string pairingCode(ByteView key, ByteView data) { return pairingCodeOfMAC(phoneSignerHMAC(key, data)); }

}  // namespace velmora::detail
