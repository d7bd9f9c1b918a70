/*
 * Runs ContactlessCertificateReader::read over a real PCSCTransport and checks both what it
 * returns and which commands the software card logged. A typical test stores a file as
 * GENERIC/0001, sets a chunk size or a fault, clears the log, reads, and then compares the log
 * with the expected APDUs. The log has to be cleared after the setup and before the read, since
 * the checks rely on positions and exact counts. Failed reads surface as CardError, and several
 * tests then send a plain SELECT on the same transport to show that the connection survived.
 */
#include "Bench.hpp"

#include "core/CardError.hpp"
#include "core/ContactlessCertificateReader.hpp"
#include "core/PCSCTransport.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::bench;

namespace {

const Bytes kSelectGeneric = bytesFromHex("00A404040EE828BD080FD25047656E6572696300");
// Selects file 0001 by its identifier below the current application, so it has to come after
// kSelectGeneric.
const Bytes kSelectCertificate = bytesFromHex("00A4020402000100");

// The body bytes follow i * 31 + 7 modulo 256, a pattern that repeats only after 256 bytes, so a
// 128-byte chunk taken from the neighbouring offset would show up. The header is not checked
// against bodyLength; some cases rely on a mismatch.
Bytes element(Bytes header, std::size_t bodyLength) {
    for (std::size_t i = 0; i < bodyLength; ++i) header.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    return header;
}

// Returns nothing when the read succeeds, so callers assert that there is an error before they
// look into it.
std::optional<CardError> readFailure(PCSCTransport& transport) {
    try {
        ContactlessCertificateReader::read(transport);
    } catch (const CardError& e) {
        return e;
    }
    return std::nullopt;
}

// The (command, response) pairs of the card's log, in hex.
std::vector<std::pair<std::string, std::string>> exchanges(const nlohmann::json& log) {
    // Entries without a command, or whose response is not a string, are skipped, so an index into
    // the result counts exchanges and not log entries.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& e : log)
        if (e.contains("cmd") && e["rsp"].is_string())
            pairs.emplace_back(e["cmd"].get<std::string>(), e["rsp"].get<std::string>());
    return pairs;
}

// Keeps only commands that begin 00 B0. SELECT and GET RESPONSE drop out, so the number of reads
// does not depend on how the card splits its answers.
std::vector<Bytes> readBinaries(const std::vector<Bytes>& apdus) {
    std::vector<Bytes> reads;
    for (const auto& a : apdus)
        if (a.size() >= 2 && a[0] == 0x00 && a[1] == 0xB0) reads.push_back(a);
    return reads;
}

class Contactless : public PcscTest {
protected:
    // A failed ASSERT in the base SetUp only returns from that function, so the check is needed to
    // avoid connecting to a bench that is not ready. The transport is optional because it can be
    // opened only once the base has prepared the card.
    void SetUp() override {
        PcscTest::SetUp();
        if (HasFatalFailure()) return;
        transport.emplace(kReader0);
    }
    // The connection is closed first, so the base restores the bench with no transport of this
    // test still open.
    void TearDown() override {
        transport = std::nullopt;
        PcscTest::TearDown();
    }
    // The transport stays connected and usable after a failed read.
    void expectStillConnected() {
        // A rule left standing, such as the one that shortens the answer to 00A40404, would hit
        // the SELECT below and hide the state of the connection.
        card0.clearFaults();
        Bytes answer = transport->transmit(kSelectGeneric);
        ASSERT_GE(answer.size(), 2u);
        EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{0x90, 0x00}));
    }

    std::optional<PCSCTransport> transport;
};

}  // namespace

