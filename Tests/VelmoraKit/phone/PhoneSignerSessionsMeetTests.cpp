// The library's computer session and phone session, written apart, meeting on the loopback carrier.
#include "PhoneSessionPeers.hpp"

#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Code = PhoneSignerFailureCode;

namespace {

// Null means that body returned normally, which lets a test compare with nullptr to expect
// success.
std::exception_ptr errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The attempts count is compared as well, so by default a failure that carries any count does not
// match.
bool isFailure(const std::exception_ptr& e, Code code, std::optional<int> attemptsLeft = std::nullopt) {
    return endedWith<PhoneSignerFailure>(
        e, [&](const PhoneSignerFailure& f) { return f.code == code && f.attemptsLeft == attemptsLeft; });
}

// The remaining count is compared for every kind, so a blocked PIN or a changed card must report 0
// here.
bool isCardError(const std::exception_ptr& e, CardError::Kind kind, int remaining = 0) {
    return endedWith<CardError>(e, [&](const CardError& c) { return c.kind() == kind && c.remaining() == remaining; });
}

void expectVerifies(ByteView digestInfo, ByteView signature, const std::string& certificate = "holder.der") {
    TempDir dir;
    writeFile(dir / "info", Bytes(digestInfo.begin(), digestInfo.end()));
    writeFile(dir / "sig", Bytes(signature.begin(), signature.end()));
    // openssl checks the signature independently of the library. Without a digest option pkeyutl
    // does not hash its input, so the file holds the whole DigestInfo and not the document.
    runChecked({"openssl", "pkeyutl", "-verify", "-certin", "-keyform", "DER", "-inkey",
                (std::filesystem::path(VELMORA_TEST_PKI_DIR) / certificate).string(), "-in", (dir / "info").string(),
                "-sigfile", (dir / "sig").string()});
}

TEST(PhoneSessionsMeet, ComputerOpensAndTheCardSigns) {
    Meeting meeting;
    const auto session = meeting.open();
    const Bytes certificate = pkiFile("holder.der");
    EXPECT_EQ(session->phoneName(), "Telefonul Anei");
    EXPECT_EQ(session->certificate(), certificate);
    std::vector<PhoneSignerStage> stages;
    const PhoneSignerSignRequest request = requestFor("R1", certificate);
    const Bytes signature = session->sign(request, certificate, [&](PhoneSignerStage s) { stages.push_back(s); });
    expectVerifies(request.digestInfo, signature);
    // The comparison is exact: a stage that is missing, repeated or out of order fails the test.
    EXPECT_EQ(stages, (std::vector<PhoneSignerStage>{PhoneSignerStage::waitingForApproval,
                                                     PhoneSignerStage::waitingForCard, PhoneSignerStage::signing}));
    // A second document of the batch goes the same way.
    const PhoneSignerSignRequest second = requestFor("R2", certificate, 0x33);
    expectVerifies(second.digestInfo, session->signAndWait(second, certificate, {}));
    session->close();
    // A null outcome means that the phone took the computer's close as a normal end and not as a
    // lost link.
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
    // The host hears the computer's name once on connecting and an absent name once at the end;
    // the second signature adds no call.
    EXPECT_EQ(meeting.host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou", std::nullopt}));
}

TEST(PhoneSessionsMeet, PhoneRefusesAComputerItDoesNotList) {
    Meeting meeting;
    PhoneSignerIdentityKey other;
    // The phone's list is not empty but holds only an unrelated key, so the refusal comes from the
    // comparison of keys and not from a missing list.
    meeting.startPhone(std::vector<PhoneSignerPeer>{storedComputer(other)});
    const PhoneSignerPeer stored{meeting.phoneIdentity.publicKey(), "phone", std::chrono::system_clock::now(),
                                 std::nullopt};
    const auto opened = errorOf([&] {
        PhoneSignerComputerSession::open(meeting.carrier.computer(), meeting.computerIdentity, stored, "Birou");
    });
    const auto isUnknown = [](const PhoneSignerHandshakeFailure& f) {
        return f.kind() == PhoneSignerHandshakeFailure::Kind::unknownPeer;
    };
    EXPECT_TRUE(endedWith<PhoneSignerHandshakeFailure>(opened, isUnknown)) << describe(opened);
    // Both ends must name the same reason: the computer learns that it is unknown instead of
    // seeing only a dropped link.
    EXPECT_TRUE(endedWith<PhoneSignerHandshakeFailure>(meeting.phone->outcome(), isUnknown));
}

TEST(PhoneSessionsMeet, PhoneFailuresReachTheComputerAsTheirCardErrors) {
    // Each row pairs what the host's signer throws with what the computer's caller gets. The PIN
    // errors come back as card errors with their count, a refusal by the user becomes a
    // cancellation, and a card that does not respond arrives as connectionLost.
    const struct {
        const char* name;
        std::function<void()> fail;
        std::function<bool(const std::exception_ptr&)> expected;
    } rows[] = {
        {"wrong PIN", [] { throw CardError::wrongPIN(2); },
         [](const std::exception_ptr& e) { return isCardError(e, CardError::Kind::wrongPIN, 2); }},
        {"PIN blocked", [] { throw CardError::pinBlocked(); },
         [](const std::exception_ptr& e) { return isCardError(e, CardError::Kind::pinBlocked); }},
        {"declined", [] { throw PhoneSignerFailure(Code::declined); },
         [](const std::exception_ptr& e) { return endedWith<CancellationError>(e); }},
        {"not responding", [] { throw CardError::cardNotResponding(); },
         [](const std::exception_ptr& e) { return isFailure(e, Code::connectionLost); }},
    };
    // The signer reads row by reference, and the loop moves it only after sign has ended, so each
    // request meets its own failure.
    std::size_t row = 0;
    Meeting meeting;
    meeting.host.signer = [&](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&,
                              std::stop_token) -> Bytes {
        rows[row].fail();
        // Each row throws, so this line only gives the lambda a value to return.
        return {};
    };
    const auto session = meeting.open();
    const Bytes certificate = pkiFile("holder.der");
    for (; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].name);
        const auto error =
            errorOf([&] { session->sign(requestFor("R" + std::to_string(row), certificate), certificate, {}); });
        EXPECT_TRUE(rows[row].expected(error)) << describe(error);
    }
    // All four failures went through the same session, so a failed signature must end the request
    // and not the session.
    EXPECT_TRUE(session->isOpen());
}

