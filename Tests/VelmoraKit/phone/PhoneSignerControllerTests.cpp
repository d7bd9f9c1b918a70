// The phone controller against a fake scanner, a store in memory, a serial home queue, the manual
// clock and scripted phones on loopback links. Every table row is one scenario: what the front end
// wants, what the radio says, which links arrive and how the clock moves.
#include "phone/PhoneSignerComputerController.hpp"
#include "phone/PhoneSignerViews.hpp"

#include "VelmoraKit/phone/ControllerPeers.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Connection = PhoneSignerComputerController::Connection;
using Pairing = PhoneSignerComputerController::Pairing;
using Radio = PhoneSignerRadio;
using Behaviour = ScriptedPhone::Behaviour;
using Controller = PhoneSignerComputerController;
using M = PhoneSignerMessage;

namespace {

// Everything but the name and certificate keeps its default, so a test that needs another
// behaviour or a hold sets it on the returned phone before building its bench.
ScriptedPhone phoneNamed(const std::string& name, std::optional<Bytes> certificate = std::nullopt) {
    ScriptedPhone phone;
    phone.name = name;
    phone.certificate = std::move(certificate);
    return phone;
}

Bytes holderCertificate() { return readFile(cms::pki("holder.der")); }

// Holds the home queue until released, so that work queued meanwhile runs in a known order.
class HomeHeld {
public:
    // The queue is serial, so one job that blocks on the future holds back everything queued after
    // it. The share() call gives a copyable future, which keeps the lambda copyable as well; a
    // std::function, for one, could not hold it otherwise.
    explicit HomeHeld(ControllerBench& bench) {
        bench.home.async([future = released_.get_future().share()] { future.wait(); });
    }
    // Releasing here means that a failed ASSERT, which returns from the test early, does not leave
    // the queue blocked. An instance has to be declared after its bench, so that it is destroyed
    // first.
    ~HomeHeld() { release(); }
    void release() {
        // A second set_value on the same promise throws std::future_error, so done_ makes
        // release() repeatable: an explicit call followed by the destructor sets the value once.
        // The flag is a plain bool, so release() belongs to the thread that owns the object.
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    bool done_ = false;
};

using BackOffs = std::vector<std::pair<std::string, double>>;

}  // namespace

// Each row gets a fresh bench: the setWanted calls run first, then the radio states are fed in,
// and the state is read only after everything has settled.
TEST(PhoneSignerControllerThreads, ConnectionFollowsWantedAndRadio) {
    struct Row {
        const char* name;
        std::size_t stored;
        std::vector<bool> wanted;  // setWanted calls, in order
        std::vector<Radio> radio;  // then radio states, from the scanner's thread
        Connection connection;
        // How often the controller asked for a scanner. It takes both a stored phone and a wanted
        // connection, so the first two rows, which each lack one of them, expect 0.
        int scanners;
        // The last call the fake scanner received; it stays empty where the controller did not ask
        // for one.
        std::string lastCall;
    };
    // The last state given decides: powered off followed by ready ends in searching. Not being
    // wanted outranks the radio, so the last row reads off rather than bluetoothOff although its
    // radio reports poweredOff after the switch.
    const std::vector<Row> rows = {
        {"no phone: no scanner", 0, {true}, {}, Connection::off, 0, ""},
        {"not wanted", 1, {false}, {}, Connection::off, 0, ""},
        {"radio not known yet", 1, {true}, {}, Connection::searching, 1, "start"},
        {"ready", 1, {true}, {Radio::ready}, Connection::searching, 1, "start"},
        {"powered off", 1, {true}, {Radio::poweredOff}, Connection::bluetoothOff, 1, "start"},
        {"powered off, then ready", 1, {true}, {Radio::poweredOff, Radio::ready}, Connection::searching, 1, "start"},
        {"denied", 1, {true}, {Radio::unauthorized}, Connection::bluetoothDenied, 1, "start"},
        {"no radio", 1, {true}, {Radio::unsupported}, Connection::unsupported, 1, "start"},
        {"wanted, then not", 1, {true, false}, {Radio::poweredOff}, Connection::off, 1, "stop"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ScriptedPhone> stored;
        for (std::size_t i = 0; i < row.stored; ++i) stored.push_back(phoneNamed("Pixel"));
        ControllerBench bench(stored);
        for (bool wanted : row.wanted) bench.onHome([&] { bench.controller->setWanted(wanted); });
        // The count is read on the home queue, where the controller does its work, and tells
        // whether there is a scanner in use that could report a radio state.
        const bool made = bench.onHome([&] { return bench.made > 0; });
        for (Radio radio : row.radio)
            if (made) bench.scanner->radio(radio);
        bench.settle();
        bench.onHome([&] {
            EXPECT_EQ(bench.controller->connection(), row.connection);
            EXPECT_EQ(bench.made, row.scanners);
            // This is a lower bound because radio reports may add notifications of their own: the
            // row with two setWanted calls needs at least 2, however many its poweredOff report
            // brings.
            EXPECT_GE(bench.changes, static_cast<int>(row.wanted.size()));  // every refresh tells
        });
        EXPECT_EQ(bench.scanner->lastCall(), row.lastCall);
    }
}

// Follows one stored phone through its whole life on the controller: refused link, connection,
// refreshed entry at the front of the list, a later announcement without a certificate, and the
// end of the session.
TEST(PhoneSignerControllerThreads, ReconnectionAdoptsAndRemembersThePhone) {
    // A fixed instant, 490000 hours after the clock's epoch, so that a time taken during the
    // reconnection could not pass for the stored one.
    const auto pairedAt = std::chrono::system_clock::time_point(std::chrono::hours(490000));
    ScriptedPhone pixel = phoneNamed("Pixel 9", holderCertificate());
    ScriptedPhone other = phoneNamed("Other");
    // The phone to be reached is stored second on purpose; this forces one refusal first and makes
    // its move to the front visible.
    ControllerBench bench({other, pixel});
    // What the store held: another name, an older time, no certificate.
    auto stored = bench.store->phones();
    stored[1].name = "Old name";
    stored[1].pairedAt = pairedAt;
    stored[1].certificate.reset();
    bench.store->preload(stored);
    // The controller is built again after the preload so that it starts from the altered list. The
    // new one shares the bench's scanner, home queue and clock, so the bench's helpers go on
    // working with it.
    bench.controller = Controller::make(
        bench.store, [&] { return bench.scanner; }, "Laptop", 120,
        [&](std::function<void()> work) { bench.home.async(std::move(work)); }, bench.clock);

    bench.onHome([&] {
        EXPECT_EQ(bench.controller->certificate(), std::nullopt);  // the first stored phone has none
        bench.controller->setWanted(true);
    });
    bench.scanner->radio(Radio::ready);
    const ScriptedPhone& reached = bench.phones[1];
    bench.connect(reached, "dev-9");
    // The first stored phone is tried first and refuses; the next link reaches the right one.
    ASSERT_TRUE(bench.backOffs(1));
    bench.connect(reached, "dev-9");
    ASSERT_TRUE(bench.connected());
    bench.onHome([&] {
        const Controller& c = *bench.controller;
        ASSERT_EQ(c.phones().size(), 2u);
        const PhoneSignerPeer& first = c.phones().front();
        EXPECT_EQ(first.key, reached.identity.publicKey());
        EXPECT_EQ(first.name, "Pixel 9");
        // Only the name and certificate are taken from the phone. The pairing time survives,
        // because a reconnection is not a new pairing.
        EXPECT_EQ(first.pairedAt, pairedAt);
        EXPECT_EQ(first.certificate, holderCertificate());
        EXPECT_EQ(c.phones()[1].key, bench.phones[0].identity.publicKey());
        EXPECT_EQ(bench.store->phones(), c.phones());  // the whole list
        ASSERT_TRUE(c.certificate());
        EXPECT_EQ(c.certificate()->der, holderCertificate());
        EXPECT_TRUE(c.canSign());
        EXPECT_NE(c.liveSession(), nullptr);
        EXPECT_EQ(PhoneSignerPanel::of(c).kind, PhoneSignerPanel::Kind::connected);
    });

    // A new certificate announced by the phone is taken up; none clears it.
    reached.outgoing->push(M::identity(std::nullopt, "Pixel 9 Pro"));
    ASSERT_TRUE(bench.until([](Controller& c) { return !c.certificate(); }));
    bench.onHome([&] {
        const Controller& c = *bench.controller;
        EXPECT_EQ(c.phones().front().name, "Pixel 9 Pro");
        EXPECT_EQ(c.phones().front().certificate, std::nullopt);
        // The session is still open here, so this shows that signing needs a certificate as well
        // as a connection.
        EXPECT_FALSE(c.canSign());
        EXPECT_EQ(PhoneSignerPanel::of(c).kind, PhoneSignerPanel::Kind::chooseCard);
        EXPECT_FALSE(PhoneSignerPanel::of(c).canSign());
    });

    // A radio change while connected is only remembered; the session's end brings it out.
    bench.scanner->radio(Radio::poweredOff);
    bench.onHome([&] { EXPECT_EQ(bench.controller->connection(), Connection::connected); });
    // A stage is set just before the link drops; without it, the check below that the stage is
    // empty would pass even if the end of a session did not clear it.
    bench.onHome([&] { bench.controller->report(PhoneSignerStage::signing); });
    bench.ends.back()->hangUp();
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::bluetoothOff; }));
    bench.onHome([&] {
        EXPECT_EQ(bench.controller->liveSession(), nullptr);
        EXPECT_EQ(bench.controller->stage(), std::nullopt);
        EXPECT_EQ(PhoneSignerPanel::of(*bench.controller).kind, PhoneSignerPanel::Kind::bluetoothOff);
    });
    EXPECT_EQ(bench.scanner->lastCall(), "start");  // the scanner keeps looking
}