TEST_F(Contactless, ReadsTheHolderCertificate) {
    auto holder = test::readFile(std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der");
    Bytes file = holder;
    file.resize(holder.size() + 500, 0x00);  // the file is larger than its certificate
    card0.setFile("GENERIC/0001", file);
    card0.clearLog();

    Bytes cert = ContactlessCertificateReader::read(*transport);
    EXPECT_EQ(cert, holder);
    auto apdus = card0.receivedAPDUs();
    ASSERT_GE(apdus.size(), 2u);
    EXPECT_EQ(apdus[0], kSelectGeneric);
    EXPECT_EQ(apdus[1], kSelectCertificate);

    // openssl reads what came off the card as the holder's certificate.
    test::TempDir dir;
    test::writeFile(dir / "cert.der", cert);
    auto subject = test::runChecked({"openssl", "x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout",
                                     "-subject", "-nameopt", "RFC2253"});
    EXPECT_NE(subject.out.find("serialNumber=2000101000017"), std::string::npos) << subject.out;
}

TEST_F(Contactless, ReadsHeaderFirstThenChunksOf128) {
    // 0x0410 is 1040, so the element is 4 + 1040 = 1044 bytes. After two header reads of 2 bytes
    // come eight chunks of 128, at offsets 4 to 900, and 16 bytes remain at 4 + 1024 = 1028, which
    // is 0x0404. The third chunk, for instance, starts at 260 and is read with 00B0010480.
    Bytes cert = element({0x30, 0x82, 0x04, 0x10}, 1040);
    Bytes file = cert;
    file.resize(cert.size() + 64, 0xAB);
    card0.setFile("GENERIC/0001", file);
    card0.clearLog();

    EXPECT_EQ(ContactlessCertificateReader::read(*transport), cert);
    std::vector<Bytes> expected{bytesFromHex("00B0000002"), bytesFromHex("00B0000202")};
    for (std::size_t offset = 4; offset < 4 + 8 * 128; offset += 128)
        expected.push_back({0x00, 0xB0, std::uint8_t(offset >> 8), std::uint8_t(offset & 0xFF), 0x80});
    expected.push_back(bytesFromHex("00B0040410"));
    EXPECT_EQ(readBinaries(card0.receivedAPDUs()), expected);
}

TEST_F(Contactless, FollowsTheCardsGetResponseChaining) {
    card0.setFile("GENERIC/0001", Bytes{0x30, 0x00});
    card0.setChunk(5);  // the 21-byte answer to the SELECT comes as 5 bytes and 61 10
    card0.clearLog();
    // In pieces of 5 the 21 bytes take five transmissions, which stays within the limit of eight
    // per command.
    EXPECT_EQ(ContactlessCertificateReader::read(*transport), (Bytes{0x30, 0x00}));
    auto log = exchanges(card0.logEntries());
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].first, hexString(kSelectGeneric));
    EXPECT_EQ(log[0].second.substr(log[0].second.size() - 4), "6110");
    EXPECT_EQ(log[1].first, "00C0000010");
}

// Each command may take eight transmissions: with 16-byte pieces a 128-byte read just fits, with
// 15-byte pieces it does not.
TEST_F(Contactless, EightTransmissionsPerCommandAtMost) {
    auto holder = test::readFile(std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der");
    card0.setFile("GENERIC/0001", holder);
    card0.setChunk(16);
    card0.clearLog();
    EXPECT_EQ(ContactlessCertificateReader::read(*transport), holder);
    auto log = exchanges(card0.logEntries());
    // The first 128-byte read (offset 4) and its seven GET RESPONSEs.
    auto first = std::find_if(log.begin(), log.end(), [](const auto& e) { return e.first == "00B0000480"; });
    // The search relies on the holder certificate having a 4-byte header and at least 128 bytes of
    // body; otherwise no read would have offset 4 and length 0x80.
    ASSERT_NE(first, log.end());
    ASSERT_GE(log.end() - first, 8);
    // Each GET RESPONSE asks for exactly what the card announced: 112, 96, ... 16 bytes.
    const char* expected[] = {"00C0000070", "00C0000060", "00C0000050", "00C0000040",
                              "00C0000030", "00C0000020", "00C0000010"};
    for (int i = 1; i < 8; ++i) EXPECT_EQ(first[i].first, expected[i - 1]) << i;
    EXPECT_EQ(first[7].second.substr(first[7].second.size() - 4), "9000");

    // Eight pieces of 15 bring only 120 of the 128 bytes, so a ninth would be needed and the read
    // fails.
    card0.setChunk(15);
    card0.clearLog();
    auto e = readFailure(*transport);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), CardError::Kind::cardNotResponding);
    log = exchanges(card0.logEntries());
    // The log was replaced, which invalidates the earlier iterator, so the read is looked up
    // again. It is the last command before the failure, so everything from it to the end belongs
    // to it.
    first = std::find_if(log.begin(), log.end(), [](const auto& x) { return x.first == "00B0000480"; });
    ASSERT_NE(first, log.end());
    EXPECT_EQ(log.end() - first, 8) << "no ninth transmission";
    card0.setChunk(0);
    expectStillConnected();
}

