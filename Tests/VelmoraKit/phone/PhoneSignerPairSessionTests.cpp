// Pairing a new phone through the computer session, against a minimal phone over the loopback
// carrier with a manual clock.
#include "phone/PhoneSignerComputerSession.hpp"

#include "core/Task.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"

#include "Support/phone/LoopbackCarrier.hpp"
#include "VelmoraKit/phone/SessionPeers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using End = LoopbackCarrier::End;
using M = PhoneSignerMessage;
using Code = PhoneSignerFailureCode;
using Session = PhoneSignerComputerSession;

namespace {

// Runs Session::pair on a task thread while the test thread plays the phone. The constructor goes
// through the handshake and the computer's pair message, so each test begins where the computer
// waits for a code. `prompts` is shared between the threads under `lock`; `session` and `error`
// are written by the task and may be read only after finish() has joined it.
class PairingBench {
public:
    PairingBench() : pairing(computer, "Laptop"), phone(carrier.phone()) {
        // Started in the body, when the other members exist, because the lambda reaches them
        // through `this`.
        task = Task("pair", [this](std::stop_token) {
            // errorOf turns the outcome into text: "returned" when pair() comes back normally,
            // otherwise the name of the failure. An exception therefore does not leave the task.
            error = errorOf([&] {
                session = Session::pair(
                    carrier.computer(), pairing, "Laptop",
                    [this](const PhoneSignerPairingPrompt& prompt) {
                        {
                            // The guard ends before notify_all(), so a waiting test thread does
                            // not wake just to block on the mutex again.
                            std::scoped_lock guard(lock);
                            prompts.push_back(prompt);
                        }
                        changed.notify_all();
                    },
                    clock);
            });
        });
        phone.answerPairing(pairing.pairing(), "Pixel");
        EXPECT_EQ(phone.receive(), M::pair("Laptop"));
    }
    // Closing the link makes a pair() that is still waiting fail, so the task can end when a test
    // returns early. This happens before the members are destroyed, which the task's lambda still
    // uses.
    ~PairingBench() { carrier.computer()->close(); }

    // The prompt of showing `n` (from 1), once it has been shown.
    PhoneSignerPairingPrompt shown(std::size_t n) {
        // Waits up to 10 real seconds, independent of the manual clock. On a timeout the
        // expectation fails and an empty prompt is returned, so the index stays in range. `n` must
        // be at least 1: shown(2) reads prompts[1].
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return prompts.size() >= n; }));
        return prompts.size() >= n ? prompts[n - 1] : PhoneSignerPairingPrompt{};
    }
    std::string code() { return shown(1).code; }
    // The code is random to the test, so it could be "000000" itself; in that case "000001" is
    // used, and the result differs from the right code either way.
    std::string wrongCode() { return code() == "000000" ? "000001" : "000000"; }
    void type(const std::string& code) { phone.send(M::pairingCode(code)); }
    std::string finish() {
        // The join makes the task's writes to `error` and `session` visible to the test thread.
        task.join();
        return error;
    }
    std::vector<PhoneSignerPairingPrompt> allPrompts() {
        std::scoped_lock guard(lock);
        return prompts;
    }
    // The phone's side after the right code: checks the nonce, acknowledges, answers hello.
    void confirm() {
        const M paired = phone.receive();
        const auto* nonce = std::get_if<M::Paired>(&paired.value);
        // ASSERT returns from confirm() alone, not from the test, so a test goes on to finish()
        // even if no nonce came.
        ASSERT_TRUE(nonce && nonce->nonce);
        // The phone holds a check from the handshake; the nonce revealed now must fit both it and
        // the code that was shown.
        EXPECT_TRUE(phone.check->accepts(code(), *nonce->nonce));
        // The acknowledgement is a paired message without a nonce; one that carries a nonce is
        // refused as malformed.
        phone.send(M::paired(std::nullopt));
        EXPECT_EQ(phone.receive(), M::hello("Laptop", 1));
        // These two bytes stand in for a certificate and come back unchanged from
        // session->certificate().
        phone.send(M::identity(Bytes{0x30, 0x00}, "Pixel"));
    }

    // Members are destroyed in reverse order, so this one, declared first, goes last, after the
    // task, the session and the carrier.
    NoDetachedThreadsLeft threads;
    LoopbackCarrier carrier;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PhoneSignerIdentityKey computer;
    // Built from `computer`, as `phone` is from `carrier`; each must stay declared after the
    // member it needs.
    PhoneSignerComputerPairing pairing;
    TestPhone phone;
    std::mutex lock;
    std::condition_variable_any changed;
    std::vector<PhoneSignerPairingPrompt> prompts;
    std::shared_ptr<Session> session;
    std::string error;
    // Declared last and so destroyed first, while what its lambda refers to is still alive.
    Task task;
};