TEST(PhoneSessionsMeet, NoCardAndAnotherCardAreRefusedByThePhone) {
    Meeting meeting;
    const auto session = meeting.open();
    const Bytes holder2 = pkiFile("holder2.der");
    // The phone's card holds holder.der, so a request for holder2.der names a certificate that is
    // not on it.
    auto error = errorOf([&] { session->sign(requestFor("R1", holder2), holder2, {}); });
    EXPECT_TRUE(isCardError(error, CardError::Kind::cardChanged)) << describe(error);
    // The card goes away while the session stays open, so the phone has to look at its card for
    // each request and not only when the session opens.
    meeting.host.setCertificate(std::nullopt);
    const Bytes holder = pkiFile("holder.der");
    error = errorOf([&] { session->sign(requestFor("R2", holder), holder, {}); });
    EXPECT_TRUE(isFailure(error, Code::noCard)) << describe(error);
    // Both requests must be refused before the host is asked to sign, so that no PIN or card is
    // used for them.
    EXPECT_EQ(meeting.host.signCalls, 0);
}

TEST(PhoneSessionsMeet, WithdrawnAndTimedOutRequestsCancelTheHostsSign) {
    std::atomic<int> turn{0};
    Meeting meeting;
    meeting.host.signer = [&](const PhoneSignerSignRequest& request, const PhoneSignerPhoneHost::Progress&,
                              std::stop_token stop) {
        // The calls numbered 0 and 1 hold until they are stopped; the third sees 2 and signs,
        // which shows that the phone can work again.
        if (turn++ < 2) ScriptedHost::holdUntilCancelled(stop);
        return opensslSignature("holder.key.pem", request.digestInfo);
    };
    const auto session = meeting.open();
    const Bytes certificate = pkiFile("holder.der");

    // The caller withdraws: the phone's sign is cancelled.
    std::stop_source caller;
    std::jthread withdraw([&] {
        // The stop waits until the host is signing. An earlier one could end the request before it
        // reached the phone, and there would be no running sign to cancel. It needs a thread of
        // its own because sign blocks this one.
        if (eventually([&] { return meeting.host.signCalls == 1; })) caller.request_stop();
    });
    auto error = errorOf([&] { session->sign(requestFor("R1", certificate), certificate, {}, caller.get_token()); });
    EXPECT_TRUE(endedWith<CancellationError>(error)) << describe(error);
    // The computer's call may return before the phone's signer has unwound, so the count is polled
    // and not read once.
    EXPECT_TRUE(eventually([&] { return meeting.host.signsEnded == 1; }));

    // The computer's 180 seconds run out: it sends cancel, the phone answers cancelled.
    std::jthread timeOut([&] {
        // The clock is moved by hand, so no real time passes. It may move only once something
        // sleeps on it: advanced earlier, it would pass before the deadline was set, and the
        // request would never time out.
        if (eventually([&] { return meeting.host.signCalls == 2; }) && meeting.clock->waitForSleepers(1))
            meeting.clock->advance(180s);
    });
    error = errorOf([&] { session->sign(requestFor("R2", certificate), certificate, {}); });
    // A timeout reaches the caller as a failure with the code cancelled, unlike the caller's own
    // withdrawal above, which ends as a CancellationError.
    EXPECT_TRUE(isFailure(error, Code::cancelled)) << describe(error);
    EXPECT_TRUE(eventually([&] { return meeting.host.signsEnded == 2; }));

    // The phone is free again.
    const PhoneSignerSignRequest third = requestFor("R3", certificate);
    expectVerifies(third.digestInfo, session->sign(third, certificate, {}));
}

