// The phone controller against the library's own phone end (`serve`) on loopback links: the phone
// application around it is a small host here, which keeps its identity and its paired computers,
// reads the pairing URL from the QR code and types the code the controller shows.
#include "phone/PhoneSignerComputerController.hpp"
#include "phone/PhoneSignerPhoneSession.hpp"
#include "phone/PhoneSignerViews.hpp"
#include "phone/QRCode.hpp"

#include "VelmoraKit/phone/ControllerPeers.hpp"
#include "VelmoraKit/phone/QRPeers.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;
using Connection = PhoneSignerComputerController::Connection;
using Pairing = PhoneSignerComputerController::Pairing;
using Controller = PhoneSignerComputerController;
using BackOffs = std::vector<std::pair<std::string, double>>;

namespace {

// A phone application: its identity, the computers it knows, and its user's typing.
struct PhoneApp {
    std::string name;
    PhoneSignerIdentityKey identity;
    std::shared_ptr<std::vector<PhoneSignerPeer>> computers = std::make_shared<std::vector<PhoneSignerPeer>>();
    std::optional<Bytes> certificate = readFile(cms::pki("holder.der"));
    std::shared_ptr<BlockingQueue<std::string>> typed = std::make_shared<BlockingQueue<std::string>>();
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::optional<int>>> asked = std::make_shared<std::vector<std::optional<int>>>();

    explicit PhoneApp(std::string name) : name(std::move(name)) {}

    void knows(const PhoneSignerIdentityKey& computer) {
        computers->push_back({computer.publicKey(), "Laptop", std::chrono::system_clock::now(), std::nullopt});
    }
    std::vector<PhoneSignerPeer> knownComputers() const {
        std::scoped_lock guard(*lock);
        return *computers;
    }
    std::vector<std::optional<int>> codeRequests() const {
        std::scoped_lock guard(*lock);
        return *asked;
    }
    PhoneSignerPeer peer() const { return {identity.publicKey(), name, {}, certificate}; }

    PhoneSignerPhoneHost host() const {
        PhoneSignerPhoneHost host;
        host.phoneName = name;
        host.certificate = [certificate = certificate](std::stop_token) { return certificate; };
        host.sign = [](const PhoneSignerSignRequest&, const PhoneSignerPeer&, const PhoneSignerPhoneHost::Progress&,
                       std::stop_token) -> Bytes { throw PhoneSignerFailure(PhoneSignerFailureCode::declined); };
        host.pairingCode = [typed = typed, lock = lock, asked = asked](
                               const PhoneSignerPeer&, std::optional<int> attemptsLeft, std::stop_token stop) {
            {
                std::scoped_lock guard(*lock);
                asked->push_back(attemptsLeft);
            }
            return typed->next(stop);
        };
        host.paired = [computers = computers, lock = lock](const PhoneSignerPeer& computer, std::stop_token) {
            std::scoped_lock guard(*lock);
            computers->push_back(computer);
        };
        host.identityChanges = [] { return std::shared_ptr<PhoneSignerIdentityChanges>(); };
        return host;
    }
    // The phone end for one link; `scanned` when the user scanned a pairing QR code.
    PhoneEnd::Body end(std::optional<std::string> scanned = std::nullopt) const {
        return [app = *this, scanned](const std::shared_ptr<PhoneSignerRecordLink>& link, std::stop_token stop) {
            std::optional<PhoneSignerPairingOffer> pairing;
            if (scanned) pairing = PhoneSignerPairingOffer::fromURL(*scanned);
            PhoneSignerPhoneSession::serve(link, app.identity, app.knownComputers(), pairing, app.host(), stop);
        };
    }
};

bool stageIs(ControllerBench& bench, const Pairing::Stage& stage) {
    return bench.until([&](Controller& c) { return c.pairing() && c.pairing()->stage == stage; });
}

std::string shownCode(ControllerBench& bench) {
    EXPECT_TRUE(bench.until(
        [](Controller& c) { return c.pairing() && std::holds_alternative<Pairing::Code>(c.pairing()->stage); }));
    return bench.onHome([&] { return std::get<Pairing::Code>(bench.controller->pairing()->stage).code; });
}

}  // namespace