M wrongCodeFailure(int attemptsLeft) { return M::failure("pair", PhoneSignerFailure(Code::wrongCode, attemptsLeft)); }

}  // namespace

// The shortest successful pairing: a single prompt, a single code, then a session that keeps
// working on the same channel.
TEST(PhoneSignerComputerPairingThreads, TheRightCodeFirst) {
    PairingBench bench;
    const PhoneSignerPairingPrompt first = bench.shown(1);
    EXPECT_EQ(first.phoneName, "Pixel");
    EXPECT_EQ(first.code.size(), 6u);
    // Before any mistake the prompt carries no count at all, rather than the full number of
    // attempts.
    EXPECT_EQ(first.attemptsLeft, std::nullopt);
    bench.type(bench.code());
    bench.confirm();
    EXPECT_EQ(bench.finish(), "returned");
    ASSERT_TRUE(bench.session);
    EXPECT_EQ(bench.session->phoneKey(), bench.phone.identity.publicKey());
    EXPECT_EQ(bench.session->phoneName(), "Pixel");
    EXPECT_EQ(bench.session->certificate(), Bytes({0x30, 0x00}));
    EXPECT_EQ(bench.allPrompts().size(), 1u);
    // No sleeper is left on the clock, so the timeout for typing the code has ended together with
    // the pairing.
    EXPECT_EQ(bench.clock->sleepers(), 0);
    // The new session talks over the pairing channel.
    bench.phone.send(M::identity(std::nullopt, "Pixel 2"));
    // Polled, because the session takes in the message while the test thread runs on.
    EXPECT_TRUE(eventually([&] { return bench.session->phoneName() == "Pixel 2"; }));
    bench.session->close();
}

// Each wrong code yields a failure to the phone and a new prompt on the computer with the same
// count: 2 after the first, 1 after the second.
TEST(PhoneSignerComputerPairingThreads, TwoWrongCodesThenTheRightOne) {
    PairingBench bench;
    bench.type(bench.wrongCode());
    EXPECT_EQ(bench.phone.receive(), wrongCodeFailure(2));
    EXPECT_EQ(bench.shown(2).attemptsLeft, 2);
    bench.type(bench.wrongCode());
    EXPECT_EQ(bench.phone.receive(), wrongCodeFailure(1));
    EXPECT_EQ(bench.shown(3).attemptsLeft, 1);
    bench.type(bench.code());
    bench.confirm();
    EXPECT_EQ(bench.finish(), "returned");
    const auto prompts = bench.allPrompts();
    ASSERT_EQ(prompts.size(), 3u);
    for (const auto& prompt : prompts) {
        // The code is not replaced after a mistake, so the one the user already sees stays valid.
        EXPECT_EQ(prompt.code, prompts[0].code);
        EXPECT_EQ(prompt.phoneName, "Pixel");
    }
    bench.session->close();
}

// The third mistake ends the pairing. The phone is still told, with a count of 0, before the link
// closes.
TEST(PhoneSignerComputerPairingThreads, ThreeWrongCodesCloseTheLink) {
    PairingBench bench;
    for (int left : {2, 1, 0}) {
        bench.type(bench.wrongCode());
        EXPECT_EQ(bench.phone.receive(), wrongCodeFailure(left));
    }
    EXPECT_EQ(bench.finish(), "PhoneSignerFailure.wrongCode(0)");
    EXPECT_FALSE(bench.carrier.computer()->isOpen());
    // The prompts are the first one and those with 2 and 1 attempts left; the count of 0 brings no
    // further prompt.
    EXPECT_EQ(bench.allPrompts().size(), 3u);
    EXPECT_EQ(errorOf([&] { (void)bench.phone.receive(); }), "PhoneSignerLinkFailure.closed");
}