// One reconnection or session at a time: further links are closed, and the one in progress goes on
// undisturbed.
TEST(PhoneSignerControllerThreads, LinksRefusedWhileConnectingOrConnected) {
    ScriptedPhone slow = phoneNamed("Slow");
    // The scripted phone waits on this queue before it goes on, which keeps the reconnection
    // unfinished until the test pushes a value. The queue is a shared pointer, so the bench's copy
    // of the phone waits on the same one.
    slow.hold = std::make_shared<BlockingQueue<int>>();
    ControllerBench bench({slow});
    const ScriptedPhone& phone = bench.phones[0];
    bench.onHome([&] { bench.controller->setWanted(true); });
    bench.connect(phone, "dev-1");
    // While that reconnection runs, and once it is connected, every further link is closed at once.
    const PhoneEnd& whileConnecting = bench.connect(phoneNamed("Second"), "dev-2");
    EXPECT_TRUE(eventually([&] { return whileConnecting.phoneDone(); }));
    phone.hold->push(1);
    ASSERT_TRUE(bench.connected());
    const PhoneEnd& whileConnected = bench.connect(phoneNamed("Third"), "dev-3");
    EXPECT_TRUE(eventually([&] { return whileConnected.phoneDone(); }));
    // Nothing signals that a back-off was not asked for, so pending work has to run out before the
    // empty list means anything.
    bench.settle();
    EXPECT_EQ(bench.scanner->backOffs(), BackOffs{});  // refusals are no failures of those devices
}

