// The computer session against a minimal phone over the loopback carrier, with a manual clock: no
// test waits for the 10 or 180 seconds. Signatures come from openssl with the test holder's key.
#include "phone/PhoneSignerComputerSession.hpp"

#include "core/Cancellation.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSigner.hpp"

#include "Support/phone/LoopbackCarrier.hpp"
#include "VelmoraKit/phone/PhonePeers.hpp"
#include "VelmoraKit/phone/SessionPeers.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using End = LoopbackCarrier::End;
using M = PhoneSignerMessage;
using Code = PhoneSignerFailureCode;
using Session = PhoneSignerComputerSession;

namespace {

const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

Bytes digestInfoOf(const std::string& text) {
    Bytes info = sha256Prefix;
    append(info, sha256(bytesOf(text)));
    return info;
}

// A sign call on a thread of its own.
struct Signing {
    std::string error;
    Bytes signature;
    Task task;

    Signing(Session& session, const PhoneSignerSignRequest& request, ByteView certificate,
            Session::Progress progress = {}) {
        task = Task("signing", [this, &session, request, certificate = Bytes(certificate.begin(), certificate.end()),
                                progress](std::stop_token stop) {
            error = errorOf([&] { signature = session.sign(request, certificate, progress, stop); });
        });
    }
    std::string finish() {
        task.join();
        return error;
    }
};

class SessionBench {
public:
    explicit SessionBench(unsigned seed = 1) : carrier(seed), phone(carrier.phone()) {}

    PhoneSignerPeer peer() const { return {phone.identity.publicKey(), "Pixel", {}, std::nullopt}; }

    // Opens a session; the phone answers hello with `identity`.
    // open() on a thread of its own; `error` tells how it ended.
    Task startOpen(std::string& error, std::shared_ptr<Session>& opened) {
        return Task("open", [this, &error, &opened](std::stop_token) {
            error = errorOf([&] { opened = Session::open(carrier.computer(), computer, peer(), "Laptop", clock); });
        });
    }
    std::shared_ptr<Session> open(const M& identity) {
        std::shared_ptr<Session> opened;
        std::string error;
        Task opening = startOpen(error, opened);
        phone.answerOffer({computer.publicKey()});
        EXPECT_EQ(phone.receive(), M::hello("Laptop", 1));
        phone.send(identity);
        opening.join();
        EXPECT_EQ(error, "returned");
        return opened;
    }
    std::shared_ptr<Session> open() { return open(M::identity(certificate, "Pixel")); }

    PhoneSignerSignRequest request(const std::string& id, const std::string& document = "contract.pdf") const {
        return PhoneSignerSignRequest(id, "batch-1", 0, {document}, "https://portal.example",
                                      lowerHexString(sha256(certificate)), digestInfoOf(document));
    }
    // The phone reads the next message, which must be `sign` for the id.
    PhoneSignerSignRequest expectSign(const std::string& id) {
        const M message = phone.receive();
        const auto* sign = std::get_if<M::Sign>(&message.value);
        EXPECT_NE(sign, nullptr);
        if (!sign) return request("none");
        EXPECT_EQ(sign->request.id, id);
        return sign->request;
    }
    Bytes signatureFor(const PhoneSignerSignRequest& request, const std::string& key = "holder.key.pem") {
        return cms::softwareSign(dir, request.digestInfo, key);
    }
    // A request that the phone signs as asked: the caller gets the signature.
    void expectSigned(Session& session, const PhoneSignerSignRequest& request) {
        Signing signing(session, request, certificate);
        const auto sent = expectSign(request.id);
        phone.send(M::signature(request.id, signatureFor(sent), certificate));
        EXPECT_EQ(signing.finish(), "returned");
    }

    NoDetachedThreadsLeft threads;
    TempDir dir;
    LoopbackCarrier carrier;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PhoneSignerIdentityKey computer;
    TestPhone phone;
    Bytes certificate = readFile(cms::pki("holder.der"));
};

}  // namespace