// Each block swaps one expected message for another and needs a bench of its own, since the
// failure ends that pairing.
TEST(PhoneSignerComputerPairingThreads, WrongMessagesInPlaceOfTheExpectedOnes) {
    {
        // An acknowledgement that carries a nonce.
        PairingBench bench;
        bench.type(bench.code());
        (void)bench.phone.receive();
        bench.phone.send(M::paired(toSecure(Bytes(16, 0x42))));
        EXPECT_EQ(bench.finish(), "PhoneSignerHandshakeFailure.malformed");
        EXPECT_TRUE(bench.carrier.computer()->isOpen());  // only the last wrong code closes the link
        // The link stays open here, yet the timeout must be gone, or it would close the link
        // later.
        EXPECT_EQ(bench.clock->sleepers(), 0);
    }
    {
        // An identity in place of the acknowledgement.
        PairingBench bench;
        bench.type(bench.code());
        (void)bench.phone.receive();
        bench.phone.send(M::identity(std::nullopt, "Pixel"));
        EXPECT_EQ(bench.finish(), "PhoneSignerHandshakeFailure.malformed");
    }
    {
        // Something else in place of a code, and the phone giving up.
        PairingBench bench;
        bench.phone.send(M::hello("Pixel", 1));
        EXPECT_EQ(bench.finish(), "PhoneSignerHandshakeFailure.malformed");
    }
    {
        PairingBench bench;
        // A failure sent by the phone is passed on as that failure, not reported as a malformed
        // message.
        bench.phone.send(M::failure("pair", PhoneSignerFailure(Code::declined)));
        EXPECT_EQ(bench.finish(), "PhoneSignerFailure.declined");
    }
}

// Two waits of 119 seconds add up to 238, which passes only if the 120 seconds start afresh with
// each attempt.
TEST(PhoneSignerComputerPairingThreads, EachAttemptHasItsOwn120Seconds) {
    PairingBench bench;
    // The timeout must already be sleeping when the clock moves; otherwise it would start from the
    // later time and the 119 seconds would not count against it.
    ASSERT_TRUE(bench.clock->waitForSleepers(1));
    bench.clock->advance(119s);
    bench.type(bench.wrongCode());
    EXPECT_EQ(bench.phone.receive(), wrongCodeFailure(2));
    (void)bench.shown(2);
    ASSERT_TRUE(bench.clock->waitForSleepers(1));
    bench.clock->advance(119s);
    bench.type(bench.code());
    bench.confirm();
    EXPECT_EQ(bench.finish(), "returned");
    bench.session->close();

    // No code at all: the link closes after 120 seconds and the wait fails with it.
    PairingBench idle;
    ASSERT_TRUE(idle.clock->waitForSleepers(1));
    // At 119 seconds the link is still open, and the one second more below reaches exactly 120.
    idle.clock->advance(119s);
    EXPECT_TRUE(idle.carrier.computer()->isOpen());
    idle.clock->advance(1s);
    EXPECT_EQ(idle.finish(), "PhoneSignerLinkFailure.closed");
}

// Both rows fail in the handshake, before a code exists, so no prompt may be shown. PairingBench
// does not fit here because its constructor expects the handshake to succeed.
TEST(PhoneSignerComputerPairingThreads, ThePhoneThatScannedAnotherOfferOrRefuses) {
    // Each row turns the computer's offer into the phone's reply and names the failure that pair()
    // must end with. The single byte 0x0F is the phone's refusal.
    const std::vector<std::pair<std::function<Bytes(const Bytes&)>, std::string>> answers = {
        {[](const Bytes&) { return Bytes{0x0F}; }, "PhoneSignerHandshakeFailure.unknownPeer"},
        {[](const Bytes& offer) {
             // An answer for an offer with another secret does not open.
             const PhoneSignerIdentityKey phone, other;
             // The phone answers the real offer with the pairing data of another computer, as if
             // it had scanned the wrong QR code.
             const PhoneSignerComputerPairing elsewhere(other, "Elsewhere");
             return PhoneSignerPhoneHandshake::answerPairing(offer, phone, elsewhere.pairing(), "Pixel").answer;
         },
         "PhoneSignerHandshakeFailure.authenticationFailed"},
    };
    for (const auto& [answer, expected] : answers) {
        NoDetachedThreadsLeft threads;
        LoopbackCarrier carrier;
        const PhoneSignerIdentityKey computer;
        const PhoneSignerComputerPairing pairing(computer, "Laptop");
        auto clock = std::make_shared<ManualClock>();
        std::string error;
        int shown = 0;
        Task task("pair", [&](std::stop_token) {
            error = errorOf([&] {
                (void)Session::pair(
                    carrier.computer(), pairing, "Laptop", [&](const PhoneSignerPairingPrompt&) { ++shown; }, clock);
            });
        });
        carrier.phone()->send(answer(carrier.phone()->receive()));
        task.join();
        // `error` and `shown` are plain variables written during the task; reading them is sound
        // because the task has been joined.
        EXPECT_EQ(error, expected);
        EXPECT_EQ(shown, 0);
        EXPECT_EQ(clock->sleepers(), 0);
    }
}