// The rows build on each other: they share one bench and one device, and each expects the complete
// history so far, so their order matters.
TEST(PhoneSignerControllerThreads, FailedReconnectionsBackOffByTheGrowingSeries) {
    ControllerBench bench({phoneNamed("Pixel")});
    // A copy, so that its behaviour can change from row to row while it keeps the identity the
    // controller has stored.
    ScriptedPhone phone = bench.phones[0];
    bench.onHome([&] { bench.controller->setWanted(true); });
    struct Row {
        const char* name;
        Behaviour behaviour;
        BackOffs after;
    };
    const std::vector<Row> rows = {
        {"link dropped", Behaviour::dropLink, {{"dev", 1.5}}},
        {"link dropped again", Behaviour::dropLink, {{"dev", 1.5}, {"dev", 3}}},
        {"no answer within 10 s", Behaviour::silent, {{"dev", 1.5}, {"dev", 3}, {"dev", 6}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        phone.behaviour = row.behaviour;
        // The count is taken before the link arrives, so that the wait below sees the sleeper this
        // attempt adds. Moving the clock before that sleeper exists would start its 10 seconds
        // after the jump, and the attempt would not time out.
        const int sleepers = bench.clock->sleepers();
        bench.connect(phone, "dev");
        if (row.behaviour == Behaviour::silent) {
            ASSERT_TRUE(bench.clock->waitForSleepers(sleepers + 1));
            bench.clock->advance(10s);
        }
        ASSERT_TRUE(bench.backOffs(row.after.size()));
        bench.settle();
        EXPECT_EQ(bench.scanner->backOffs(), row.after);
        bench.onHome([&] { EXPECT_EQ(bench.controller->connection(), Connection::searching); });
    }
    // A success clears the count: the next failure starts again at 1.5 s.
    phone.behaviour = Behaviour::answer;
    bench.connect(phone, "dev");
    ASSERT_TRUE(bench.connected());
    bench.ends.back()->hangUp();
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::searching; }));
    phone.behaviour = Behaviour::dropLink;
    bench.connect(phone, "dev");
    // Three back-offs came from the rows, so the fourth belongs to this drop. Had the count not
    // been cleared, it would be longer than the 6 s before it.
    ASSERT_TRUE(bench.backOffs(4));
    EXPECT_EQ(bench.scanner->backOffs().back(), std::make_pair(std::string("dev"), 1.5));
}