TEST(PhoneSignerControllerPhoneEndThreads, PairingEndToEndThroughTheQRCode) {
    ControllerBench bench;
    PhoneApp app("Telefonul Anei");
    bench.onHome([&] { bench.controller->beginPairing(); });
    const std::string url = bench.onHome([&] { return *bench.controller->pairing()->url; });

    // Drawn by the front end, read by both decoders; the phone application parses what it read.
    TempDir dir;
    const auto qr = QRCode::fromText(url);
    ASSERT_TRUE(qr);
    writePGM(dir / "pairing.pgm", *qr);
    const std::string scanned = zbarDecode(dir / "pairing.pgm");
    ASSERT_EQ(scanned, url);
    ASSERT_EQ(zxingDecode({dir / "pairing.pgm"}), std::vector<std::string>{hexString(bytesOf(url))});

    bench.connect(app.end(scanned), "dev-ana");
    const std::string code = shownCode(bench);
    // A wrong code first: the phone asks again with two tries left, and the computer shows it.
    app.typed->push(code == "000000" ? "000001" : "000000");
    ASSERT_TRUE(stageIs(bench, Pairing::Code{"Telefonul Anei", code, 2}));
    app.typed->push(code);
    ASSERT_TRUE(stageIs(bench, Pairing::Connected{"Telefonul Anei"}));
    EXPECT_EQ(app.codeRequests(), (std::vector<std::optional<int>>{std::nullopt, 2}));

    bench.onHome([&] {
        const Controller& c = *bench.controller;
        ASSERT_EQ(c.phones().size(), 1u);
        EXPECT_EQ(c.phones().front().key, app.identity.publicKey());
        EXPECT_EQ(c.phones().front().certificate, app.certificate);
        EXPECT_EQ(c.connection(), Connection::connected);
        EXPECT_TRUE(c.canSign());
    });
    // The phone stored this computer; it is known on the next connection.
    const auto computers = app.knownComputers();
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers.front().key, bench.store->identity()->publicKey());
    EXPECT_EQ(computers.front().name, "Laptop");

    bench.onHome([&] {
        bench.controller->endPairing();
        bench.controller->setWanted(true);
    });
    bench.ends.back()->hangUp();
    ASSERT_TRUE(bench.until([](Controller& c) { return c.connection() == Connection::searching; }));
    bench.connect(app.end(), "dev-ana");
    ASSERT_TRUE(bench.connected());
}

namespace {

// A bench whose store holds `phones`, each of which knows this computer.
void storePhones(ControllerBench& bench, std::vector<PhoneApp*> phones) {
    const PhoneSignerIdentityKey computer = *bench.store->identity();
    std::vector<PhoneSignerPeer> peers;
    for (PhoneApp* phone : phones) {
        phone->knows(computer);
        peers.push_back(phone->peer());
    }
    bench.store->preload(peers);
    bench.controller = Controller::make(
        bench.store, [&bench] { return bench.scanner; }, "Laptop", 120,
        [&bench](std::function<void()> work) { bench.home.async(std::move(work)); }, bench.clock);
    bench.onHome([&] { bench.controller->setWanted(true); });
}

}  // namespace

TEST(PhoneSignerControllerPhoneEndThreads, TheSecondStoredPhoneIsReachedOnTheNextLink) {
    ControllerBench bench;
    PhoneApp first("First"), second("Second");
    storePhones(bench, {&first, &second});
    // The phone in range is second: it refuses the first phone's offer and closes the link.
    const PhoneEnd& refused = bench.connect(second.end(), "dev-second");
    ASSERT_TRUE(bench.backOffs(1));
    EXPECT_TRUE(eventually([&] { return refused.phoneDone(); }));
    EXPECT_EQ(bench.scanner->backOffs(), (BackOffs{{"dev-second", 1.5}}));
    bench.connect(second.end(), "dev-second");
    ASSERT_TRUE(bench.connected());
    bench.onHome([&] {
        EXPECT_EQ(bench.controller->phones().front().key, second.identity.publicKey());
        EXPECT_EQ(bench.controller->phones().front().name, "Second");
    });
}

TEST(PhoneSignerControllerPhoneEndThreads, ThreeStoredPhonesThatAllRejectGiveTheLongBackOff) {
    ControllerBench bench;
    PhoneApp a("A"), b("B"), c("C");
    storePhones(bench, {&a, &b, &c});
    const PhoneApp stranger("Stranger");  // a phone that knows no computer
    for (std::size_t i = 1; i <= 3; ++i) {
        bench.connect(stranger.end(), "dev-x");
        ASSERT_TRUE(bench.backOffs(i));
    }
    EXPECT_EQ(bench.scanner->backOffs(), (BackOffs{{"dev-x", 1.5}, {"dev-x", 3}, {"dev-x", 300}}));
}