TEST(PhoneSignerComputerSessionThreads, OpensWithTheIdentityAndSigns) {
    SessionBench bench;
    auto session = bench.open(M::identity(bench.certificate, "  Pixel\u202E 8 "));
    EXPECT_TRUE(session->isOpen());
    EXPECT_EQ(session->phoneName(), "Pixel 8");  // cleaned on receipt
    EXPECT_EQ(session->certificate(), bench.certificate);
    EXPECT_EQ(session->phoneKey(), bench.phone.identity.publicKey());
    // The watchdog was cancelled: no sleeper is left, and time passing closes nothing.
    EXPECT_EQ(bench.clock->sleepers(), 0);
    bench.clock->advance(11s);

    std::vector<PhoneSignerStage> stages;
    std::mutex stagesLock;
    Signing signing(*session, bench.request("r1"), bench.certificate, [&](PhoneSignerStage stage) {
        std::scoped_lock guard(stagesLock);
        stages.push_back(stage);
    });
    const auto request = bench.expectSign("r1");
    EXPECT_EQ(request, bench.request("r1"));
    bench.phone.send(M::progress("other", PhoneSignerStage::signing));  // not this request's
    bench.phone.send(M::progress("r1", PhoneSignerStage::waitingForApproval));
    bench.phone.send(M::progress("r1", PhoneSignerStage::waitingForCard));
    bench.phone.send(M::signature("other", bench.signatureFor(request), bench.certificate));  // left aside
    const Bytes signature = bench.signatureFor(request);
    bench.phone.send(M::signature("r1", signature, bench.certificate));
    EXPECT_EQ(signing.finish(), "returned");
    EXPECT_EQ(signing.signature, signature);
    EXPECT_EQ(stages,
              std::vector<PhoneSignerStage>({PhoneSignerStage::waitingForApproval, PhoneSignerStage::waitingForCard}));

    // A late answer for a finished request changes nothing; the session goes on.
    bench.phone.send(M::signature("r1", signature, bench.certificate));
    bench.expectSigned(*session, bench.request("r2", "annex.pdf"));
    EXPECT_TRUE(session->isOpen());
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, OpenFailures) {
    {
        // The phone does not know this computer: the refusal 0x0F.
        SessionBench bench;
        std::string error;
        std::shared_ptr<Session> opened;
        Task opening = bench.startOpen(error, opened);
        (void)bench.carrier.phone()->receive();
        bench.carrier.phone()->send(Bytes{0x0F});
        opening.join();
        EXPECT_EQ(error, "PhoneSignerHandshakeFailure.unknownPeer");
        EXPECT_TRUE(bench.carrier.computer()->isOpen());  // open never closes the link itself
    }
    // Hello answered with something else than identity, or with failure.
    const std::vector<std::pair<M, std::string>> answers = {
        {M::hello("Pixel", 1), "PhoneSignerHandshakeFailure.malformed"},
        {M::failure("hello", PhoneSignerFailure(Code::unsupported)), "PhoneSignerFailure.unsupported"},
        {M::failure("x", PhoneSignerFailure(Code::busy, 3)), "PhoneSignerFailure.busy(3)"},
    };
    for (const auto& [answer, expected] : answers) {
        SCOPED_TRACE(expected);
        SessionBench bench;
        std::string error;
        std::shared_ptr<Session> opened;
        Task opening = bench.startOpen(error, opened);
        bench.phone.answerOffer({bench.computer.publicKey()});
        (void)bench.phone.receive();
        bench.phone.send(answer);
        opening.join();
        EXPECT_EQ(error, expected);
        EXPECT_EQ(bench.clock->sleepers(), 0);  // the watchdog went with the failure
    }
}

TEST(PhoneSignerComputerSessionThreads, OpenGivesUpAfterTenSeconds) {
    SessionBench bench;
    std::string error;
    std::shared_ptr<Session> opened;
    Task opening = bench.startOpen(error, opened);
    // The phone answers the offer at once, then lets the hello wait.
    bench.phone.answerOffer({bench.computer.publicKey()});
    (void)bench.phone.receive();
    ASSERT_TRUE(bench.clock->waitForSleepers(1));
    bench.clock->advance(9s);
    EXPECT_TRUE(bench.carrier.computer()->isOpen());
    bench.clock->advance(1s);
    opening.join();
    EXPECT_EQ(error, "PhoneSignerLinkFailure.closed");
    EXPECT_FALSE(bench.carrier.computer()->isOpen());
}

