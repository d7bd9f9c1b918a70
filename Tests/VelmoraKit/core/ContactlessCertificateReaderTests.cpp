/*
 * Drives the certificate reader against a scripted card and checks both the bytes it returns and
 * the exact commands it sends. The fake card records each command, offers it to an optional hook,
 * and otherwise answers from a byte vector that stands for the certificate file. A test sets the
 * file, replaces single answers through the hook where it needs a fault, calls read, and then
 * inspects the log. The number of commands matters as much as the error kind, since it shows how
 * early bad input was refused.
 */
#include "core/CardError.hpp"
#include "core/CardTransport.hpp"
#include "core/ContactlessCertificateReader.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace velmora;

namespace {

// SELECT by application name with 14 data bytes; the reader must send exactly these bytes, as the
// fake compares whole commands.
const Bytes kSelectAID = bytesFromHex("00A404040EE828BD080FD25047656E6572696300");
const Bytes kSelectFile = bytesFromHex("00A4020402000100");

// A plain card with one certificate file behind the generic application. Fault hooks let a test
// replace single answers.
class FakeCard : public CardTransport {
public:
    explicit FakeCard(Bytes file) : file(std::move(file)) {}

    std::string readerName() const override { return "fake"; }
    Bytes transmit(ByteView apdu) override {
        Bytes command(apdu.begin(), apdu.end());
        sent.push_back(command);
        // The command is logged before the hook runs, so replaced answers are counted too. A hook
        // that returns nothing leaves the command to the normal answers below.
        if (override)
            if (auto answer = override(command)) return *answer;
        if (command == kSelectAID || command == kSelectFile) return {0x90, 0x00};
        if (command.size() == 5 && command[0] == 0x00 && command[1] == 0xB0) {
            // P1 is the high and P2 the low byte of the offset: 00 B0 04 04 10 reads 16 bytes from
            // 1028.
            std::size_t offset = std::size_t(command[2]) << 8 | command[3];
            // In a short command an Le byte of 00 asks for 256 bytes.
            std::size_t n = command[4] == 0 ? 256 : command[4];
            Bytes answer;
            // Near the end of the file the answer is shorter than asked, and past it empty, but
            // the status stays 90 00. The reader has to notice missing bytes by counting them.
            for (std::size_t i = offset; i < std::min(file.size(), offset + n); ++i) answer.push_back(file[i]);
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        }
        return {0x6D, 0x00};
    }
    void disconnect() noexcept override { ++disconnects; }

    std::vector<Bytes> readBinaries() const {
        std::vector<Bytes> reads;
        for (const auto& c : sent)
            if (c.size() == 5 && c[1] == 0xB0) reads.push_back(c);
        return reads;
    }

    Bytes file;
    std::vector<Bytes> sent;
    int disconnects = 0;
    std::function<std::optional<Bytes>(const Bytes&)> override;
};

Bytes certificateOf(Bytes header, std::size_t bodyLength) {
    // The values wrap at 256 and repeat only after 256 bytes, so two neighbouring chunks of 128
    // differ and a swapped one would show.
    for (std::size_t i = 0; i < bodyLength; ++i) header.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return header;
}

CardError readFailure(FakeCard& card) {
    try {
        ContactlessCertificateReader::read(card);
    } catch (const CardError& e) {
        return e;
    }
    ADD_FAILURE() << "read succeeded";
    // Only gives the function a value to return; the test has already been marked as failed.
    return CardError::signFailed("none");
}

}  // namespace

