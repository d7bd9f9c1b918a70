// The phone's end of a session against a computer played step by step from the wire core, over the
// loopback carrier, with the manual clock for the handshake watchdogs.
#include "PhoneSessionPeers.hpp"

#include "core/Cancellation.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"
#include "phone/PhoneSignerRecordQueue.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Kind = PhoneSignerHandshakeFailure::Kind;
using Code = PhoneSignerFailureCode;

namespace {

// Runs the phone's session on one end of the carrier while the test plays the computer on the
// other through `computer`. A test picks a start function, exchanges messages, and closes the
// computer's end when it wants an orderly finish; outcome() then tells how the session ended.
// Settings of `host` that the session reads early have to be made before the start.
struct PhoneSessionTest : ::testing::Test {
    LoopbackCarrier carrier{7};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PhoneSignerIdentityKey phone;
    ScriptedHost host;
    // Speaks over the carrier's computer end, so it must stay declared after `carrier`.
    PlayedComputer computer{carrier.computer()};
    std::unique_ptr<RunningPhone> running;
    // Both ends are closed first so that a session still waiting is released. Then the running
    // phone is destroyed, and only after that can the check for leftover threads hold.
    void TearDown() override {
        carrier.computer()->close();
        carrier.phone()->close();
        running.reset();
        expectPhoneSignerThreadsEnded();
    }