// The controller remembers two things: the order of the list, led by the phone reached last, and
// which phone answered on which device. The last part sets them against each other, and the
// device's own memory wins.
TEST(PhoneSignerControllerThreads, PhoneInRangeSecondInTheListIsReachedAndTriedFirstAfterwards) {
    ControllerBench bench({phoneNamed("First"), phoneNamed("Second")});
    const ScriptedPhone &first = bench.phones[0], &second = bench.phones[1];
    bench.onHome([&] { bench.controller->setWanted(true); });
    // The first stored phone's offer reaches the second phone, which refuses and hangs up.
    bench.connect(second, "dev-second");
    ASSERT_TRUE(bench.backOffs(1));
    EXPECT_EQ(bench.scanner->backOffs(), (BackOffs{{"dev-second", 1.5}}));
    // The next connection of that device reaches it.
    bench.connect(second, "dev-second");
    ASSERT_TRUE(bench.connected());
    bench.ends.back()->hangUp();
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::searching; }));
    // The first phone, now second in the list, is reached on its own device the same way and goes
    // to the front of the list again...
    bench.connect(first, "dev-first");
    // The list now reads Second, First, so this unfamiliar device is offered Second's identity and
    // refuses once, just as the other device did at the start.
    ASSERT_TRUE(bench.backOffs(2));
    EXPECT_EQ(bench.scanner->backOffs().back(), std::make_pair(std::string("dev-first"), 1.5));
    bench.connect(first, "dev-first");
    ASSERT_TRUE(bench.connected());
    bench.onHome([&] { EXPECT_EQ(bench.controller->phones().front().key, first.identity.publicKey()); });
    bench.ends.back()->hangUp();
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::searching; }));
    // ... yet the second phone's device tries the second phone first: reached at once, no refusal.
    bench.connect(second, "dev-second");
    ASSERT_TRUE(bench.connected());
    bench.onHome([&] { EXPECT_EQ(bench.controller->phones().front().key, second.identity.publicKey()); });
    // One refusal for each device makes two. Neither the hang-ups after a working session nor the
    // last link added a back-off.
    EXPECT_EQ(bench.scanner->backOffs().size(), 2u);
}

// A refusal by one phone's key says little while others are untried, so the first two follow the
// ordinary series. The third leaves no stored phone to try, and 300 s takes the place of the next
// step.
TEST(PhoneSignerControllerThreads, ThreePhonesThatAllRejectGiveTheLongBackOff) {
    ControllerBench bench({phoneNamed("A"), phoneNamed("B"), phoneNamed("C")});
    bench.onHome([&] { bench.controller->setWanted(true); });
    const ScriptedPhone stranger = phoneNamed("Stranger");  // knows no computer
    // The index is also the number of back-offs expected so far. Waiting for each one keeps the
    // next link from arriving during a running attempt, when it would be closed without being
    // tried.
    for (std::size_t i = 1; i <= 3; ++i) {
        bench.connect(stranger, "dev-x");
        ASSERT_TRUE(bench.backOffs(i));
    }
    EXPECT_EQ(bench.scanner->backOffs(), (BackOffs{{"dev-x", 1.5}, {"dev-x", 3}, {"dev-x", 300}}));
    // The rejections were cleared with it: the next link tries the first phone again.
    bench.connect(stranger, "dev-x");
    ASSERT_TRUE(bench.backOffs(4));
    // 6 is the step that follows 3, so the long back-off neither used up a step of the series nor
    // started it again.
    EXPECT_EQ(bench.scanner->backOffs().back().second, 6);
}

// An empty list counts as every phone having rejected, so the device gets the long back-off at
// once instead of 1.5 s.
TEST(PhoneSignerControllerThreads, ReconnectionWithNoPhoneLeftIsAllRejected) {
    ControllerBench bench({phoneNamed("Only")});
    const PhoneSignerPeer only = bench.phones[0].peer();
    bench.onHome([&] { bench.controller->setWanted(true); });
    {
        // The scanner hands over a link while the phone is being forgotten.
        HomeHeld held(bench);
        // Queued before the link is handed over, so that once the queue is released the phone is
        // already gone when the controller comes to the link.
        bench.home.async([&] { bench.controller->forget(only); });
        bench.connect(bench.phones[0], "dev");
    }
    ASSERT_TRUE(bench.backOffs(1));
    EXPECT_EQ(bench.scanner->backOffs(), (BackOffs{{"dev", 300}}));
    // The counter shows how far the phone's side got; 0 means that the link was closed before the
    // handshake began.
    EXPECT_EQ(*bench.phones[0].steps, 0);  // no offer was made
}

