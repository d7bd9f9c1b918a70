// The signing gateway end to end: real pcscd, the software card and the local time-stamping authority,
// with and without a visible stamp.
#include "CardBench.hpp"

#include "VelmoraKit/signing/CraftedPDFs.hpp"
#include "VelmoraKit/signing/StampResources.hpp"
#include "core/CardError.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;
using namespace velmora::cardbench;
using Step = SigningService::Step;

namespace {

// Calls SigningService inside the test process with the bench's card behind pcscd, and reads how
// far a signature got from three traces: the steps reported through progress(), the commands in
// the card's log and the number of requests the time-stamp authority has received. A successful
// run must show the full sequence with one PIN check, while a refused one must stop before the
// PIN, or at the PIN when that is what is wrong. Signed results go to outside validators. The last
// test uses a second PC/SC connection to show that the service keeps the card to itself during a
// frame.
class Gateway : public CardSigningTest {
protected:
    SigningService service;
    std::vector<Step> steps;
    SigningService::Progress progress() {
        // The callback captures the fixture and only appends. Nothing clears steps, so after
        // several calls in one test only the last entry speaks for the latest call.
        return [this](Step s) { steps.push_back(s); };
    }
};

}  // namespace

TEST_F(Gateway, SignsAPDFWithTheCardAndATimeStamp) {
    test::TempDir dir;
    const Bytes input = pades::ghostscriptPDF(dir);
    // The fourth argument ties the call to a card by certificate fingerprint and the fifth places
    // a visible stamp; both are left empty here.
    const Bytes output =
        service.signPDF(input, kPIN, bench::kReader0, std::nullopt, std::nullopt, std::nullopt, progress());
    // The order matters: the certificate is read before the PIN is spent, and the time stamp comes
    // after signing because it covers the signature value.
    EXPECT_EQ(steps, (std::vector<Step>{Step::connecting, Step::authenticating, Step::readingCertificate,
                                        Step::verifyingPIN, Step::signing, Step::timestamping, Step::done}));
    pades::expectAccepted(dir, input, output, 1);
    EXPECT_EQ(plainCount("00200003"), 1);
    // One PIN check and one key operation: a silent retry would raise these counts.
    EXPECT_EQ(plainCount("00880000"), 1);
}

TEST_F(Gateway, ARefusedDocumentCostsNoPINVerification) {
    test::TempDir dir;
    const std::size_t before = tsaRequests();
    try {
        // The bytes have a PDF header but no %%EOF, which is the reason expected below.
        service.signPDF(bytesOf("%PDF-1.7\nnot a document\n"), kPIN, bench::kReader0, std::nullopt, std::nullopt,
                        std::nullopt, progress());
        ADD_FAILURE() << "accepted";
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "Cannot find %%EOF");
    }
    EXPECT_EQ(plainCount("00200003"), 0);
    EXPECT_EQ(card0.secureStatus().at("pin").at("remaining").get<int>(), 3);
    // The request count runs on over the life of the bench, so it is compared with its earlier
    // value and not with zero.
    EXPECT_EQ(tsaRequests(), before);
    // The document is refused after the certificate has been read and before the PIN step is
    // announced.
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
        // A fresh card has 3 tries, so one wrong PIN leaves 2.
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
        // 40 hex digits are the length of a SHA-1 value, so the fingerprint is well-formed and
        // simply belongs to no card here.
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
    // The prefix is 19 bytes and ends in 20 hex, the digest's length of 32; with the SHA-256 value
    // added, the DigestInfo has 51 bytes.
    append(digestInfo, sha256(bytesOf("hello")));
    const Bytes signature = service.signDigestInfo(digestInfo, kPIN, bench::kReader0, certificate, progress());
    EXPECT_EQ(steps.back(), Step::done);
    test::TempDir dir;
    test::writeFile(dir / "di", digestInfo);
    test::writeFile(dir / "sig", signature);
    // Without a digest option pkeyutl compares the unpadded signature with the input as it stands,
    // so it gets the DigestInfo and not the message.
    auto r = test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", pki("holder.pem").string(), "-pkeyopt",
                        "rsa_padding_mode:pkcs1", "-in", (dir / "di").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A visible stamp through the card: the same steps, one PIN verification, and validators accept it.
TEST_F(Gateway, SignsAPDFWithAVisibleStamp) {
    test::TempDir dir;
    const Bytes input = pades::ghostscriptPDF(dir);
    // Page index 1 is the second page, since indexes start at 0; mutool counts from 1 and is
    // therefore asked for page 2 below. The box ends at 0.5 + 0.45 = 0.95 of the width, inside the
    // page.
    const PDFStampPlacement placement(1, true, 0.5, 0.05, 0.45, 0.15, PDFStampLanguage::en);
    const Bytes output =
        service.signPDF(input, kPIN, bench::kReader0, std::nullopt, placement.bound(input), std::nullopt, progress());
    EXPECT_EQ(steps, (std::vector<Step>{Step::connecting, Step::authenticating, Step::readingCertificate,
                                        Step::verifyingPIN, Step::signing, Step::timestamping, Step::done}));
    pades::expectValidSignatures(dir, input, output, 1);
    EXPECT_EQ(plainCount("00200003"), 1);
    const std::string text = test::run({"mutool", "draw", "-q", "-F", "txt", "-o", "-",
                                        pades::writePDF(dir, "stamped.pdf", output).string(), "2"})
                                 .out;
    EXPECT_NE(text.find("Digitally signed by ANA TESTOVA"), std::string::npos) << text;
    EXPECT_NE(text.find("EUROPEAN MOLDOVA"), std::string::npos) << text;
}