    // Exactly one kind of trust is given in these tests: a list of stored computers, or the offer
    // scanned from a QR code.
    void start(std::vector<PhoneSignerPeer> computers, std::optional<PhoneSignerPairingOffer> pairing = std::nullopt) {
        running = std::make_unique<RunningPhone>(carrier.phone(), phone, std::move(computers), std::move(pairing),
                                                 host.host(), clock);
    }
    void startKnown() { start({storedComputer(computer.identity)}); }
    // Leaves the session just after the greeting: handshake done, hello sent, and the identity
    // that answers it already taken, so the next message received belongs to the test.
    void openGreeted() {
        startKnown();
        computer.open(phone.publicKey());
        computer.hello();
        const PhoneSignerMessage identity = computer.receive();
        ASSERT_TRUE(std::holds_alternative<PhoneSignerMessage::Identity>(identity.value));
    }
    // A null pointer means that the session ended in order; otherwise it holds the exception it
    // ended with.
    std::exception_ptr outcome() { return running->outcome(); }
    // Every record the phone wrote after its handshake answer, opened.
    static PhoneSignerMessage expectFailure(PlayedComputer& computer, const std::string& id, Code code,
                                            std::optional<int> attemptsLeft = std::nullopt) {
        // Takes the next message whatever it is, so it also proves that nothing else was sent
        // before the failure.
        const PhoneSignerMessage message = computer.receive();
        EXPECT_EQ(message, PhoneSignerMessage::failure(id, PhoneSignerFailure(code, attemptsLeft)));
        return message;
    }
};

bool closedFailure(const std::exception_ptr& e) {
    return endedWith<PhoneSignerLinkFailure>(
        e, [](const PhoneSignerLinkFailure& f) { return f.kind() == PhoneSignerLinkFailure::Kind::closed; });
}
bool handshakeFailure(const std::exception_ptr& e, Kind kind) {
    return endedWith<PhoneSignerHandshakeFailure>(
        e, [kind](const PhoneSignerHandshakeFailure& f) { return f.kind() == kind; });
}

// A link that hands out the records it was given and keeps what is sent: it can deliver what no
// framing can carry, such as an empty record.
class ScriptedLink final : public PhoneSignerLink {
public:
    void deliver(Bytes record) { queue_.push(std::move(record)); }
    // Keeps a copy of the bytes, because the view is valid just for the call. After close() it
    // throws, as a closed link is expected to.
    void send(ByteView record, std::stop_token) override {
        std::scoped_lock guard(lock_);
        if (closed_) throw PhoneSignerLinkFailure::closed();
        sent_.emplace_back(record.begin(), record.end());
    }
    // Blocks in the queue until a record is delivered or close() finishes the queue with the
    // closed failure.
    Bytes receive(std::stop_token stop) override { return queue_.next(std::move(stop)); }
    void close() noexcept override {
        {
            // The flag is set before the queue is finished, so a receiver woken by the close
            // already finds send() refusing.
            std::scoped_lock guard(lock_);
            closed_ = true;
        }
        queue_.finish(std::make_exception_ptr(PhoneSignerLinkFailure::closed()));
    }
    std::vector<Bytes> sent() {
        std::scoped_lock guard(lock_);
        return sent_;
    }
    bool closed() {
        std::scoped_lock guard(lock_);
        return closed_;
    }

private:
    PhoneSignerRecordQueue queue_;
    std::mutex lock_;
    std::vector<Bytes> sent_;
    bool closed_ = false;
};

// --- Handshake ---------------------------------------------------------------------------------

TEST_F(PhoneSessionTest, PairingOfferWithoutScannedOfferIsRefusedWithOneByte) {
    // The phone knows this very computer, but it has scanned no offer, so even a listed computer
    // cannot start a new pairing.
    startKnown();
    PhoneSignerComputerPairing pairing(computer.identity, "Birou");
    carrier.computer()->send(pairing.offer());
    // The refusal is the one byte 0x0F, the same byte that the computer's side reads as
    // unknownPeer.
    EXPECT_EQ(receiveWithin(*carrier.computer()), Bytes{0x0F});
    EXPECT_TRUE(handshakeFailure(outcome(), Kind::unknownPeer));
    // The host hears nothing of a computer that failed the handshake.
    EXPECT_TRUE(host.connectedCalls().empty());
}

// Two failure kinds are told apart locally, but the link shows the same single byte for each row,
// so the sender does not learn which check failed.
TEST_F(PhoneSessionTest, FirstRecordsThatCannotBeAnsweredGetTheRefusal) {
    // An empty record, which only a scripted link can deliver, is no pairing offer: the known-computer
    // handshake refuses it as malformed. An offer from an unlisted computer is unknownPeer.
    PhoneSignerIdentityKey other;
    PhoneSignerComputerHandshake fromOther(other, phone.publicKey());
    const struct {
        const char* name;
        Bytes record;
        Kind kind;
    } rows[] = {
        {"empty", {}, Kind::malformed},
        {"the byte 0x11 alone", {0x11}, Kind::unknownPeer},
        {"unlisted computer", fromOther.offer(), Kind::unknownPeer},
        {"81 bytes", Bytes(fromOther.offer().begin(), fromOther.offer().end() - 1), Kind::malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedHost scripted;
        // A link and a host of their own for each row, because each session ends by closing its
        // link.
        auto link = std::make_shared<ScriptedLink>();
        link->deliver(row.record);
        RunningPhone phoneEnd(link, phone, {storedComputer(computer.identity)}, std::nullopt, scripted.host(), clock);
        EXPECT_TRUE(handshakeFailure(phoneEnd.outcome(), row.kind));
        // Exactly one record was sent: the refusal, and nothing after it.
        EXPECT_EQ(link->sent(), std::vector<Bytes>{Bytes{0x0F}});
        EXPECT_TRUE(link->closed());
        EXPECT_TRUE(scripted.connectedCalls().empty());
    }
}

// Silence is treated differently from a bad record: the link is closed with no byte written.
TEST_F(PhoneSessionTest, NoFirstRecordWithinTenSecondsClosesTheLinkWithoutRefusal) {
    startKnown();
    // The watchdog must be asleep before the clock moves, or its ten seconds would be counted from
    // the later time.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(9s);
    EXPECT_TRUE(carrier.phone()->isOpen());
    // 9 seconds leave the link open and the tenth closes it.
    clock->advance(1s);
    EXPECT_TRUE(closedFailure(outcome()));
    EXPECT_EQ(carrier.writes(LoopbackCarrier::End::phone), 0u);
}

TEST_F(PhoneSessionTest, KnownComputerIsHandedToTheHostWithTheNameOfItsHello) {
    PhoneSignerIdentityKey other;
    // The right computer is second in the list, so it has to be found by its key and not by its
    // place.
    start({storedComputer(other, "another"), storedComputer(computer.identity, "as stored")});
    computer.open(phone.publicKey());
    // The stored name "as stored" gives way to the one in the hello, which loses its outer spaces
    // and the zero-width space U+200B.
    computer.send(PhoneSignerMessage::hello("  Birou\u200b de acasă ", 1));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::identity(pkiFile("holder.der"), "Telefonul Anei"));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    // The host is called with a name on the greeting and with none when the session is over.
    EXPECT_EQ(host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou de acasă", std::nullopt}));
}

// --- Message loop ------------------------------------------------------------------------------

TEST_F(PhoneSessionTest, HelloOfAnotherVersionIsAnsweredUnsupportedAndEndsInOrder) {
    // One version above and one below the supported 1, so the check must be for equality and not
    // for a limit.
    for (const std::int64_t version : {2, 0}) {
        SCOPED_TRACE(version);
        LoopbackCarrier wire(9);
        ScriptedHost scripted;
        PlayedComputer played(wire.computer());
        RunningPhone phoneEnd(wire.phone(), phone, {storedComputer(played.identity)}, std::nullopt, scripted.host(),
                              clock);
        played.open(phone.publicKey());
        played.send(PhoneSignerMessage::hello("Birou", version));
        // The failure carries the id "hello", as there is no request it could refer to.
        EXPECT_EQ(played.receive(), PhoneSignerMessage::failure("hello", PhoneSignerFailure(Code::unsupported)));
        // A refused version is an orderly end for the phone, not an exception.
        EXPECT_EQ(phoneEnd.outcome(), nullptr);
        // The lambda turns the exception of receive into a pointer, so the same predicate serves
        // for both ends of the link.
        EXPECT_TRUE(closedFailure([&] {
            try {
                (void)receiveWithin(*wire.computer());
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        }()));
        EXPECT_TRUE(scripted.connectedCalls().empty());
        // The host's identity changes are not subscribed to unless a hello was accepted.
        EXPECT_EQ(scripted.identityChangesCalls, 0);
    }
}

// A repeated hello is answered and reported to the host like the first, but must not add a second
// subscription, or one change would be announced twice.
TEST_F(PhoneSessionTest, SecondHelloAnnouncesAgainButForwardsChangesOnce) {
    openGreeted();
    computer.hello("Birou nou");
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::identity(pkiFile("holder.der"), "Telefonul Anei"));
    // A change the application reports is announced again, with the card it has now.
    host.setCertificate(std::nullopt);
    // The certificate was replaced before this call, because the announcement reads the host's
    // state at the time of the change.
    host.changes->changed();
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::identity(std::nullopt, "Telefonul Anei"));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    EXPECT_EQ(host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou", "Birou nou", std::nullopt}));
    // One subscription served both hellos.
    EXPECT_EQ(host.identityChangesCalls, 1);
}

// A request before the greeting ends the session without any reply, and the host is asked neither
// to sign nor to show a connection.
TEST_F(PhoneSessionTest, SignBeforeHelloSendsNothingAndIsMalformed) {
    startKnown();
    computer.open(phone.publicKey());
    computer.send(PhoneSignerMessage::sign(requestFor("R1", pkiFile("holder.der"))));
    EXPECT_TRUE(handshakeFailure(outcome(), Kind::malformed));
    // A failure message to the computer would have made this 2.
    EXPECT_EQ(carrier.writes(LoopbackCarrier::End::phone), 1u);  // the handshake answer only
    EXPECT_EQ(host.signCalls, 0);
    EXPECT_TRUE(host.connectedCalls().empty());
}

// These messages are valid in form but have no meaning coming from a computer at this point, and
// they must not end the session as an early sign does.
TEST_F(PhoneSessionTest, MessagesAComputerDoesNotSendAreIgnored) {
    startKnown();
    computer.open(phone.publicKey());
    computer.send(PhoneSignerMessage::cancel("R1"));
    computer.send(PhoneSignerMessage::progress("R1", PhoneSignerStage::signing));
    computer.send(PhoneSignerMessage::identity(std::nullopt, "x"));
    computer.send(PhoneSignerMessage::paired(std::nullopt));
    computer.hello();
    // The identity is the very next message, so none of the four before the hello was answered.
    EXPECT_TRUE(std::holds_alternative<PhoneSignerMessage::Identity>(computer.receive().value));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
}

TEST_F(PhoneSessionTest, RecordThatDoesNotOpenEndsTheSessionWithTheChannelsFailure) {
    openGreeted();
    // Writes count from 0, so index 2 is the third record and the second argument picks the byte
    // within it. The damage is arranged before that record is sent.
    carrier.flipByte(LoopbackCarrier::End::computer, 2, 10);  // offer, hello, then this one
    computer.hello();
    EXPECT_TRUE(handshakeFailure(outcome(), Kind::authenticationFailed));
    // The host is still told of the end, although the session failed.
    EXPECT_EQ(host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou", std::nullopt}));
}

// The link goes away while the user is still deciding. The signing must be stopped through its
// token, since there is nobody left to receive a result.
TEST_F(PhoneSessionTest, ComputerClosingMidRequestCancelsTheSigningAndEndsInOrder) {
    // Returns nothing itself: it holds until the token is stopped, which is why the lambda spells
    // out its return type.
    host.signer = [](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&,
                     std::stop_token stop) -> Bytes { ScriptedHost::holdUntilCancelled(stop); };
    openGreeted();
    computer.send(PhoneSignerMessage::sign(requestFor("R1", pkiFile("holder.der"))));
    // The signer reports no stage here, so this first progress comes from the session and precedes
    // the host's work.
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R1", PhoneSignerStage::waitingForApproval));
    // Without this wait the link could close before the signer was entered, and there would be no
    // signing to cancel.
    ASSERT_TRUE(eventually([&] { return host.signCalls == 1; }));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    EXPECT_TRUE(eventually([&] { return host.signsEnded == 1; }));
    EXPECT_EQ(host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou", std::nullopt}));
    EXPECT_FALSE(carrier.phone()->isOpen());
}

// Stopping the phone's own thread ends in CancellationError, unlike a close by the computer, which
// gives a null outcome. The host is told of the end in both cases.
TEST_F(PhoneSessionTest, CancellingServeThrowsTheCancellation) {
    openGreeted();
    running->thread.request_stop();
    EXPECT_TRUE(endedWith<CancellationError>(outcome()));
    EXPECT_FALSE(carrier.phone()->isOpen());
    EXPECT_EQ(host.connectedCalls(), (std::vector<std::optional<std::string>>{"Birou", std::nullopt}));
}

// --- Pairing -----------------------------------------------------------------------------------

struct PhonePairingTest : PhoneSessionTest {
    // Uses the identity of the inherited `computer`, which exists by then because the base is
    // built first. The name in the QR code differs from the one in the pair message so that a test
    // can tell them apart.
    PhoneSignerComputerPairing pairing{computer.identity, "Birou (cod QR)"};
    // Empty until startPairing() has finished the handshake; wrong() and the tests read the code
    // and the nonce from it.
    std::optional<PhoneSignerComputerPairing::Answer> answer;

    // The computer's offer and the pair message, with the phone scanning the computer's QR code.
    // `codes` gives the host's answers once the code is known, before the phone is asked.
    void startPairing(const std::function<std::vector<std::optional<std::string>>()>& codes = {}) {
        // The offer goes through its URL form, as it would through a scanned QR code, and no
        // computer is stored.
        start({}, PhoneSignerPairingOffer::fromURL(pairing.pairing().url()));
        carrier.computer()->send(pairing.offer());
        answer = pairing.finish(receiveWithin(*carrier.computer()));
        // From here `computer` seals and opens with the channel the pairing produced.
        computer.channel = answer->channel;
        // Set before the pair message goes out, because that message makes the phone ask the host
        // for a code. `codes` is called only now since the right code does not exist before the
        // handshake.
        if (codes) host.codes = codes();
        computer.send(PhoneSignerMessage::pair("Birou \u2014 asociere\u200b "));
    }
    // Differs from the right code even when that happens to be "000000".
    std::string wrong() const { return answer->code == "000000" ? "000001" : "000000"; }

    // A pairing on a carrier of its own, up to the phone's first code, 123456 (the host's first).
    std::unique_ptr<RunningPhone> pairedUpToTheFirstCode(LoopbackCarrier& wire, PlayedComputer& played,
                                                         ScriptedHost& scripted) {
        // Signed with the played computer's identity, so the caller's `played` can carry on with
        // the channel afterwards.
        PhoneSignerComputerPairing offer(played.identity, "Birou");
        auto phoneEnd = std::make_unique<RunningPhone>(wire.phone(), phone, std::vector<PhoneSignerPeer>{},
                                                       PhoneSignerPairingOffer::fromURL(offer.pairing().url()),
                                                       scripted.host(), clock);
        wire.computer()->send(offer.offer());
        played.channel = offer.finish(receiveWithin(*wire.computer())).channel;
        played.send(PhoneSignerMessage::pair("Birou"));
        // The caller must have put "123456" first in scripted.codes. It need not be the true code:
        // the played computer passes its own verdict.
        EXPECT_EQ(played.receive(), PhoneSignerMessage::pairingCode("123456"));
        return phoneEnd;
    }
};

// The full way through: code, nonce, acknowledgement, and then the ordinary message loop on the
// same link.
TEST_F(PhonePairingTest, RightCodePairsAndServes) {
    startPairing([&] { return std::vector<std::optional<std::string>>{answer->code}; });
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::pairingCode(answer->code));
    // The nonce lets the phone check the computer's earlier commitment, so the trust does not rest
    // on the computer's word alone.
    computer.send(PhoneSignerMessage::paired(answer->nonce));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::paired(std::nullopt));
    computer.hello("Birou");
    EXPECT_TRUE(std::holds_alternative<PhoneSignerMessage::Identity>(computer.receive().value));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    ASSERT_EQ(host.paired.size(), 1u);
    // The name comes from the pair message and not from the QR code, with the zero-width space and
    // the outer space removed.
    EXPECT_EQ(host.paired[0].name, "Birou \u2014 asociere");
    EXPECT_EQ(host.paired[0].key, computer.identity.publicKey());
    EXPECT_FALSE(host.paired[0].certificate);
    // The host was asked once, with no count, since no attempt had failed yet.
    EXPECT_EQ(host.codeRequests, std::vector<std::optional<int>>{std::nullopt});
    EXPECT_EQ(answer->phoneKey, phone.publicKey());
}

// The count that the host sees is the one the computer sent, passed along unchanged.
TEST_F(PhonePairingTest, WrongCodesAskAgainWithTheComputersCount) {
    // The host is asked with none, 2, 1; the third code is right.
    startPairing([&] { return std::vector<std::optional<std::string>>{wrong(), wrong(), answer->code}; });
    for (const int left : {2, 1}) {
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::pairingCode(wrong()));
        computer.send(PhoneSignerMessage::failure("pair", PhoneSignerFailure(Code::wrongCode, left)));
    }
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::pairingCode(answer->code));
    // The nonce is sent for the third code only; a failure with an attempt count took its place
    // before.
    computer.send(PhoneSignerMessage::paired(answer->nonce));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::paired(std::nullopt));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    EXPECT_EQ(host.codeRequests, (std::vector<std::optional<int>>{std::nullopt, 2, 1}));
    EXPECT_EQ(host.paired.size(), 1u);
}