TEST(ContactlessCertificateReader, ReadsInHeaderThenChunksOf128) {
    // Length bytes 04 10 mean 1040 bytes of content, 1044 with the header.
    Bytes cert = certificateOf({0x30, 0x82, 0x04, 0x10}, 1040);
    Bytes file = cert;
    file.resize(cert.size() + 300, 0xEE);  // the file is longer than its certificate
    FakeCard card(file);
    EXPECT_EQ(ContactlessCertificateReader::read(card), cert);
    ASSERT_GE(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[0], kSelectAID);
    EXPECT_EQ(card.sent[1], kSelectFile);
    // The first read fetches the tag and the first length byte. That byte, 82, announces two more
    // length bytes, which the second read fetches from offset 2.
    std::vector<Bytes> expected{bytesFromHex("00B0000002"), bytesFromHex("00B0000202")};
    // The content starts at offset 4 and 1040 = 8 * 128 + 16, so eight full chunks are followed by
    // 16 bytes at 1028, which is 04 04 in P1 and P2.
    for (std::size_t offset = 4; offset < 4 + 8 * 128; offset += 128)
        expected.push_back({0x00, 0xB0, std::uint8_t(offset >> 8), std::uint8_t(offset), 0x80});
    expected.push_back(bytesFromHex("00B0040410"));
    EXPECT_EQ(card.readBinaries(), expected);
    // Closing the connection is left to the caller, on success here and on failure in the
    // transport test.
    EXPECT_EQ(card.disconnects, 0);
}

