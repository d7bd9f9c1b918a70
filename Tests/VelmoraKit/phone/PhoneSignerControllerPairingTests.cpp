// Pairing through the phone controller: the URL drawn as a QR code and read back by two independent
// decoders, a scripted phone that parses it and types the code the controller shows, and every way a
// pairing ends, on the manual clock.
#include "phone/PhoneSignerComputerController.hpp"
#include "phone/PhoneSignerViews.hpp"
#include "phone/QRCode.hpp"

#include "VelmoraKit/phone/ControllerPeers.hpp"
#include "VelmoraKit/phone/QRPeers.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace velmora;
using namespace velmora::test;
using namespace std::chrono_literals;
using Connection = PhoneSignerComputerController::Connection;
using Pairing = PhoneSignerComputerController::Pairing;
using Controller = PhoneSignerComputerController;
using View = PhoneSignerPairingView;
using BackOffs = std::vector<std::pair<std::string, double>>;

namespace {

// Shorter than the 120 s the phone has to type a code, so the timer can fire while a code shows.
constexpr double lifetime = 60;

// A pairing bench: the controller shows a pairing; `phone` is a new phone that has scanned it.
class PairingBench : public ControllerBench {
public:
    explicit PairingBench(std::vector<ScriptedPhone> stored = {}) : ControllerBench(std::move(stored), lifetime) {
        onHome([&] { controller->beginPairing(); });
        url = onHome([&] { return controller->pairing()->url.value_or(""); });
        phone.name = "New Pixel";
        phone.scannedURL = url;
    }

    std::optional<Pairing> pairing() {
        return onHome([&] { return controller->pairing(); });
    }
    std::optional<View> view() {
        return onHome([&] { return View::of(*controller); });
    }
    // Connects the phone and waits for the code to show; the code.
    std::string showCode(const std::string& device = "dev-new") {
        connect(phone, device);
        EXPECT_TRUE(until(
            [](Controller& c) { return c.pairing() && std::holds_alternative<Pairing::Code>(c.pairing()->stage); }));
        const auto shown = pairing();
        return shown ? std::get<Pairing::Code>(shown->stage).code : "";
    }
    bool stageIs(const Pairing::Stage& stage) {
        return until([&](Controller& c) { return c.pairing() && c.pairing()->stage == stage; });
    }