// A missing count, 0 and -1 all mean that no attempt is left. The host is asked a last time with
// 0, which lets it show the end, but the answer goes nowhere.
TEST_F(PhonePairingTest, WrongCodeWithoutAttemptsAsksOnceMoreWithZeroAndEnds) {
    const std::optional<int> rows[] = {std::nullopt, 0, -1};
    for (const std::optional<int> left : rows) {
        SCOPED_TRACE(left ? std::to_string(*left) : "absent");
        LoopbackCarrier wire(11);
        ScriptedHost scripted;
        // The second code exists so that the host has something to return; the write count below
        // shows that it was not sent.
        scripted.codes = {"123456", "654321"};
        PlayedComputer played(wire.computer());
        const auto phoneEnd = pairedUpToTheFirstCode(wire, played, scripted);
        // The id is not "pair", and the verdict is still taken, so the phone does not go by the id
        // here.
        played.send(PhoneSignerMessage::failure("elsewhere", PhoneSignerFailure(Code::wrongCode, left)));
        EXPECT_EQ(phoneEnd->outcome(), nullptr);
        EXPECT_EQ(scripted.codeRequests, (std::vector<std::optional<int>>{std::nullopt, 0}));
        EXPECT_EQ(wire.writes(LoopbackCarrier::End::phone), 2u);  // the answer and the one code
        EXPECT_TRUE(scripted.paired.empty());
    }
}

