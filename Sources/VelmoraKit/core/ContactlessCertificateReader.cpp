/*
 * Selects the generic application and a file in it, then reads one DER certificate whose total
 * length comes from its own header. Every command goes through one helper that gathers chained
 * answers and turns a final status other than 90 00 into an error. The size of the certificate
 * buffer doubles as the next read offset, so the header must be read first and nothing else may be
 * put into the buffer.
 */
#include "core/ContactlessCertificateReader.hpp"

#include "core/CardError.hpp"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

constexpr std::size_t kMaxTransmissions = 8;
constexpr std::size_t kMaxCertificate = 4096;
constexpr std::size_t kReadChunk = 128;

// The card's generic application.
constexpr std::array<std::uint8_t, 14> kGenericAID{0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xD2, 0x50,
                                                   0x47, 0x65, 0x6E, 0x65, 0x72, 0x69, 0x63};

// One command with 61xx GET RESPONSE chaining; returns the collected data of a 90 00 answer.
Bytes exchange(CardTransport& transport, Bytes apdu) {
    Bytes result;
    for (std::size_t sent = 1;; ++sent) {
        Bytes answer = transport.transmit(apdu);
        if (answer.size() < 2) throw CardError::cardNotResponding();
        std::uint8_t sw1 = answer[answer.size() - 2];
        std::uint8_t sw2 = answer[answer.size() - 1];
        result.insert(result.end(), answer.begin(), answer.end() - 2);
        if (result.size() > kMaxCertificate) throw CardError::cardNotResponding();
        if (sw1 == 0x61) {
            // The eighth answer may not announce more data, which stops a card that answers 61xx
            // without end.
            if (sent == kMaxTransmissions) throw CardError::cardNotResponding();
            apdu = {0x00, 0xC0, 0x00, 0x00, sw2};
            continue;
        }
        if (sw1 == 0x90 && sw2 == 0x00) return result;
        throw CardError::apduError(static_cast<std::uint16_t>(sw1 << 8 | sw2));
    }
}

// READ BINARY of exactly n bytes (n <= 128) at the current end of the buffer.
void readBinary(CardTransport& transport, Bytes& certificate, std::size_t n) {
    // Offset 300 is 0x012C and travels as P1 01, P2 2C. The 4096-byte limit keeps the top bit of
    // P1 clear.
    std::size_t offset = certificate.size();
    Bytes data = exchange(transport, {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                      static_cast<std::uint8_t>(offset & 0xFF), static_cast<std::uint8_t>(n)});
    if (data.size() != n) throw CardError::cardNotResponding();
    append(certificate, data);
}

}  // namespace

Bytes ContactlessCertificateReader::read(CardTransport& transport) {
    Bytes select{0x00, 0xA4, 0x04, 0x04, static_cast<std::uint8_t>(kGenericAID.size())};
    append(select, kGenericAID);
    select.push_back(0x00);
    exchange(transport, select);
    exchange(transport, {0x00, 0xA4, 0x02, 0x04, 0x02, 0x00, 0x01, 0x00});

    Bytes certificate;
    readBinary(transport, certificate, 2);
    if (certificate[0] != 0x30) throw CardError::cardNotResponding();
    std::size_t total = 0;
    std::uint8_t first = certificate[1];
    if (first < 0x80) {
        total = 2 + first;
    } else {
        std::size_t n = first & 0x7F;
        if (n != 1 && n != 2) throw CardError::cardNotResponding();
        readBinary(transport, certificate, n);
        // DER wants the shortest length form: no leading zero here, and below no long form for a
        // length under 128.
        if (certificate[2] == 0x00) throw CardError::cardNotResponding();
        std::size_t value = 0;
        for (std::size_t i = 0; i < n; ++i) value = value << 8 | certificate[2 + i];
        if (value < 0x80) throw CardError::cardNotResponding();
        // For 30 82 05 DC, n is 2 and value is 1500, so the total is 1504.
        total = 2 + n + value;
    }
    if (total > kMaxCertificate) throw CardError::cardNotResponding();
    while (certificate.size() < total)
        readBinary(transport, certificate, std::min(total - certificate.size(), kReadChunk));
    return certificate;
}

}  // namespace velmora