TEST(PhoneSignerComputerSessionThreads, TheRequestTimerCancelsAfter180Seconds) {
    SessionBench bench;
    auto session = bench.open();
    Signing signing(*session, bench.request("slow"), bench.certificate);
    const auto request = bench.expectSign("slow");
    ASSERT_TRUE(bench.clock->waitForSleepers(1));
    bench.clock->advance(179s);
    EXPECT_EQ(bench.clock->sleepers(), 1);
    bench.clock->advance(1s);
    EXPECT_EQ(signing.finish(), "PhoneSignerFailure.cancelled");
    EXPECT_EQ(bench.phone.receive(), M::cancel("slow"));
    // The phone's late answer is dropped; the session stays usable.
    bench.phone.send(M::signature("slow", bench.signatureFor(request), bench.certificate));
    bench.expectSigned(*session, bench.request("next"));
    EXPECT_EQ(bench.clock->sleepers(), 0);
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, CancelPendingAndCancelledCallers) {
    SessionBench bench;
    auto session = bench.open();
    session->cancelPending();  // nothing pending: nothing is sent

    Signing first(*session, bench.request("a"), bench.certificate);
    (void)bench.expectSign("a");
    session->cancelPending();
    EXPECT_EQ(first.finish(), "CancellationError");
    EXPECT_EQ(bench.phone.receive(), M::cancel("a"));

    // The caller's task is cancelled while the request is pending.
    Signing second(*session, bench.request("b"), bench.certificate);
    (void)bench.expectSign("b");
    second.task.cancel();
    EXPECT_EQ(second.finish(), "CancellationError");
    EXPECT_EQ(bench.phone.receive(), M::cancel("b"));

    // A caller cancelled before it calls: refused, and nothing reaches the phone, so the next
    // message the phone sees is the following request.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(errorOf([&] { (void)session->sign(bench.request("c"), bench.certificate, {}, stopped.get_token()); }),
              "CancellationError");
    bench.expectSigned(*session, bench.request("d"));
    // The withdrawn id was consumed: the same id signs normally later.
    bench.expectSigned(*session, bench.request("c"));
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, RefusalsBeforeAnythingIsSent) {
    SessionBench bench;
    auto session = bench.open();
    const std::size_t writes = bench.carrier.writes(End::computer);
    const Bytes other = readFile(cms::pki("signing-ca.der"));
    PhoneSignerSignRequest notWellFormed = bench.request("x");
    notWellFormed.index = 1;
    PhoneSignerSignRequest badText = bench.request("\xFF\xFE");  // the writer refuses text that is not UTF-8
    PhoneSignerSignRequest upper("u", "batch-1", 0, {"contract.pdf"}, std::nullopt,
                                 hexString(sha256(bench.certificate)), digestInfoOf("x"));
    for (const auto& [request, certificate] : std::vector<std::pair<PhoneSignerSignRequest, Bytes>>{
             {bench.request("x"), other}, {notWellFormed, bench.certificate}, {badText, bench.certificate}}) {
        EXPECT_EQ(errorOf([&] { (void)session->sign(request, certificate, {}); }), "PhoneSignerFailure.invalidRequest");
    }
    EXPECT_EQ(bench.carrier.writes(End::computer), writes);
    EXPECT_EQ(bench.clock->sleepers(), 0);  // no timer left running

    // An upper-case digest text passes: the request lower-cases it.
    bench.expectSigned(*session, upper);
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, BusyWhileOneIsPending) {
    SessionBench bench;
    auto session = bench.open();
    Signing first(*session, bench.request("first"), bench.certificate);
    const auto request = bench.expectSign("first");
    EXPECT_EQ(errorOf([&] { (void)session->sign(bench.request("second"), bench.certificate, {}); }),
              "PhoneSignerFailure.busy");
    // The first one's timer keeps running (its thread may reach its sleep after the phone has the
    // request), and the refused one left none; the first ends normally.
    ASSERT_TRUE(bench.clock->waitForSleepers(1));
    EXPECT_EQ(bench.clock->sleepers(), 1);
    bench.phone.send(M::signature("first", bench.signatureFor(request), bench.certificate));
    EXPECT_EQ(first.finish(), "returned");
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, ThePhonesAnswersAsTheCallerSeesThem) {
    SessionBench bench;
    auto session = bench.open();
    const std::vector<std::pair<PhoneSignerFailure, std::string>> failures = {
        {{Code::declined}, "CancellationError"},
        {{Code::cancelled}, "CancellationError"},
        {{Code::cardChanged}, "CardError.cardChanged"},
        {{Code::wrongPIN, 2}, "CardError.wrongPIN(2)"},
        {{Code::wrongPIN}, "CardError.wrongPIN(0)"},
        {{Code::pinBlocked}, "CardError.pinBlocked"},
        {{Code::busy}, "PhoneSignerFailure.busy"},
        {{Code::noCard}, "PhoneSignerFailure.noCard"},
        {{Code::cardError}, "PhoneSignerFailure.cardError"},
        {{Code::connectionLost}, "PhoneSignerFailure.connectionLost"},
        {{Code::invalidRequest}, "PhoneSignerFailure.invalidRequest"},
        {{Code::unsupported}, "PhoneSignerFailure.unsupported"},
        {{Code::wrongCode, 1}, "PhoneSignerFailure.wrongCode(1)"},
    };
    int n = 0;
    for (const auto& [failure, expected] : failures) {
        SCOPED_TRACE(expected);
        std::string id = "f";  // appended: GCC 12 at -O3 warns falsely on "f" + std::to_string(n)
        id += std::to_string(n++);
        Signing signing(*session, bench.request(id), bench.certificate);
        (void)bench.expectSign(id);
        bench.phone.send(M::failure(id, failure));
        EXPECT_EQ(signing.finish(), expected);
    }
    // A signature made by another certificate, or one that does not verify.
    const Bytes other = readFile(cms::pki("signing-ca.der"));
    {
        Signing signing(*session, bench.request("changed"), bench.certificate);
        const auto request = bench.expectSign("changed");
        bench.phone.send(M::signature("changed", bench.signatureFor(request), other));
        EXPECT_EQ(signing.finish(), "PhoneSignerFailure.cardChanged");
    }
    {
        Signing signing(*session, bench.request("bad"), bench.certificate);
        (void)bench.expectSign("bad");
        bench.phone.send(M::signature("bad", bench.signatureFor(bench.request("x", "another.pdf")), bench.certificate));
        EXPECT_EQ(signing.finish(), "PhoneSignerFailure.cardError");
    }
    EXPECT_TRUE(session->isOpen());  // none of these closes the session
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, CloseWhilePendingAndTwice) {
    SessionBench bench;
    auto session = bench.open();
    std::atomic<int> ended{0};
    session->observe({}, [&] { ++ended; });
    Signing signing(*session, bench.request("p"), bench.certificate);
    (void)bench.expectSign("p");
    session->close();
    EXPECT_EQ(signing.finish(), "PhoneSignerFailure.connectionLost");
    session->close();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(bench.carrier.closings(End::computer), 1);
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(errorOf([&] { (void)session->sign(bench.request("q"), bench.certificate, {}); }),
              "PhoneSignerFailure.connectionLost");
    EXPECT_EQ(bench.clock->sleepers(), 0);
    // observe on a closed session calls the new ended at once, each time.
    session->observe({}, [&] { ++ended; });
    session->observe({}, [&] { ++ended; });
    EXPECT_EQ(ended, 3);
    // The phone sees the close after the sign request.
    EXPECT_EQ(errorOf([&] { (void)bench.phone.receive(); }), "PhoneSignerLinkFailure.closed");
}