// The host has no codes to give, which counts as the user giving up. The computer is told before
// the link closes, and the phone ends in order.
TEST_F(PhonePairingTest, UserGivingUpSendsPairCancelled) {
    startPairing();
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::failure("pair", PhoneSignerFailure(Code::cancelled)));
    EXPECT_EQ(outcome(), nullptr);
    EXPECT_FALSE(carrier.phone()->isOpen());
    EXPECT_TRUE(host.paired.empty());
}

TEST_F(PhonePairingTest, ComputerClosingWhileTheUserTypesCancelsThePrompt) {
    // Makes the host hold the prompt open instead of answering, so the close arrives while the
    // user is still typing.
    host.codes = {ScriptedHost::holdCode};
    startPairing();
    // Takes the host's lock, because the session's side writes codeRequests. The close must come
    // after the prompt is open, or there would be no prompt to cancel.
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock guard(host.lock);
        return host.codeRequests.size() == 1;
    }));
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    // Neither a code nor a cancelled message followed, as the link was already gone.
    EXPECT_EQ(carrier.writes(LoopbackCarrier::End::phone), 1u);  // the answer only
    EXPECT_TRUE(host.paired.empty());
}

TEST_F(PhonePairingTest, NonceThatDoesNotOpenTheCommitmentIsRefused) {
    startPairing([&] { return std::vector<std::optional<std::string>>{answer->code}; });
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::pairingCode(answer->code));
    SecureBytes otherNonce(answer->nonce.begin(), answer->nonce.end());
    // One changed bit is enough. The code is right, so the refusal can come only from the check of
    // the nonce.
    otherNonce[0] ^= 0x01;
    computer.send(PhoneSignerMessage::paired(otherNonce));
    EXPECT_TRUE(handshakeFailure(outcome(), Kind::authenticationFailed));
    EXPECT_TRUE(host.paired.empty());
    // The handshake answer and the code; the acknowledgement was withheld.
    EXPECT_EQ(carrier.writes(LoopbackCarrier::End::phone), 2u);
}

