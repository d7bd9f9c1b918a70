// The phone holds the card: the computer session signs through the phone session, whose host signs
// with the software card behind the real pcscd, through the signing gateway.
#include "CardBench.hpp"

#include "VelmoraKit/phone/PhoneSessionPeers.hpp"
#include "core/CardError.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::cardbench;

namespace {

// The signer set on the meeting's host passes each request on to `service`, so a signature asked
// of the computer session is made by the card in kReader0. Tests vary `pin` and the card's PIN
// count between requests.
class PhoneCard : public CardSigningTest {
protected:
    SigningService service;
    test::Meeting meeting;
    Bytes certificate;
    std::string pin = kPIN;

    void SetUp() override {
        CardSigningTest::SetUp();
        const auto cards = service.listCards();
        // A fatal failure here leaves SetUp before cards[0] is indexed, and the test body is then
        // not run.
        ASSERT_EQ(cards.size(), 1u);
        certificate = cards[0].certificate.der;
        meeting.host.setCertificate(certificate);
        // Capturing `this` means `pin` is read anew at each signature, so assigning it in a test
        // affects the next request without another SetUp.
        meeting.host.signer = [this](const PhoneSignerSignRequest& request,
                                     const PhoneSignerPhoneHost::Progress& progress, std::stop_token) {
            // Reported before the service is called, so it precedes any signing stage.
            progress(PhoneSignerStage::waitingForCard);
            return service.signDigestInfo(request.digestInfo, pin, bench::kReader0, certificate,
                                          [&](SigningService::Step step) {
                                              // Other steps are dropped: the first test compares
                                              // the whole stage list, and one extra entry would
                                              // fail it.
                                              if (step == SigningService::Step::signing)
                                                  progress(PhoneSignerStage::signing);
                                          });
        };
    }
    // Hands back whatever sign() threw so that a test can check its type and fields; null means it
    // signed. The signature itself is discarded.
    std::exception_ptr signThroughThePhone(const std::shared_ptr<PhoneSignerComputerSession>& session,
                                           const std::string& id) {
        try {
            session->sign(test::requestFor(id, certificate), certificate, {});
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

TEST_F(PhoneCard, ComputerSignsThroughThePhonesCard) {
    // Ties the listed certificate to holder.der, the file openssl verifies against below.
    EXPECT_EQ(certificate, test::readFile(pki("holder.der")));
    const auto session = meeting.open();
    EXPECT_EQ(session->certificate(), certificate);
    std::vector<PhoneSignerStage> stages;
    const PhoneSignerSignRequest request = test::requestFor("R1", certificate);
    const Bytes signature = session->sign(request, certificate, [&](PhoneSignerStage s) { stages.push_back(s); });
    EXPECT_EQ(stages, (std::vector<PhoneSignerStage>{PhoneSignerStage::waitingForApproval,
                                                     PhoneSignerStage::waitingForCard, PhoneSignerStage::signing}));
    test::TempDir dir;
    // With no digest option, pkeyutl takes this file as the finished DigestInfo and does not hash
    // it again.
    test::writeFile(dir / "info", request.digestInfo);
    test::writeFile(dir / "sig", signature);
    const auto verified =
        test::run({"openssl", "pkeyutl", "-verify", "-certin", "-keyform", "DER", "-inkey", pki("holder.der").string(),
                   "-in", (dir / "info").string(), "-sigfile", (dir / "sig").string()});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    session->close();
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
}

TEST_F(PhoneCard, WrongAndBlockedPINReachTheComputerWithTheCardsCount) {
    const auto session = meeting.open();
    pin = "654321";
    auto error = signThroughThePhone(session, "R1");
    // One wrong try takes the count from 3 to 2, and that number must arrive in the computer's
    // exception.
    EXPECT_TRUE(test::endedWith<CardError>(error, [](const CardError& e) {
        return e.kind() == CardError::Kind::wrongPIN && e.remaining() == 2;
    })) << test::describe(error);

    card0.setPINRemaining(0);
    // With the right PIN back, only the zero count can cause the refusal.
    pin = kPIN;
    error = signThroughThePhone(session, "R2");
    EXPECT_TRUE(test::endedWith<CardError>(error, [](const CardError& e) {
        return e.kind() == CardError::Kind::pinBlocked;
    })) << test::describe(error);
    // Left at 0, the count would block R3 just as it did R2.
    card0.setPINRemaining(3);

    // The session outlives the card's refusals: the right PIN signs.
    EXPECT_EQ(signThroughThePhone(session, "R3"), nullptr);
    session->close();
    // Both refusals went to the requests that met them; neither became the phone side's outcome.
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
}

}  // namespace
