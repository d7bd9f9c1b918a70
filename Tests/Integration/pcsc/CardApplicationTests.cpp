// The card application against the software card's secure half through real pcscd: mutual
// authentication, secure messaging, certificate, PIN and signature, and the card's fault switches.
#include "Bench.hpp"

#include "Support/TestSupport.hpp"
#include "core/CardError.hpp"
#include "core/CosmoXCard.hpp"
#include "core/PCSCTransport.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::bench;

namespace {

// The build supplies the directory. holder.der and holder.pem in it must hold the same
// certificate: the card's bytes are compared with the first, and openssl checks the signature
// against the second.
std::filesystem::path pki(const std::string& file) { return std::filesystem::path(VELMORA_TEST_PKI_DIR) / file; }

const std::string kPIN = VELMORA_TEST_CARD_PIN;

// The fixed 19 bytes are the DER head of a SHA-256 DigestInfo. They end in 04 20, an OCTET STRING
// of 32 bytes, so the raw hash must follow directly; the result is 19 + 32 = 51 bytes.
Bytes digestInfoOf(std::string_view text) {
    Bytes di = test::unhex("3031300D060960864801650304020105000420");
    append(di, sha256(bytesOf(text)));
    return di;
}

class CardApplication : public PcscTest {
protected:
    std::unique_ptr<CosmoXCard> open() {
        return std::make_unique<CosmoXCard>(std::make_shared<PCSCTransport>(kReader0, false));
    }
    // The order matters: authenticate opens the channel that the selects after it need. On return
    // the generic ADF is selected but no PIN has been verified, so a caller that signs must call
    // verifyPIN first.
    std::unique_ptr<CosmoXCard> openAuthenticated() {
        auto card = open();
        card->authenticate();
        card->selectMF();
        card->selectGenericADF();
        return card;
    }
    // When f throws nothing, the test is marked failed and a noCard error is returned, so the
    // caller's checks still have an object to inspect. Exceptions of other types pass through.
    static CardError errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const CardError& e) {
            return e;
        }
        ADD_FAILURE() << "no CardError";
        return CardError::noCard();
    }
    // rfind with position 0 matches only at the start of the string. The count covers the commands
    // since the log was last cleared, which for these tests is in SetUp.
    int plainCount(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : card0.plainCommands())
            if (c.rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

}  // namespace

TEST_F(CardApplication, AuthenticatesReadsTheCertificateAndSigns) {
    auto card = openAuthenticated();
    const Bytes certificate = card->readCertificate();
    EXPECT_EQ(certificate, test::readFile(pki("holder.der")));
    card->selectGenericADF();
    card->verifyPIN(kPIN);
    const Bytes digestInfo = digestInfoOf("document to sign");
    const Bytes signature = card->sign(digestInfo);
    card->disconnect();

    // The verdict comes from openssl, against the holder's certificate.
    test::TempDir dir;
    test::writeFile(dir / "di", digestInfo);
    test::writeFile(dir / "sig", signature);
    // Without a digest option pkeyutl compares its input with the block recovered from the
    // signature, so it gets the 51-byte DigestInfo and not the document text.
    auto r = test::run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", pki("holder.pem").string(), "-pkeyopt",
                        "rsa_padding_mode:pkcs1", "-in", (dir / "di").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
    EXPECT_EQ(plainCount("00880000"), 1);
}

TEST_F(CardApplication, LongAnswersComeBackThroughResponseChaining) {
    card0.setChunk(64);
    auto card = openAuthenticated();
    EXPECT_EQ(card->readCertificate(), test::readFile(pki("holder.der")));
    card->disconnect();
}

TEST_F(CardApplication, WrongPINCountsDownAndABlockedPINStaysBlocked) {
    auto card = openAuthenticated();
    // The counter starts at three, so the two wrong tries leave 2 and then 1. This holds only
    // while the configured PIN differs from 000000.
    CardError e = errorOf([&] { card->verifyPIN("000000"); });
    EXPECT_EQ(e.kind(), CardError::Kind::wrongPIN);
    EXPECT_EQ(e.remaining(), 2);
    EXPECT_EQ(e.errorDescription(), "Signing failed: Wrong PIN, 2 attempts remaining");
    e = errorOf([&] { card->verifyPIN("000000"); });
    EXPECT_EQ(e.remaining(), 1);
    card->verifyPIN(kPIN);  // the right PIN restores the counter
    card0.setPINRemaining(0);
    EXPECT_EQ(errorOf([&] { card->verifyPIN(kPIN); }).kind(), CardError::Kind::pinBlocked);
    card->disconnect();
}

TEST_F(CardApplication, ANewAuthenticationStartsWithAnUnverifiedPIN) {
    auto card = openAuthenticated();
    card->verifyPIN(kPIN);
    card->authenticate();
    card->selectMF();
    card->selectGenericADF();
    // The card refuses to sign without a PIN verified in this session.
    CardError e = errorOf([&] { card->sign(digestInfoOf("x")); });
    EXPECT_EQ(e.kind(), CardError::Kind::apduError);
    EXPECT_EQ(e.statusWord(), 0x6982);
    EXPECT_GE(card0.secureStatus().at("authentications").get<int>(), 2);
    card->disconnect();
}

TEST_F(CardApplication, FaultsGiveTheirErrorAndDropTheChannel) {
    struct Case {
        const char* rule;
        std::function<void(CosmoXCard&)> operation;
        CardError::Kind expected;
    };
    // The first three rules hit the command selectMF sends; the last one needs a READ BINARY,
    // hence readCertificate. In the sw-mismatch case the 6A80 must not surface as an apduError,
    // because the answer as a whole fails verification.
    const Case cases[] = {
        {"wrong-mac@00A4000C", [](CosmoXCard& c) { c.selectMF(); }, CardError::Kind::macVerificationFailed},
        {"bare@00A4000C", [](CosmoXCard& c) { c.selectMF(); }, CardError::Kind::macVerificationFailed},
        {"sw-mismatch:6A80@00A4000C", [](CosmoXCard& c) { c.selectMF(); }, CardError::Kind::macVerificationFailed},
        {"bad-indicator@00B0", [](CosmoXCard& c) { c.readCertificate(); }, CardError::Kind::macVerificationFailed},
    };
    for (const auto& tc : cases) {
        card0.resetSecureHalf();
        auto card = open();
        card->authenticate();
        ASSERT_TRUE(card->channel);
        card0.addSecureFault(tc.rule);
        EXPECT_EQ(errorOf([&] { tc.operation(*card); }).kind(), tc.expected) << tc.rule;
        EXPECT_FALSE(card->channel) << tc.rule << ": the session must not continue";
        // The 00B0 rule does not match selectMF, so in that case only the dropped channel can make
        // this call fail.
        EXPECT_EQ(errorOf([&] { card->selectMF(); }).kind(), CardError::Kind::cardNotResponding) << tc.rule;
        // A new authentication opens a working channel again.
        card0.resetSecureHalf();
        card->authenticate();
        EXPECT_NO_THROW(card->selectMF()) << tc.rule;
        card->disconnect();
    }
}

TEST_F(CardApplication, ShortSerialNumberFailsBeforeAnyKeyIsDerived) {
    card0.addSecureFault("d003-17");
    auto card = open();
    EXPECT_EQ(errorOf([&] { card->authenticate(); }).kind(), CardError::Kind::cardNotResponding);
    EXPECT_FALSE(card->channel);
    EXPECT_EQ(plainCount("0084"), 0) << "no GET CHALLENGE after a bad serial number";
    card->disconnect();
}