TEST_F(PhonePairingTest, VerdictsThatAreNotOneAreMalformed) {
    // A paired message without its nonce, a failure that is not about a wrong code, and a message
    // from another stage.
    const PhoneSignerMessage rows[] = {
        PhoneSignerMessage::paired(std::nullopt),
        PhoneSignerMessage::failure("pair", PhoneSignerFailure(Code::cancelled)),
        PhoneSignerMessage::hello("Birou", 1),
    };
    for (const PhoneSignerMessage& verdict : rows) {
        LoopbackCarrier wire(13);
        ScriptedHost scripted;
        scripted.codes = {"123456"};
        PlayedComputer played(wire.computer());
        const auto phoneEnd = pairedUpToTheFirstCode(wire, played, scripted);
        played.send(verdict);
        EXPECT_TRUE(handshakeFailure(phoneEnd->outcome(), Kind::malformed));
    }
}

// The ten seconds run from the code that was sent. Unlike the missing first record, which ends in
// the closed failure, a missing verdict ends with a null outcome.
TEST_F(PhonePairingTest, NoVerdictWithinTenSecondsEndsInOrder) {
    host.codes = {"123456"};
    startPairing();
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::pairingCode("123456"));
    // Sleeping begins once the phone waits for the verdict, so receiving the code alone would not
    // be enough to move the clock.
    ASSERT_TRUE(clock->waitForSleepers(1));
    clock->advance(10s);
    EXPECT_EQ(outcome(), nullptr);
}