// The phone is held in the middle of the handshake while the user's wishes change, then let go.
// The handshake succeeds, but its result is no longer wanted and must not become the live session.
TEST(PhoneSignerControllerThreads, LateSuccessesAreClosed) {
    struct Row {
        const char* name;
        std::function<void(Controller&)> meanwhile;
        Connection connection;
    };
    // Both changes rule out the reconnection but end differently: switching off leaves nothing to
    // look for, while a pairing still needs the scanner and so reads as searching.
    const std::vector<Row> rows = {
        {"wanted switched off", [](Controller& c) { c.setWanted(false); }, Connection::off},
        {"a pairing started", [](Controller& c) { c.beginPairing(); }, Connection::searching},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedPhone slow = phoneNamed("Slow");
        slow.hold = std::make_shared<BlockingQueue<int>>();
        ControllerBench bench({slow});
        const ScriptedPhone& phone = bench.phones[0];
        bench.onHome([&] { bench.controller->setWanted(true); });
        const PhoneEnd& end = bench.connect(phone, "dev");
        bench.onHome([&] { row.meanwhile(*bench.controller); });
        phone.hold->push(1);
        // Reaching step 2 shows that the handshake was completed. Without this check, a link
        // dropped halfway would satisfy the test too.
        EXPECT_TRUE(eventually([&] { return *phone.steps == 2; }));  // the phone finished its side
        EXPECT_TRUE(eventually([&] { return end.phoneDone(); }));    // and the session was closed
        bench.settle();
        bench.onHome([&] {
            EXPECT_EQ(bench.controller->liveSession(), nullptr);
            EXPECT_EQ(bench.controller->connection(), row.connection);
        });
    }
}

// An identity taken up after the phone was forgotten would put its entry back into the list and
// the store. The held queue fixes that order: forget runs first, the announcement second.
TEST(PhoneSignerControllerThreads, ForgetWhileAnIdentityIsInFlightNeverBringsThePhoneBack) {
    ControllerBench bench({phoneNamed("Kept"), phoneNamed("Forgotten", holderCertificate())});
    const ScriptedPhone& forgotten = bench.phones[1];
    bench.onHome([&] { bench.controller->setWanted(true); });
    bench.connect(forgotten, "dev-f");  // refused for the first phone's offer
    ASSERT_TRUE(bench.backOffs(1));
    bench.connect(forgotten, "dev-f");
    ASSERT_TRUE(bench.connected());
    {
        HomeHeld held(bench);
        bench.home.async([&] { bench.controller->forget(forgotten.peer()); });
        // The phone's new identity reaches the session before forget closes it; its hop waits
        // behind forget.
        const int hops = bench.hops;
        // The counter was read after forget had been queued, so one more hop stands for this
        // announcement. Leaving the block earlier could let forget close the session before the
        // message was read, and the late case would go untested.
        forgotten.outgoing->push(M::identity(holderCertificate(), "Forgotten again"));
        ASSERT_TRUE(eventually([&] { return bench.hops == hops + 1; }));
    }
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::searching; }));
    bench.onHome([&] {
        const Controller& c = *bench.controller;
        ASSERT_EQ(c.phones().size(), 1u);
        EXPECT_EQ(c.phones().front().name, "Kept");
        // The store is compared as well, since a late save could bring the phone back at the next
        // start even with the list in memory correct.
        EXPECT_EQ(bench.store->phones(), c.phones());
        EXPECT_EQ(c.certificate(), std::nullopt);  // the kept phone's, which it never announced
        EXPECT_EQ(c.liveSession(), nullptr);
    });
}