// Every stamp refusal comes before the PIN: the card never sees a VERIFY, the PIN keeps its tries
// and the TSA is not asked.
TEST_F(Gateway, ARefusedStampCostsNoPINVerification) {
    test::TempDir dir;
    // Writes the extra holder certificates into the test's folder, among them emoji.der, which the
    // first case puts on the card.
    test::runChecked({"/usr/bin/python3", test::fixture("certs/make_stamp_holders.py").string(), VELMORA_TEST_PKI_DIR,
                      dir.path().string()});
    // Holds the metrics but no font file, so only the font is missing in the last case.
    const auto noFont = test::stampFolder(dir, "no-font", {test::kStampMetrics});
    const Bytes pdf = pades::ghostscriptPDF(dir);
    // Ends at 0.1 + 0.4 = 0.5 of the width. The off-page case moves the start to 0.7 and so
    // reaches 1.1, past the edge.
    const PDFStampPlacement fits(0, false, 0.1, 0.1, 0.4, 0.14, PDFStampLanguage::ro);
    struct Case {
        const char* name;
        Bytes pdf;
        PDFStampPlacement placement;
        bool emojiCard;
        bool withoutFont;
        std::string message;
    };
    // Each case departs from an acceptable request in one respect, so the expected message can be
    // pinned to that cause. Page index 2 is out of range for the two-page document, whose last
    // index is 1.
    const Case cases[] = {
        {"an emoji in the holder name", pdf, fits, true, false,
         "The signature font cannot display a character in the signer name"},
        {"a placement off the page", pdf, PDFStampPlacement(0, false, 0.7, 0.1, 0.4, 0.14, PDFStampLanguage::ro), false,
         false, "The signature stamp must fit inside the page"},
        {"a page index at the count", pdf, PDFStampPlacement(2, false, 0.1, 0.1, 0.4, 0.14, PDFStampLanguage::ro),
         false, false, "This PDF cannot be stamped safely (unsupported page structure)"},
        {"/Perms", bytesOf(test::certified(2)), fits, false, false, "A certified PDF cannot receive additional stamps"},
        {"encrypted", pades::qpdf(dir, pdf, {"--encrypt", "", "owner", "256", "--"}), fits, false, false,
         "This PDF is encrypted; it cannot be signed"},
        {"object streams", pades::qpdf(dir, pdf, {"--object-streams=generate"}), fits, false, false,
         "Catalog object not found"},
        {"no font", pdf, fits, false, true, "The signature font is missing"},
    };
    const std::size_t requests = tsaRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written in every pass, because the emoji certificate of the first case would otherwise
        // stay on the card for the rest.
        card0.setFile("GENERIC/0001", test::readFile(c.emojiCard ? dir / "emoji.der" : pki("holder.der")));
        card0.clearLog();
        std::optional<test::ScopedStampFolders> folders;
        // The replacement folders last only for this pass; the optional is destroyed before the
        // next case begins.
        if (c.withoutFont) folders.emplace(std::vector<std::filesystem::path>{noFont});
        try {
            service.signPDF(c.pdf, kPIN, bench::kReader0, std::nullopt, c.placement, std::nullopt, progress());
            ADD_FAILURE() << "signed";
        } catch (const CardError& e) {
            EXPECT_EQ(e.text(), c.message);
        }
        EXPECT_EQ(plainCount("00200003"), 0);
        EXPECT_EQ(plainCount("00880000"), 0);
    }
    // Checked after the loop: one try lost in any of the seven cases would show here.
    EXPECT_EQ(card0.secureStatus().at("pin").at("remaining").get<int>(), 3);
    EXPECT_EQ(tsaRequests(), requests);
}

// The gateway's card frame holds the card from connection to disconnect: another program's command
// sent meanwhile waits until the frame has ended and never lands between the frame's commands.
TEST_F(Gateway, TheCardFrameHoldsTheCardUntilItEnds) {
    const Bytes others = bytesFromHex("00A4000C023F0000");
    // Connected before the frame begins, so the later wait concerns its command and not the
    // opening of the connection.
    PCSCTransport other(bench::kReader0);
    std::atomic<bool> answered{false};
    // Declared outside the frame so that it can be joined after it. Joining inside would deadlock,
    // since the thread's command waits for the frame to end.
    std::thread otherProgram;
    const Bytes certificate = service.withCard(bench::kReader0, {}, [&](CosmoXCard& card) {
        // Local to the callback but written by the thread; the loop below does not go on until
        // that write has happened, so the reference is not used after the callback returns.
        std::atomic<bool> sending{false};
        otherProgram = std::thread([&] {
            sending = true;
            other.transmit(others);
            answered = true;
        });
        while (!sending) std::this_thread::yield();
        // Gives the other command time to reach the card if nothing held it back; the frame's own
        // commands are sent only afterwards.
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
    // The certificate read inside the frame consists of several commands, so the foreign one being
    // last shows that it did not slip in between.
    EXPECT_EQ(apdus.back(), others) << "the other command came after the whole frame";
}