// --- Signing -----------------------------------------------------------------------------------

TEST_F(PhoneSessionTest, SignedRequestIsProgressThenAVerifiedSignature) {
    // The host here signs with its default signer, so this follows the complete path of a request.
    openGreeted();
    const Bytes certificate = pkiFile("holder.der");
    const PhoneSignerSignRequest request = requestFor("R1", certificate);
    computer.send(PhoneSignerMessage::sign(request));
    // The stages must come in this order: approval from the session, the card and the signing from
    // the host's progress calls.
    for (const PhoneSignerStage stage :
         {PhoneSignerStage::waitingForApproval, PhoneSignerStage::waitingForCard, PhoneSignerStage::signing})
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R1", stage));
    const PhoneSignerMessage answer = computer.receive();
    const auto* signature = std::get_if<PhoneSignerMessage::Signature>(&answer.value);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->id, "R1");
    // The answer names the certificate, which must be the one the request asked for by its hash.
    EXPECT_EQ(signature->certificate, certificate);
    // openssl, not the library, says the signature is good.
    TempDir dir;
    writeFile(dir.path() / "info", request.digestInfo);
    writeFile(dir.path() / "sig", signature->signature);
    const std::string cert = (std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der").string();
    // With -certin the public key is taken from the certificate, so the check ties the signature
    // to the certificate and to the DigestInfo of the request.
    runChecked({"openssl", "pkeyutl", "-verify", "-certin", "-keyform", "DER", "-inkey", cert, "-in",
                (dir.path() / "info").string(), "-sigfile", (dir.path() / "sig").string()});
}