TEST(PhoneSessionsMeet, ComputerClosingEndsThePhoneInOrder) {
    Meeting meeting;
    meeting.host.signer = [](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&,
                             std::stop_token stop) -> Bytes { ScriptedHost::holdUntilCancelled(stop); };
    // The signer above has no value to return, so it relies on holdUntilCancelled leaving by an
    // exception once stop is requested.
    const auto session = meeting.open();
    const Bytes certificate = pkiFile("holder.der");
    std::jthread closer([&] {
        // Closing comes from a second thread while sign still waits for its answer, so close must
        // be able to end a request in flight.
        if (eventually([&] { return meeting.host.signCalls == 1; })) session->close();
    });
    const auto error = errorOf([&] { session->sign(requestFor("R1", certificate), certificate, {}); });
    // The pending request fails on the computer, while the phone below ends without an error and
    // stops its signer.
    EXPECT_TRUE(isFailure(error, Code::connectionLost)) << describe(error);
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
    EXPECT_TRUE(eventually([&] { return meeting.host.signsEnded == 1; }));
    EXPECT_EQ(meeting.host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou", std::nullopt}));
}

// --- Pairing -----------------------------------------------------------------------------------

// The user between the two ends: reads the code the computer shows and types `typed(shown)` on the
// phone, one showing per prompt.
struct PairingMeeting : Meeting {
    // This name differs from the one later passed to pair, so the tests can tell which of the two
    // the phone stores.
    PhoneSignerComputerPairing pairing{computerIdentity, "Birou (cod QR)"};
    // Guards shown, which the computer's prompt callback fills while the phone's code request
    // waits for it.
    std::mutex lock;
    std::condition_variable_any shownChanged;
    std::vector<PhoneSignerPairingPrompt> shown;
    // Entry n answers the phone's request n, counted from 0; an absent result means that the user
    // gives up.
    std::vector<std::function<std::optional<std::string>(const std::string& code)>> typing;

    PhoneSignerPhoneHost pairingHost() {
        PhoneSignerPhoneHost phoneHost = host.host();
        phoneHost.pairingCode = [this](const PhoneSignerPeer&, std::optional<int> attemptsLeft,
                                       std::stop_token stop) -> std::optional<std::string> {
            std::unique_lock guard(lock);
            // The turn is the number of requests before this one. The request is recorded before
            // any early return, so codeRequests also lists those that get no code. host.lock is
            // released here, before the wait below.
            const std::size_t turn = [&] {
                std::scoped_lock hostGuard(host.lock);
                host.codeRequests.push_back(attemptsLeft);
                return host.codeRequests.size() - 1;
            }();
            // A request beyond the script counts as giving up, so an unexpected prompt ends the
            // pairing instead of hanging the test.
            if (turn >= typing.size()) return std::nullopt;
            // The last prompt (no attempts left) comes with no new showing.
            if (attemptsLeft && *attemptsLeft == 0) return std::nullopt;
            // Turn 1 needs a second showing, so the code from the first is never typed again. The
            // wait releases lock so that the callback can add a showing, and it ends early on a
            // stop.
            if (!shownChanged.wait_for(guard, stop, 10s, [&] { return shown.size() > turn; })) return std::nullopt;
            return typing[turn](shown[turn].code);
        };
        return phoneHost;
    }
    std::exception_ptr pairComputer(std::shared_ptr<PhoneSignerComputerSession>& session) {
        // The phone starts with no known peers and gets its offer from the pairing URL, as if
        // scanned. It must run before pair is called, because pair blocks until both ends are
        // done.
        phone = std::make_unique<RunningPhone>(carrier.phone(), phoneIdentity, std::vector<PhoneSignerPeer>{},
                                               PhoneSignerPairingOffer::fromURL(pairing.pairing().url()), pairingHost(),
                                               clock);
        return errorOf([&] {
            session = PhoneSignerComputerSession::pair(
                carrier.computer(), pairing, "Birou \u2014 asociere",
                [this](const PhoneSignerPairingPrompt& prompt) {
                    {
                        std::scoped_lock guard(lock);
                        shown.push_back(prompt);
                    }
                    shownChanged.notify_all();
                },
                clock);
        });
    }
};

std::string plusOne(const std::string& code) {
    // Adds one and pads to six digits, so the result always differs from a six-digit code:
    // "000041" gives "000042", and "999999" wraps round to "000000".
    std::string next = std::to_string((std::stoi(code) + 1) % 1000000);
    return std::string(6 - next.size(), '0') + next;
}

TEST(PhoneSessionsMeet, PairingWithTheShownCode) {
    PairingMeeting meeting;
    meeting.typing = {[](const std::string& code) { return code; }};
    std::shared_ptr<PhoneSignerComputerSession> session;
    const auto error = meeting.pairComputer(session);
    ASSERT_EQ(error, nullptr) << describe(error);
    // Each end must hold the other's identity key, and the phone stores the name given to pair.
    EXPECT_EQ(session->phoneKey(), meeting.phoneIdentity.publicKey());
    EXPECT_EQ(session->phoneName(), "Telefonul Anei");
    ASSERT_EQ(meeting.host.paired.size(), 1u);
    EXPECT_EQ(meeting.host.paired[0].key, meeting.computerIdentity.publicKey());
    EXPECT_EQ(meeting.host.paired[0].name, "Birou \u2014 asociere");
    const Bytes certificate = pkiFile("holder.der");
    const PhoneSignerSignRequest request = requestFor("R1", certificate);
    expectVerifies(request.digestInfo, session->sign(request, certificate, {}));
    session->close();
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
    // The first request carries no attempts count; a count appears only after a wrong code.
    EXPECT_EQ(meeting.host.codeRequests, std::vector<std::optional<int>>{std::nullopt});
}

TEST(PhoneSessionsMeet, TwoWrongCodesThenTheRightOne) {
    PairingMeeting meeting;
    meeting.typing = {plusOne, plusOne, [](const std::string& code) { return code; }};
    std::shared_ptr<PhoneSignerComputerSession> session;
    const auto error = meeting.pairComputer(session);
    ASSERT_EQ(error, nullptr) << describe(error);
    // Each wrong code costs one attempt: the phone asks with no count, then with 2, then with 1.
    // The computer's second and third showings must carry the same counts.
    EXPECT_EQ(meeting.host.codeRequests, (std::vector<std::optional<int>>{std::nullopt, 2, 1}));
    ASSERT_EQ(meeting.shown.size(), 3u);
    EXPECT_EQ(meeting.shown[1].attemptsLeft, 2);
    EXPECT_EQ(meeting.shown[2].attemptsLeft, 1);
    EXPECT_EQ(meeting.host.paired.size(), 1u);
    session->close();
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
}

TEST(PhoneSessionsMeet, ThreeWrongCodesEndBothEnds) {
    PairingMeeting meeting;
    // The fourth entry keeps the script longer than the prompts, so the last request is ended by
    // its count of 0 and not by the script running out.
    meeting.typing = {plusOne, plusOne, plusOne, plusOne};
    std::shared_ptr<PhoneSignerComputerSession> session;
    const auto error = meeting.pairComputer(session);
    EXPECT_TRUE(isFailure(error, Code::wrongCode, 0)) << describe(error);
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
    // The phone asks once more with 0 left, which tells the user that the pairing is over; no
    // computer may be stored after that.
    EXPECT_EQ(meeting.host.codeRequests, (std::vector<std::optional<int>>{std::nullopt, 2, 1, 0}));
    EXPECT_TRUE(meeting.host.paired.empty());
}

TEST(PhoneSessionsMeet, UserGivingUpOnThePhoneReachesTheComputer) {
    PairingMeeting meeting;
    meeting.typing = {[](const std::string&) { return std::nullopt; }};
    std::shared_ptr<PhoneSignerComputerSession> session;
    const auto error = meeting.pairComputer(session);
    // An absent code is a decision and not a wrong one, so the computer sees cancelled without a
    // count, and the phone ends normally.
    EXPECT_TRUE(isFailure(error, Code::cancelled)) << describe(error);
    EXPECT_EQ(meeting.phone->outcome(), nullptr);
    EXPECT_TRUE(meeting.host.paired.empty());
}

}  // namespace