TEST(PhoneSignerComputerSessionThreads, IdentityMessagesReplaceNameAndCertificate) {
    SessionBench bench;
    auto session = bench.open();
    std::mutex lock;
    std::vector<std::optional<Bytes>> seen;
    session->observe(
        [&](const std::optional<Bytes>& certificate) {
            std::scoped_lock guard(lock);
            seen.push_back(certificate);
        },
        {});
    bench.phone.send(M::identity(std::nullopt, "Pixel (work)"));
    bench.phone.send(M::identity(Bytes{0x30, 0x00}, "Pixel"));
    bench.phone.send(M::identity(Bytes{0x30, 0x00}, "Pixel"));  // the same again still reports
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock guard(lock);
        return seen.size() == 3;
    }));
    EXPECT_EQ(seen, std::vector<std::optional<Bytes>>({std::nullopt, Bytes{0x30, 0x00}, Bytes{0x30, 0x00}}));
    EXPECT_EQ(session->phoneName(), "Pixel");
    EXPECT_EQ(session->certificate(), Bytes({0x30, 0x00}));
    session->close();
}

TEST(PhoneSignerComputerSessionThreads, BrokenTrafficClosesTheSessionAndThePendingRequestEndsConnectionLost) {
    // A replayed record, a flipped bit, a dropped byte, a bad length: outside input that never
    // reaches the caller as anything but a lost connection.
    const std::vector<std::function<void(LoopbackCarrier&, std::size_t)>> breaks = {
        [](LoopbackCarrier& c, std::size_t w) { c.replay(End::phone, w); },
        [](LoopbackCarrier& c, std::size_t w) { c.flipByte(End::phone, w, 20); },
        [](LoopbackCarrier& c, std::size_t w) { c.dropByte(End::phone, w, 30); },
        [](LoopbackCarrier& c, std::size_t w) { c.reorder(End::phone, w); },
        [](LoopbackCarrier& c, std::size_t) {
            c.inject(End::phone, {0x00, 0x00});
        },
    };
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        SCOPED_TRACE(i);
        SessionBench bench(static_cast<unsigned>(100 + i));
        auto session = bench.open();
        std::atomic<int> ended{0};
        session->observe({}, [&] { ++ended; });
        Signing signing(*session, bench.request("r"), bench.certificate);
        (void)bench.expectSign("r");
        const std::size_t next = bench.carrier.writes(End::phone);
        breaks[i](bench.carrier, next);
        // The second completes a shortened frame, or overtakes a record held back. Either may find
        // the link already closed by what went before.
        (void)errorOf([&] { bench.phone.send(M::progress("r", PhoneSignerStage::signing)); });
        (void)errorOf([&] { bench.phone.send(M::progress("r", PhoneSignerStage::waitingForCard)); });
        EXPECT_EQ(signing.finish(), "PhoneSignerFailure.connectionLost");
        EXPECT_TRUE(eventually([&] { return !session->isOpen() && ended == 1; }));
    }
}