// One request runs at a time. A second is turned away at once instead of being queued, and the
// first must not notice.
TEST_F(PhoneSessionTest, SecondRequestWhileOneRunsIsBusyAndCancelAnswersCancelled) {
    host.signer = [](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&,
                     std::stop_token stop) -> Bytes { ScriptedHost::holdUntilCancelled(stop); };
    openGreeted();
    const Bytes certificate = pkiFile("holder.der");
    computer.send(PhoneSignerMessage::sign(requestFor("R1", certificate)));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R1", PhoneSignerStage::waitingForApproval));
    computer.send(PhoneSignerMessage::sign(requestFor("R2", certificate)));
    expectFailure(computer, "R2", Code::busy);
    computer.send(PhoneSignerMessage::cancel("R2"));  // not the running one: nothing happens
    // If the cancel for R2 had hit the running request, R1 would have ended for the wrong reason;
    // its answer is read only after both cancels.
    computer.send(PhoneSignerMessage::cancel("R1"));
    expectFailure(computer, "R1", Code::cancelled);
    // Free again: the next request is taken (and held, and cancelled, once more).
    computer.send(PhoneSignerMessage::sign(requestFor("R3", certificate)));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R3", PhoneSignerStage::waitingForApproval));
    computer.send(PhoneSignerMessage::cancel("R3"));
    expectFailure(computer, "R3", Code::cancelled);
    carrier.computer()->close();
    EXPECT_EQ(outcome(), nullptr);
    // R1 and R3 reached the host; R2 was refused before it.
    EXPECT_EQ(host.signCalls, 2);
}

TEST_F(PhoneSessionTest, CancelledRequestIsFollowedByOneThatIsSigned) {
    // Atomic, because the signer runs outside the test thread.
    std::atomic<int> turn{0};
    host.signer = [&turn](const PhoneSignerSignRequest& request, const PhoneSignerPhoneHost::Progress&,
                          std::stop_token stop) {
        // The first call does not get past this line, since the hold ends by cancellation. The
        // second call skips it and signs.
        if (turn++ == 0) ScriptedHost::holdUntilCancelled(stop);
        return opensslSignature("holder.key.pem", request.digestInfo);
    };
    openGreeted();
    const Bytes certificate = pkiFile("holder.der");
    computer.send(PhoneSignerMessage::sign(requestFor("R1", certificate)));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R1", PhoneSignerStage::waitingForApproval));
    computer.send(PhoneSignerMessage::cancel("R1"));
    expectFailure(computer, "R1", Code::cancelled);
    // Sent after R1's failure has been received, so the phone must be free by the time it reports
    // the cancellation.
    computer.send(PhoneSignerMessage::sign(requestFor("R2", certificate)));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R2", PhoneSignerStage::waitingForApproval));
    EXPECT_TRUE(std::holds_alternative<PhoneSignerMessage::Signature>(computer.receive().value));
}

// The request names the certificate of holder2 while the host holds the other card. It is refused
// before the user is asked for anything.
TEST_F(PhoneSessionTest, RequestForAnotherCardIsCardChangedWithoutProgressOrSign) {
    openGreeted();
    computer.send(PhoneSignerMessage::sign(requestFor("R1", pkiFile("holder2.der"))));
    expectFailure(computer, "R1", Code::cardChanged);
    EXPECT_EQ(host.signCalls, 0);
}

TEST_F(PhoneSessionTest, PhoneWithoutCardAnnouncesNoneAndAnswersNoCard) {
    // Assigned directly and not through setCertificate(), which is fine while no session is
    // running yet.
    host.certificate = std::nullopt;
    startKnown();
    computer.open(phone.publicKey());
    computer.hello();
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::identity(std::nullopt, "Telefonul Anei"));
    computer.send(PhoneSignerMessage::sign(requestFor("R1", pkiFile("holder.der"))));
    // With no card at all the answer is noCard, which is kept apart from cardChanged.
    expectFailure(computer, "R1", Code::noCard);
    EXPECT_EQ(host.signCalls, 0);
}