    std::string url;
    ScriptedPhone phone;
};

std::string otherCode(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

}  // namespace

TEST(PhoneSignerControllerPairingThreads, ThePairingURLThroughTheQRCodeToThePhoneAndTheCodeBack) {
    PairingBench bench;
    ASSERT_EQ(bench.pairing(), (Pairing{bench.url, Pairing::Waiting{}}));
    EXPECT_EQ(bench.view(), (View{View::Kind::scan, bench.url, "", "", std::nullopt}));
    EXPECT_EQ(bench.scanner->lastCall(), "start");  // the pairing scans without a stored phone

    // The front end draws the URL; both decoders read it back, and the phone parses what it read.
    const auto qr = QRCode::fromText(bench.url);
    ASSERT_TRUE(qr);
    TempDir dir;
    writePGM(dir / "pairing.pgm", *qr);
    const std::string read = zbarDecode(dir / "pairing.pgm");
    EXPECT_EQ(read, bench.url);
    EXPECT_EQ(zxingDecode({dir / "pairing.pgm"}), std::vector<std::string>{hexString(bytesOf(bench.url))});
    bench.phone.scannedURL = read;

    const std::string code = bench.showCode();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(bench.view(), (View{View::Kind::code, bench.url, "New Pixel", code, std::nullopt}));
    EXPECT_EQ(bench.view()->spacedCode(), code.substr(0, 3) + " " + code.substr(3));

    // The user types the code shown on the computer into the phone.
    bench.phone.typed->push(code);
    ASSERT_TRUE(bench.stageIs(Pairing::Connected{"New Pixel"}));
    const PhoneSignerIdentityKey computer = *bench.store->identity();
    EXPECT_EQ(*bench.phone.pairedWith, computer.publicKey());  // the phone took this computer's key
    bench.onHome([&] {
        const Controller& c = *bench.controller;
        ASSERT_FALSE(c.phones().empty());
        EXPECT_EQ(c.phones().front().key, bench.phone.identity.publicKey());
        EXPECT_EQ(c.phones().front().name, "New Pixel");
        EXPECT_EQ(bench.store->phones(), c.phones());
        EXPECT_EQ(c.connection(), Connection::connected);
        EXPECT_EQ(View::of(c), (View{View::Kind::done, std::nullopt, "New Pixel", "", std::nullopt}));
    });
    // The timer was cancelled with the success: its time passing changes nothing.
    bench.clock->advance(std::chrono::seconds(static_cast<int>(lifetime) + 1));
    EXPECT_TRUE(bench.stageIs(Pairing::Connected{"New Pixel"}));
    bench.onHome([&] { EXPECT_EQ(bench.controller->connection(), Connection::connected); });
}

TEST(PhoneSignerControllerPairingThreads, WrongCodesShowTheAttemptsLeftThenFail) {
    PairingBench bench;
    const std::string code = bench.showCode();
    bench.phone.typed->push(otherCode(code));
    ASSERT_TRUE(bench.stageIs(Pairing::Code{"New Pixel", code, 2}));
    EXPECT_EQ(bench.view()->attemptsLeft, 2);
    bench.phone.typed->push(otherCode(code));
    ASSERT_TRUE(bench.stageIs(Pairing::Code{"New Pixel", code, 1}));
    bench.phone.typed->push(otherCode(code));
    ASSERT_TRUE(bench.stageIs(Pairing::Failed{}));
    EXPECT_EQ(bench.view(), (View{View::Kind::failed, std::nullopt, "", "", std::nullopt}));
    // Pairing is over: a further link is closed at once, and no phone was stored.
    const PhoneEnd& late = bench.connect(bench.phone, "dev-new");
    EXPECT_TRUE(eventually([&] { return late.phoneDone(); }));
    bench.onHome([&] {
        EXPECT_TRUE(bench.controller->phones().empty());
        EXPECT_EQ(bench.controller->connection(), Connection::off);
    });
    EXPECT_EQ(bench.scanner->lastCall(), "stop");
}

TEST(PhoneSignerControllerPairingThreads, ExpiryBeforeAndAfterTheCode) {
    {
        SCOPED_TRACE("before any phone answered");
        PairingBench bench;
        ASSERT_TRUE(bench.clock->waitForSleepers(1));
        bench.clock->advance(std::chrono::seconds(static_cast<int>(lifetime)));
        ASSERT_TRUE(bench.stageIs(Pairing::Expired{}));
        EXPECT_EQ(bench.pairing()->url, bench.url);  // the URL stays, no longer drawn
        EXPECT_EQ(bench.view(), (View{View::Kind::expired, std::nullopt, "", "", std::nullopt}));
        const PhoneEnd& late = bench.connect(bench.phone, "dev-new");  // the handshake is gone
        EXPECT_TRUE(eventually([&] { return late.phoneDone(); }));
        EXPECT_EQ(*bench.phone.steps, 0);
    }
    {
        SCOPED_TRACE("after the code was shown");
        PairingBench bench;
        const std::string code = bench.showCode();
        bench.clock->advance(std::chrono::seconds(static_cast<int>(lifetime)));
        bench.settle();
        EXPECT_TRUE(bench.stageIs(Pairing::Code{"New Pixel", code, std::nullopt}));
        bench.phone.typed->push(code);
        EXPECT_TRUE(bench.stageIs(Pairing::Connected{"New Pixel"}));
    }
}

TEST(PhoneSignerControllerPairingThreads, ASecondBeginPairingClosesTheFirstRoundsLateSuccess) {
    PairingBench bench;
    const std::string code = bench.showCode();
    const std::string firstURL = bench.url;
    const int hops = bench.hops;
    {
        std::promise<void> release;
        bench.home.async([future = release.get_future().share()] { future.wait(); });
        bench.home.async([&] { bench.controller->beginPairing(); });
        // The first round completes on the phone; its result waits behind the new round.
        bench.phone.typed->push(code);
        ASSERT_TRUE(eventually([&] { return bench.hops > hops; }));
        release.set_value();
    }
    EXPECT_TRUE(eventually([&] { return bench.ends.back()->phoneDone(); }));
    bench.settle();
    bench.onHome([&] {
        const Controller& c = *bench.controller;
        EXPECT_TRUE(c.phones().empty());
        EXPECT_EQ(c.liveSession(), nullptr);
        ASSERT_TRUE(c.pairing());
        EXPECT_EQ(c.pairing()->stage, Pairing::Stage(Pairing::Waiting{}));
        EXPECT_NE(c.pairing()->url, firstURL);  // a new offer
        EXPECT_EQ(c.connection(), Connection::searching);
    });
}

TEST(PhoneSignerControllerPairingThreads, EndPairingDuringAnAttemptClosesItsLink) {
    PairingBench bench;
    (void)bench.showCode();
    const int changes = bench.onHome([&] {
        bench.controller->endPairing();
        return bench.changes;
    });
    EXPECT_TRUE(eventually([&] { return bench.ends.back()->phoneDone(); }));
    bench.settle();
    bench.onHome([&] {
        EXPECT_EQ(bench.controller->pairing(), std::nullopt);
        EXPECT_EQ(bench.controller->connection(), Connection::off);
        EXPECT_EQ(bench.changes, changes);  // the attempt's failure changed nothing more
    });
    EXPECT_EQ(bench.view(), std::nullopt);
    EXPECT_EQ(bench.scanner->backOffs(), BackOffs{});
}

TEST(PhoneSignerControllerPairingThreads, NoIdentityKeyFailsWithoutAURL) {
    ControllerBench bench;
    bench.store->key.reset();
    const int changes = bench.onHome([&] { return bench.changes; });
    bench.onHome([&] { bench.controller->beginPairing(); });
    bench.onHome([&] {
        EXPECT_EQ(bench.controller->pairing(), (Pairing{std::nullopt, Pairing::Failed{}}));
        EXPECT_EQ(bench.made, 0);  // no scanner for a pairing that cannot start
        EXPECT_EQ(bench.changes, changes + 1);
        EXPECT_EQ(View::of(*bench.controller), (View{View::Kind::unavailable, std::nullopt, "", "", std::nullopt}));
    });
}

TEST(PhoneSignerControllerPairingThreads, AnAttemptFailingBeforeTheCodeBacksOffThatDevice) {
    PairingBench bench;
    ScriptedPhone other = bench.phone;
    other.scannedURL.reset();  // has not scanned this offer: refuses it
    const auto before = bench.pairing();
    bench.connect(other, "dev-other");
    ASSERT_TRUE(bench.backOffs(1));
    EXPECT_EQ(bench.scanner->backOffs(), (BackOffs{{"dev-other", 3}}));
    EXPECT_EQ(bench.pairing(), before);
    // The QR code stays up for the next phone.
    const std::string code = bench.showCode();
    bench.phone.typed->push(code);
    EXPECT_TRUE(bench.stageIs(Pairing::Connected{"New Pixel"}));
}

TEST(PhoneSignerControllerPairingThreads, BeginPairingClosesALiveSession) {
    ScriptedPhone known;
    known.name = "Known";
    ControllerBench bench({known}, lifetime);
    bench.onHome([&] { bench.controller->setWanted(true); });
    const PhoneEnd& end = bench.connect(bench.phones[0], "dev-known");
    ASSERT_TRUE(bench.connected());
    bench.onHome([&] { bench.controller->beginPairing(); });
    EXPECT_TRUE(eventually([&] { return end.phoneDone(); }));
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::searching; }));
    bench.onHome([&] {
        EXPECT_EQ(bench.controller->liveSession(), nullptr);
        EXPECT_EQ(bench.controller->phones().size(), 1u);
    });
    // With the radio off, the waiting pairing shows no QR code.
    bench.scanner->radio(PhoneSignerRadio::poweredOff);
    bench.settle();
    EXPECT_EQ(bench.onHome([&] { return View::of(*bench.controller); }),
              (View{View::Kind::bluetoothOff, std::nullopt, "", "", std::nullopt}));
}

TEST(PhoneSignerControllerPairingThreads, ShowingTheCodeNeverBlocksThePairing) {
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "controller gone" : "home stopped");
        PairingBench bench;
        bench.phone.hold = std::make_shared<BlockingQueue<int>>();
        bench.connect(bench.phone, "dev-new");
        bench.settle();  // the attempt runs
        if (gone)
            bench.onHome([&] { bench.controller.reset(); });
        else
            bench.dropping = true;
        bench.phone.hold->push(1);
        // The computer sent pair: showing the code returned although nobody could show it.
        EXPECT_TRUE(eventually([&] { return *bench.phone.steps == 2; }));
    }
}

TEST(PhoneSignerPairingView, SpacedCode) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"123456", "123 456"}, {"012345", "012 345"}, {"12345", "12345"}, {"1234567", "1234567"}, {"", ""},
        {"äöü123", "äöü 123"},
    };
    for (const auto& [code, spaced] : rows) {
        const View view{View::Kind::code, std::nullopt, "", code, std::nullopt};
        EXPECT_EQ(view.spacedCode(), spaced) << code;
    }
    EXPECT_EQ(View({View::Kind::code, std::nullopt, "", "123456", std::nullopt}).spacedCode().size(), 7u);
}