TEST(ContactlessCertificateReader, LengthForms) {
    struct Case {
        const char* label;
        Bytes file;
        std::optional<std::size_t> length;  // nothing: cardNotResponding
        std::size_t reads;                  // READ BINARY commands sent
    };
    // One read covers the first two bytes, one more the length bytes of a long form, and then one
    // each started 128 bytes of content. Exactly 4096 has 4092 content bytes: 31 full chunks and
    // one of 124, so 2 + 32. Refused lengths stop before any content is read; the file that is too
    // short fails on its first chunk, which brings 32 bytes instead of 128.
    const Case cases[] = {
        {"30 00", {0x30, 0x00}, 2, 1},
        {"short form 7F", certificateOf({0x30, 0x7F}, 0x7F), 0x81, 2},
        {"one-byte long form", certificateOf({0x30, 0x81, 0x80}, 0x80), 0x83, 3},
        {"exactly 4096", certificateOf({0x30, 0x82, 0x0F, 0xFC}, 0x0FFC), 4096, 2 + 32},
        {"non-minimal 81 7F", certificateOf({0x30, 0x81, 0x7F}, 0x7F), std::nullopt, 2},
        {"non-minimal 82 00 90", certificateOf({0x30, 0x82, 0x00, 0x90}, 0x90), std::nullopt, 2},
        {"three length bytes", certificateOf({0x30, 0x83, 0x00, 0x01, 0x00}, 0x100), std::nullopt, 1},
        {"indefinite", {0x30, 0x80, 0x00, 0x00}, std::nullopt, 1},
        {"4101 bytes in all", certificateOf({0x30, 0x82, 0x10, 0x01}, 0), std::nullopt, 2},
        {"not a SEQUENCE", certificateOf({0x31, 0x03}, 3), std::nullopt, 1},
        {"file shorter than the element", certificateOf({0x30, 0x81, 0x90}, 0x20), std::nullopt, 3},
        {"file of one byte", {0x30}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        FakeCard card(c.file);
        if (c.length) {
            auto cert = ContactlessCertificateReader::read(card);
            EXPECT_EQ(cert, Bytes(c.file.begin(), c.file.begin() + std::ptrdiff_t(*c.length))) << c.label;
        } else {
            EXPECT_EQ(readFailure(card).kind(), CardError::Kind::cardNotResponding) << c.label;
        }
        EXPECT_EQ(card.readBinaries().size(), c.reads) << c.label;
    }
}

TEST(ContactlessCertificateReader, FollowsGetResponseChaining) {
    FakeCard card({0x30, 0x00});
    // 61 10 announces 16 more bytes, so the reader must ask with Le 10. The continuation brings
    // just 3 bytes and is still accepted.
    card.override = [](const Bytes& c) -> std::optional<Bytes> {
        if (c == kSelectAID) return bytesFromHex("6F046110");
        if (c == bytesFromHex("00C0000010")) return bytesFromHex("8401AA9000");
        return std::nullopt;
    };
    EXPECT_EQ(ContactlessCertificateReader::read(card), (Bytes{0x30, 0x00}));
    ASSERT_GE(card.sent.size(), 3u);
    EXPECT_EQ(card.sent[1], bytesFromHex("00C0000010"));
    EXPECT_EQ(card.sent[2], kSelectFile);
}

TEST(ContactlessCertificateReader, EndlessGetResponseStopsAtEightTransmissions) {
    FakeCard card({0x30, 0x00});
    card.override = [](const Bytes& c) -> std::optional<Bytes> {
        if (c == kSelectAID || c[1] == 0xC0) return bytesFromHex("6100");
        return std::nullopt;
    };
    EXPECT_EQ(readFailure(card).kind(), CardError::Kind::cardNotResponding);
    // The SELECT and seven GET RESPONSEs; 61 00 is passed on as Le 00.
    EXPECT_EQ(card.sent.size(), 8u);
    EXPECT_EQ(card.sent[7], bytesFromHex("00C0000000"));
}

TEST(ContactlessCertificateReader, ChainedDataCountTowardsTheLimit) {
    // A READ BINARY of 2 bytes whose chained answers pile up more than 4096 bytes.
    FakeCard card({0x30, 0x00});
    card.override = [](const Bytes& c) -> std::optional<Bytes> {
        if (c[1] == 0xB0 || c[1] == 0xC0) {
            // Four answers make 4000 bytes, still under the limit; the fifth makes 5000 and ends
            // the read.
            Bytes answer(1000, 0x30);
            answer.push_back(0x61);
            answer.push_back(0x00);
            return answer;
        }
        return std::nullopt;
    };
    EXPECT_EQ(readFailure(card).kind(), CardError::Kind::cardNotResponding);
    EXPECT_EQ(card.readBinaries().size(), 1u);
    EXPECT_EQ(card.sent.size(), 2u + 5u);  // two SELECTs, the read and four GET RESPONSEs
}

TEST(ContactlessCertificateReader, StatusWordsAndShortAnswers) {
    {
        FakeCard card({0x30, 0x00});
        card.override = [](const Bytes& c) -> std::optional<Bytes> {
            if (c == kSelectFile) return bytesFromHex("6A82");
            return std::nullopt;
        };
        auto e = readFailure(card);
        EXPECT_EQ(e.kind(), CardError::Kind::apduError);
        EXPECT_EQ(e.statusWord(), 0x6A82);
        EXPECT_EQ(card.sent.size(), 2u);
    }
    {
        FakeCard card({0x30, 0x00});
        card.override = [](const Bytes& c) -> std::optional<Bytes> {
            // One byte is too short to hold a status word.
            if (c == kSelectAID) return Bytes{0x90};
            return std::nullopt;
        };
        EXPECT_EQ(readFailure(card).kind(), CardError::Kind::cardNotResponding);
    }
    {
        // 62 82 (end of file reached) is not success.
        FakeCard card({0x30, 0x00});
        card.override = [](const Bytes& c) -> std::optional<Bytes> {
            // 30 00 alone would be a complete, empty SEQUENCE, so the status is the only reason to
            // fail here.
            if (c[1] == 0xB0) return bytesFromHex("30006282");
            return std::nullopt;
        };
        auto e = readFailure(card);
        EXPECT_EQ(e.kind(), CardError::Kind::apduError);
        EXPECT_EQ(e.statusWord(), 0x6282);
    }
    {
        // A read answering more than asked.
        FakeCard card(certificateOf({0x30, 0x05}, 5));
        card.override = [](const Bytes& c) -> std::optional<Bytes> {
            // Three data bytes arrive where Le asked for two.
            if (c == bytesFromHex("00B0000002")) return bytesFromHex("3005019000");
            return std::nullopt;
        };
        EXPECT_EQ(readFailure(card).kind(), CardError::Kind::cardNotResponding);
    }
}

TEST(ContactlessCertificateReader, TransportErrorsPassUnchanged) {
    FakeCard card({0x30, 0x00});
    // Thrown from inside transmit on the first command; the kind must come out as noCard and not
    // be turned into cardNotResponding.
    card.override = [](const Bytes&) -> std::optional<Bytes> { throw CardError::noCard(); };
    EXPECT_EQ(readFailure(card).kind(), CardError::Kind::noCard);
    EXPECT_EQ(card.disconnects, 0);
}
