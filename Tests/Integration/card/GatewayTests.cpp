// The signing gateway end to end: real pcscd, the software card and the local time-stamping authority.
#include "CardBench.hpp"

#include "core/CardError.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;
using namespace velmora::cardbench;
using Step = SigningService::Step;

namespace {

class Gateway : public CardSigningTest {
protected:
    SigningService service;
    std::vector<Step> steps;
    SigningService::Progress progress() {
        return [this](Step s) { steps.push_back(s); };
    }
};

}  // namespace

TEST_F(Gateway, SignsAPDFWithTheCardAndATimeStamp) {
    test::TempDir dir;
    const Bytes input = pades::ghostscriptPDF(dir);
    const Bytes output =
        service.signPDF(input, kPIN, bench::kReader0, std::nullopt, std::nullopt, std::nullopt, progress());
    EXPECT_EQ(steps, (std::vector<Step>{Step::connecting, Step::authenticating, Step::readingCertificate,
                                        Step::verifyingPIN, Step::signing, Step::timestamping, Step::done}));
    pades::expectAccepted(dir, input, output, 1);
    EXPECT_EQ(plainCount("00200003"), 1);
    EXPECT_EQ(plainCount("00880000"), 1);
}

TEST_F(Gateway, ARefusedDocumentCostsNoPINVerification) {
    test::TempDir dir;
    const std::size_t before = tsaRequests();
    try {
        service.signPDF(bytesOf("%PDF-1.7\nnot a document\n"), kPIN, bench::kReader0, std::nullopt, std::nullopt,
                        std::nullopt, progress());
        ADD_FAILURE() << "accepted";
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "Cannot find %%EOF");
    }
    EXPECT_EQ(plainCount("00200003"), 0);
    EXPECT_EQ(card0.secureStatus().at("pin").at("remaining").get<int>(), 3);
    EXPECT_EQ(tsaRequests(), before);
    EXPECT_EQ(steps.back(), Step::readingCertificate);
}

TEST_F(Gateway, AWrongPINSendsNoTimeStampRequest) {
    test::TempDir dir;
    const Bytes input = pades::ghostscriptPDF(dir);
    const std::size_t before = tsaRequests();
    try {
        service.signPDF(input, "000000", bench::kReader0, std::nullopt, std::nullopt, std::nullopt, progress());
        ADD_FAILURE() << "signed with a wrong PIN";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::wrongPIN);
        EXPECT_EQ(e.remaining(), 2);
    }
    EXPECT_EQ(tsaRequests(), before);
    EXPECT_EQ(plainCount("00880000"), 0);
    EXPECT_EQ(steps, (std::vector<Step>{Step::connecting, Step::authenticating, Step::readingCertificate,
                                        Step::verifyingPIN}));
}

TEST_F(Gateway, AnotherCardIsRefusedByFingerprint) {
    test::TempDir dir;
    try {
        service.signPDF(pades::ghostscriptPDF(dir), kPIN, bench::kReader0, std::string(40, 'a'), std::nullopt,
                        std::nullopt, progress());
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
    }
    EXPECT_EQ(plainCount("00200003"), 0);
}

TEST_F(Gateway, ListsTheCardAndSignsADigestInfo) {
    const auto entries = service.listCards();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].reader, bench::kReader0);
    const Bytes certificate = test::readFile(pki("holder.der"));
    EXPECT_EQ(entries[0].certificate.der, certificate);
    EXPECT_EQ(service.readerForCertificateSHA1(hexString(sha1(certificate))), bench::kReader0);

    Bytes digestInfo = test::unhex("3031300D060960864801650304020105000420");
    append(digestInfo, sha256(bytesOf("hello")));
    const Bytes signature = service.signDigestInfo(digestInfo, kPIN, bench::kReader0, certificate, progress());
    EXPECT_EQ(steps.back(), Step::done);
    test::TempDir dir;
    test::writeFile(dir / "di", digestInfo);
    test::writeFile(dir / "sig", signature);
    auto r = test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", pki("holder.pem").string(), "-pkeyopt",
                        "rsa_padding_mode:pkcs1", "-in", (dir / "di").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// The gateway's card frame holds the card from connection to disconnect: another program's command
// sent meanwhile waits until the frame has ended and never lands between the frame's commands.
TEST_F(Gateway, TheCardFrameHoldsTheCardUntilItEnds) {
    const Bytes others = bytesFromHex("00A4000C023F0000");
    PCSCTransport other(bench::kReader0);
    std::atomic<bool> answered{false};
    std::thread otherProgram;
    const Bytes certificate = service.withCard(bench::kReader0, {}, [&](CosmoXCard& card) {
        std::atomic<bool> sending{false};
        otherProgram = std::thread([&] {
            sending = true;
            other.transmit(others);
            answered = true;
        });
        while (!sending) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(answered.load());
        card.selectMF();
        card.selectGenericADF();
        return card.readCertificate();
    });
    otherProgram.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(certificate, test::readFile(pki("holder.der")));
    const auto apdus = card0.receivedAPDUs();
    ASSERT_FALSE(apdus.empty());
    EXPECT_EQ(apdus.back(), others) << "the other command came after the whole frame";
}