TEST(PhoneSignerComputerSessionThreads, ASessionDroppedByItsCreatorRunsUntilItsLinkFails) {
    SessionBench bench;
    const int loops = threadsNamed("kavro-phone-in"), pumps = threadsNamed("kavro-phone-out");
    std::atomic<int> identities{0}, ended{0};
    {
        auto session = bench.open();
        session->observe([&](const std::optional<Bytes>&) { ++identities; }, [&] { ++ended; });
    }
    bench.phone.send(M::identity(std::nullopt, "still here"));
    ASSERT_TRUE(eventually([&] { return identities == 1; }));
    EXPECT_EQ(threadsNamed("kavro-phone-in"), loops + 1);
    bench.carrier.phone()->close();  // the connection drops
    ASSERT_TRUE(eventually([&] { return ended == 1; }));
    // No receive loop and no outbox pump is left behind.
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-in") == loops; }));
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-out") == pumps; }));
}

TEST(PhoneSignerComputerSessionThreads, NoThreadIsLeftAfterClose) {
    SessionBench bench;
    const int loops = threadsNamed("kavro-phone-in"), pumps = threadsNamed("kavro-phone-out");
    auto session = bench.open();
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-out") == pumps + 1; }));
    session->close();
    // The session is still held here; closing alone ends both.
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-out") == pumps; }));
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-in") == loops; }));
}

TEST(PhoneSignerComputerSessionThreads, RecordsQueuedAtTheCloseAreNotActedOn) {
    SessionBench bench;
    const int loops = threadsNamed("kavro-phone-in");
    auto session = bench.open();
    // The receive loop is held in the first identity's callback while two more arrive and queue up.
    std::mutex lock;
    std::condition_variable_any changed;
    bool holding = false, release = false;
    int identities = 0;
    session->observe(
        [&](const std::optional<Bytes>&) {
            std::unique_lock guard(lock);
            ++identities;
            holding = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        },
        {});
    bench.phone.send(M::identity(std::nullopt, "first"));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return holding; }));
    }
    bench.phone.send(M::identity(std::nullopt, "second"));
    bench.phone.send(M::identity(std::nullopt, "third"));
    ASSERT_TRUE(bench.carrier.waitForDelivery(End::phone));
    session->close();
    {
        std::scoped_lock guard(lock);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(eventually([&] { return threadsNamed("kavro-phone-in") == loops; }));
    EXPECT_EQ(session->phoneName(), "first");
    std::scoped_lock guard(lock);
    EXPECT_EQ(identities, 1);
}