// Forgetting the last phone removes the stored data instead of saving an empty list. With a
// pairing open the scanner has to stay on, because the new phone will arrive through it.
TEST(PhoneSignerControllerThreads, ForgettingTheOnlyPhoneRemovesAll) {
    for (const bool pairing : {false, true}) {
        SCOPED_TRACE(pairing ? "while pairing" : "no pairing");
        ControllerBench bench({phoneNamed("Only", holderCertificate())});
        bench.onHome([&] {
            EXPECT_TRUE(bench.controller->certificate());
            bench.controller->setWanted(true);
            if (pairing) bench.controller->beginPairing();
        });
        // The baseline is taken after the setup, so that only a save made by forget itself would
        // change the count.
        const int saves = bench.onHome([&] { return bench.store->saves; });
        bench.onHome([&] { bench.controller->forget(bench.phones[0].peer()); });
        bench.onHome([&] {
            EXPECT_EQ(bench.store->removals, 1);
            EXPECT_EQ(bench.store->saves, saves);
            EXPECT_TRUE(bench.controller->phones().empty());
            EXPECT_EQ(bench.controller->certificate(), std::nullopt);
            // With no phone left, wanting a connection is not enough to search; only the open
            // pairing keeps it going.
            EXPECT_EQ(bench.controller->connection(), pairing ? Connection::searching : Connection::off);
            EXPECT_EQ(PhoneSignerPanel::of(*bench.controller).kind, PhoneSignerPanel::Kind::intro);
        });
        EXPECT_EQ(bench.scanner->lastCall(), pairing ? "start" : "stop");
    }
}

// Counted from the start: clearing an empty stage adds 0, waitingForCard given twice adds 1, then
// signing and the final clearing add one each, 3 in all. It runs as a single job, so no other work
// on the queue can add to the count in between.
TEST(PhoneSignerControllerThreads, ReportTellsOnlyChanges) {
    ControllerBench bench;
    bench.onHome([&] {
        Controller& c = *bench.controller;
        const int before = bench.changes;
        c.report(std::nullopt);
        EXPECT_EQ(bench.changes, before);
        c.report(PhoneSignerStage::waitingForCard);
        c.report(PhoneSignerStage::waitingForCard);
        EXPECT_EQ(bench.changes, before + 1);
        c.report(PhoneSignerStage::signing);
        c.report(std::nullopt);
        EXPECT_EQ(bench.changes, before + 3);
        EXPECT_EQ(c.stage(), std::nullopt);
    });
}

TEST(PhoneSignerControllerThreads, PanelFollowsTheController) {
    ControllerBench bench({phoneNamed("Pixel", holderCertificate())});
    // The panel is built on the home queue, since it reads the controller's state, and is returned
    // by value for comparison on the test's thread.
    const auto panel = [&] { return bench.onHome([&] { return PhoneSignerPanel::of(*bench.controller); }); };
    const SigningService::CertificateSummary summary(holderCertificate());
    // Off, not yet connected: the stored certificate shows.
    EXPECT_EQ(panel(), (PhoneSignerPanel{PhoneSignerPanel::Kind::searching, "Pixel", summary}));
    bench.onHome([&] { bench.controller->setWanted(true); });
    struct Row {
        Radio radio;
        PhoneSignerPanel::Kind kind;
        bool certificate;
    };
    // The phone's name shows in every state, but the three radio problems hide the certificate
    // even though it is still stored. Ready comes last, which brings the certificate back and
    // leaves the controller searching for the connection below.
    for (const Row& row : std::vector<Row>{{Radio::poweredOff, PhoneSignerPanel::Kind::bluetoothOff, false},
                                           {Radio::unauthorized, PhoneSignerPanel::Kind::bluetoothDenied, false},
                                           {Radio::unsupported, PhoneSignerPanel::Kind::noBluetooth, false},
                                           {Radio::ready, PhoneSignerPanel::Kind::searching, true}}) {
        bench.scanner->radio(row.radio);
        bench.settle();
        EXPECT_EQ(panel(),
                  (PhoneSignerPanel{row.kind, "Pixel", row.certificate ? std::optional(summary) : std::nullopt}));
    }
    bench.connect(bench.phones[0], "dev");
    ASSERT_TRUE(bench.connected());
    EXPECT_EQ(panel(), (PhoneSignerPanel{PhoneSignerPanel::Kind::connected, "Pixel", summary}));
    EXPECT_TRUE(panel().canSign());
    // Switched off after a session: searching, with the last certificate still set.
    bench.onHome([&] { bench.controller->setWanted(false); });
    EXPECT_EQ(panel(), (PhoneSignerPanel{PhoneSignerPanel::Kind::searching, "Pixel", summary}));
    // The panel has no kind of its own for this state: it shows searching while the controller
    // itself is off, so the two must not be taken for each other.
    bench.onHome([&] { EXPECT_EQ(bench.controller->connection(), Connection::off); });
}