TEST_F(Contactless, EndlessGetResponseStopsAfterEightTransmissions) {
    card0.addFault("endless61:10@00A40404");
    card0.clearLog();
    auto e = readFailure(*transport);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), CardError::Kind::cardNotResponding);
    auto apdus = card0.receivedAPDUs();
    // One SELECT and seven GET RESPONSEs. The exact count also shows that the certificate file was
    // not selected after the failure.
    ASSERT_EQ(apdus.size(), 8u);
    EXPECT_EQ(apdus[0], kSelectGeneric);
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(apdus[i], bytesFromHex("00C0000010")) << i;
    expectStillConnected();
}

TEST_F(Contactless, LengthFormsThroughTheCard) {
    struct Case {
        const char* label;
        Bytes file;
        std::optional<std::size_t> length;  // nothing: cardNotResponding
        std::size_t reads;
    };
    // The read count shows how far the reader got. 30 7F gives 2 + 127 = 129 bytes, one header
    // read and one chunk. 10 01 means 4097 + 4 = 4101 bytes, refused once the length bytes are
    // read. 83 and the tag 04 are refused after the first two bytes.
    const Case cases[] = {
        {"30 00", {0x30, 0x00, 0xFF, 0xFF}, 2, 1},
        {"short form", element({0x30, 0x7F}, 0x7F + 10), 0x81, 2},
        {"4101 bytes in all", element({0x30, 0x82, 0x10, 0x01}, 60), std::nullopt, 2},
        {"non-minimal 81 7F", element({0x30, 0x81, 0x7F}, 0x7F), std::nullopt, 2},
        {"three length bytes", element({0x30, 0x83, 0x00, 0x01, 0x00}, 0x100), std::nullopt, 1},
        {"not a SEQUENCE", element({0x04, 0x03}, 3), std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        card0.setFile("GENERIC/0001", c.file);
        card0.clearLog();
        if (c.length) {
            EXPECT_EQ(ContactlessCertificateReader::read(*transport),
                      Bytes(c.file.begin(), c.file.begin() + std::ptrdiff_t(*c.length)));
        } else {
            auto e = readFailure(*transport);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind(), CardError::Kind::cardNotResponding);
        }
        EXPECT_EQ(readBinaries(card0.receivedAPDUs()).size(), c.reads);
    }
    expectStillConnected();
}

TEST_F(Contactless, CardFaultsBecomeCardErrors) {
    // The file is 3 + 144 = 147 bytes, so its content starts at offset 3, the offset that the
    // 00B00003 rule below matches.
    card0.setFile("GENERIC/0001", element({0x30, 0x81, 0x90}, 0x90));
    struct Case {
        const char* fault;
        CardError::Kind kind;
        std::uint16_t statusWord;
    };
    const Case cases[] = {
        {"sw:6A82@00A40204020001", CardError::Kind::apduError, 0x6A82},
        {"sw:6982@00B0", CardError::Kind::apduError, 0x6982},
        {"short-read:1@00B0*1", CardError::Kind::cardNotResponding, 0},
        {"short-read:5@00B00003", CardError::Kind::cardNotResponding, 0},
        {"short:90@00A40404", CardError::Kind::cardNotResponding, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        card0.clearFaults();
        card0.addFault(c.fault);
        auto e = readFailure(*transport);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), c.kind);
        if (c.kind == CardError::Kind::apduError) {
            EXPECT_EQ(e->statusWord(), c.statusWord);
        }
        expectStillConnected();
    }
    // Without faults the same file reads whole.
    card0.clearFaults();
    EXPECT_EQ(ContactlessCertificateReader::read(*transport).size(), 3u + 0x90);
}