// Five malformed requests in a row must each get an answer and must not leave the phone busy,
// which the valid request at the end proves.
TEST_F(PhoneSessionTest, RequestsThatAreNotWellFormedAreInvalidAndLeaveThePhoneFree) {
    openGreeted();
    const Bytes certificate = pkiFile("holder.der");
    std::string threeByteCharacters;
    // 22 characters but 66 bytes, so the id is refused only if its length is measured in bytes.
    for (int i = 0; i < 22; ++i) threeByteCharacters += "\u20ac";  // 66 bytes
    // There are two documents, so the valid indexes are 0 and 1; the test uses 2 and -1, one step
    // outside on either side.
    auto withIndex = [&](std::int64_t index) {
        return PhoneSignerSignRequest("R-index", "batch-1", index, {"a.pdf", "b.pdf"}, std::nullopt,
                                      lowerHexString(sha256(certificate)), sha256DigestInfo(1));
    };
    PhoneSignerSignRequest longId = requestFor(std::string(65, 'x'), certificate);
    PhoneSignerSignRequest wideId = requestFor(threeByteCharacters, certificate);
    PhoneSignerSignRequest shortInfo = requestFor("R-info", certificate);
    // One byte short, so the DigestInfo no longer has the length that belongs to it.
    shortInfo.digestInfo.pop_back();
    for (const PhoneSignerSignRequest& request : {withIndex(2), withIndex(-1), longId, wideId, shortInfo}) {
        SCOPED_TRACE(request.id);
        // Makes sure that the row really is malformed; otherwise a change to the rules would turn
        // the test into one of something else.
        ASSERT_FALSE(request.isWellFormed());
        computer.send(PhoneSignerMessage::sign(request));
        expectFailure(computer, request.id, Code::invalidRequest);
    }
    computer.send(PhoneSignerMessage::sign(requestFor("R-valid", certificate)));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R-valid", PhoneSignerStage::waitingForApproval));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R-valid", PhoneSignerStage::waitingForCard));
    EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress("R-valid", PhoneSignerStage::signing));
    EXPECT_TRUE(std::holds_alternative<PhoneSignerMessage::Signature>(computer.receive().value));
}

// What the host throws while signing becomes a failure code for the computer. The PIN count is
// kept, cancellation is told apart, and an unknown exception falls back to cardError without its
// text being sent.
TEST_F(PhoneSessionTest, HostFailuresReachTheComputerMapped) {
    const struct {
        const char* name;
        std::function<void()> fail;
        PhoneSignerFailure expected;
    } rows[] = {
        {"wrong PIN, 2 left", [] { throw CardError::wrongPIN(2); }, PhoneSignerFailure(Code::wrongPIN, 2)},
        {"PIN blocked", [] { throw CardError::pinBlocked(); }, PhoneSignerFailure(Code::pinBlocked)},
        {"card not responding", [] { throw CardError::cardNotResponding(); }, PhoneSignerFailure(Code::connectionLost)},
        {"declined", [] { throw PhoneSignerFailure(Code::declined); }, PhoneSignerFailure(Code::declined)},
        {"cancelled", [] { throw CancellationError(); }, PhoneSignerFailure(Code::cancelled)},
        {"anything else", [] { throw std::runtime_error("x"); }, PhoneSignerFailure(Code::cardError)},
    };
    // The signer reads this by reference. It moves on only after the failure of the current row
    // has been received, so the signer is finished with it by then.
    std::size_t row = 0;
    host.signer = [&](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&, std::stop_token) -> Bytes {
        rows[row].fail();
        // Not reached, as each row throws; the lambda needs a value to return all the same.
        return {};
    };
    openGreeted();
    for (; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].name);
        const std::string id = "R" + std::to_string(row);
        computer.send(PhoneSignerMessage::sign(requestFor(id, pkiFile("holder.der"))));
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress(id, PhoneSignerStage::waitingForApproval));
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::failure(id, rows[row].expected));
    }
}

// The phone checks the host's signature before sending it. Row one signs the right data with the
// wrong key, row two signs other data with the right key, and both must come out as cardError.
TEST_F(PhoneSessionTest, SignatureThatDoesNotVerifyIsCardError) {
    const struct {
        const char* name;
        std::string key;
        std::uint8_t fill;
    } rows[] = {{"another key", "holder2.key.pem", 0x11}, {"another DigestInfo", "holder.key.pem", 0x22}};
    std::size_t row = 0;
    host.signer = [&](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress& progress, std::stop_token) {
        progress(PhoneSignerStage::signing);
        // The request below is made with fill 0x11. In the first row the DigestInfo therefore
        // matches and just the key is wrong; in the second the fill 0x22 makes the DigestInfo
        // differ.
        return opensslSignature(rows[row].key, sha256DigestInfo(rows[row].fill));
    };
    openGreeted();
    for (; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].name);
        const std::string id = "R" + std::to_string(row);
        computer.send(PhoneSignerMessage::sign(requestFor(id, pkiFile("holder.der"), 0x11)));
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress(id, PhoneSignerStage::waitingForApproval));
        // The host's progress was passed on before the signature was checked, so the computer sees
        // "signing" followed by a failure.
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::progress(id, PhoneSignerStage::signing));
        EXPECT_EQ(computer.receive(), PhoneSignerMessage::failure(id, PhoneSignerFailure(Code::cardError)));
    }
}

}  // namespace
