// What the phone controller's tests put around it: a scanner that records what it is asked and
// delivers radio states and links from threads of its own, a store in memory, a serial home queue,
// and scripted phones on loopback links. A scripted phone answers as a phone end does: a reconnect
// offer from a computer it does not know, or sealed to another phone, gets the refusal 0x0F and the
// link closed; otherwise it answers hello with its identity and then serves signing requests. Each
// phone sits behind a `PhoneEnd`, so a real phone end can take its place.
#pragma once

#include "core/BlockingQueue.hpp"
#include "core/Task.hpp"
#include "core/WorkQueue.hpp"
#include "phone/PhoneSignerComputerController.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"

#include "Support/phone/LoopbackCarrier.hpp"
#include "VelmoraKit/phone/SessionPeers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velmora::test {

class FakeScanner final : public PhoneSignerScanning {
public:
    void start() override { record("start"); }
    void stop() override { record("stop"); }
    void backOff(const std::string& device, double seconds) override {
        std::scoped_lock guard(lock_);
        backOffs_.emplace_back(device, seconds);
    }

    // Delivered from a thread of its own, as a radio stack would.
    void radio(PhoneSignerRadio radio) {
        std::thread([this, radio] { onRadio(radio); }).join();
    }
    void connect(std::shared_ptr<PhoneSignerCarrierLink> link, const std::string& device) {
        std::thread([this, link, device] { onConnect(link, device); }).join();
    }

    std::vector<std::string> calls() const {
        std::scoped_lock guard(lock_);
        return calls_;
    }
    std::string lastCall() const {
        std::scoped_lock guard(lock_);
        return calls_.empty() ? "" : calls_.back();
    }
    std::vector<std::pair<std::string, double>> backOffs() const {
        std::scoped_lock guard(lock_);
        return backOffs_;
    }

private:
    void record(std::string call) {
        std::scoped_lock guard(lock_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, double>> backOffs_;
};

class MemoryStore final : public PhoneSignerPeerStoring {
public:
    std::vector<PhoneSignerPeer> phones() const override {
        std::scoped_lock guard(lock_);
        return phones_;
    }
    void save(const std::vector<PhoneSignerPeer>& phones) override {
        std::scoped_lock guard(lock_);
        phones_ = phones;
        ++saves;
    }
    std::optional<PhoneSignerIdentityKey> identity() override {
        std::scoped_lock guard(lock_);
        if (!key) return std::nullopt;
        return PhoneSignerIdentityKey::fromRawRepresentation(key->rawRepresentation());
    }
    void removeAll() override {
        std::scoped_lock guard(lock_);
        phones_.clear();
        ++removals;
    }

    std::optional<PhoneSignerIdentityKey> key = PhoneSignerIdentityKey();
    int saves = 0;
    int removals = 0;

private:
    mutable std::mutex lock_;
    std::vector<PhoneSignerPeer> phones_;

public:
    void preload(std::vector<PhoneSignerPeer> phones) { phones_ = std::move(phones); }
};

// One phone's behaviour, answered from its end of a link.
struct ScriptedPhone {
    enum class Behaviour { answer, dropLink, silent };

    std::string name = "Pixel";
    PhoneSignerIdentityKey identity;
    std::vector<Bytes> computers;  // the computers it is paired with
    std::optional<Bytes> certificate;
    Behaviour behaviour = Behaviour::answer;
    // Pairing: the URL as the phone read it from the QR code, and the codes the user types.
    std::optional<std::string> scannedURL;
    std::shared_ptr<BlockingQueue<std::string>> typed = std::make_shared<BlockingQueue<std::string>>();
    // Filled in by the script: whether the phone accepted a pairing and with which computer key.
    std::shared_ptr<std::optional<Bytes>> pairedWith = std::make_shared<std::optional<Bytes>>();
    std::shared_ptr<BlockingQueue<PhoneSignerMessage>> outgoing = std::make_shared<BlockingQueue<PhoneSignerMessage>>();
    // Before the offer is answered, the phone waits for one item here (when set).
    std::shared_ptr<BlockingQueue<int>> hold;
    // Counts the steps the script got through: offer answered, pair received (pairing), identity sent.
    std::shared_ptr<std::atomic<int>> steps = std::make_shared<std::atomic<int>>(0);

    PhoneSignerPeer peer() const { return {identity.publicKey(), name, {}, certificate}; }

    // The script on the phone's end of `link`; ends when the link closes or `stop` is requested.
    void serve(PhoneSignerLink& link, std::stop_token stop) const {
        try {
            run(link, stop);
        } catch (...) {}
        link.close();
    }

private:
    void run(PhoneSignerLink& link, std::stop_token stop) const {
        using M = PhoneSignerMessage;
        if (behaviour == Behaviour::dropLink) return;
        const Bytes offer = link.receive(stop);
        if (hold && !hold->next(stop)) return;
        if (behaviour == Behaviour::silent) {
            (void)link.receive(stop);
            return;
        }
        std::shared_ptr<PhoneSignerChannel> channel;
        if (PhoneSignerPhoneHandshake::isPairingOffer(offer)) {
            const auto scanned = scannedURL ? PhoneSignerPairingOffer::fromURL(*scannedURL) : std::nullopt;
            if (!scanned) {
                link.send(Bytes{0x0F}, stop);
                return;
            }
            auto answered = PhoneSignerPhoneHandshake::answerPairing(offer, identity, *scanned, name);
            channel = answered.channel;
            link.send(answered.answer, stop);
            ++*steps;
            if (!std::holds_alternative<M::Pair>(channel->open(link.receive(stop)).value)) return;
            ++*steps;
            for (;;) {
                const auto code = typed->next(stop);
                if (!code) return;
                link.send(channel->seal(M::pairingCode(*code)), stop);
                const M reply = channel->open(link.receive(stop));
                if (const auto* paired = std::get_if<M::Paired>(&reply.value)) {
                    if (!paired->nonce || !answered.check.accepts(*code, *paired->nonce)) return;
                    *pairedWith = scanned->computerKey;
                    link.send(channel->seal(M::paired(std::nullopt)), stop);
                    break;
                }
                if (!std::holds_alternative<M::Failure>(reply.value)) return;
                if (std::get<M::Failure>(reply.value).failure.attemptsLeft == 0) return;
            }
        } else {
            try {
                auto answered = PhoneSignerPhoneHandshake::answer(offer, identity, computers);
                channel = answered.channel;
                link.send(answered.answer, stop);
                ++*steps;
            } catch (const PhoneSignerHandshakeFailure&) {
                link.send(Bytes{0x0F}, stop);
                return;
            }
        }
        const M hello = channel->open(link.receive(stop));
        if (!std::holds_alternative<M::Hello>(hello.value)) return;
        link.send(channel->seal(M::identity(certificate, name)), stop);
        ++*steps;
        // Then sends what the test hands it, until the test finishes the queue or the link closes;
        // what the computer sends stays unread.
        while (const auto message = outgoing->next(stop)) link.send(channel->seal(*message), stop);
    }
};

// One connection: a loopback carrier with a phone on its far end, run on a thread of its own until
// its link closes or the end goes.
class PhoneEnd {
public:
    using Body = std::function<void(const std::shared_ptr<PhoneSignerRecordLink>& link, std::stop_token stop)>;

    PhoneEnd(Body body, unsigned seed) : carrier_(seed) {
        task_ = Task("test-phone", [this, body = std::move(body)](std::stop_token stop) {
            try {
                body(carrier_.phone(), stop);
            } catch (...) {}
            carrier_.phone()->close();
        });
    }
    PhoneEnd(const ScriptedPhone& phone, unsigned seed)
        : PhoneEnd([phone](const std::shared_ptr<PhoneSignerRecordLink>& link,
                           std::stop_token stop) { phone.serve(*link, stop); },
                   seed) {}
    ~PhoneEnd() {
        task_.cancel();
        task_.join();
    }
    std::shared_ptr<PhoneSignerCarrierLink> computer() const { return carrier_.computer(); }
    bool phoneDone() const { return !carrier_.phone()->isOpen(); }
    // The phone leaves: its end closes the link.
    void hangUp() const { carrier_.phone()->close(); }

private:
    LoopbackCarrier carrier_;
    Task task_;
};

class ControllerBench {
public:
    using Controller = PhoneSignerComputerController;
    using Connection = Controller::Connection;
    using Pairing = Controller::Pairing;

    explicit ControllerBench(std::vector<ScriptedPhone> stored = {}, double lifetime = 120) {
        std::vector<PhoneSignerPeer> peers;
        for (auto& phone : stored) {
            phone.computers.push_back(store->key->publicKey());
            peers.push_back(phone.peer());
        }
        store->preload(peers);
        phones = std::move(stored);
        controller = Controller::make(
            store,
            [this] {
                ++made;
                return scanner;
            },
            "Laptop", lifetime,
            [this](std::function<void()> work) {
                ++hops;
                if (dropping) return;  // a stopped executor
                home.async(std::move(work));
            },
            clock);
        home.sync([this] { controller->setOnChange([this] { ++changes; }); });
    }
    // The controller goes first; then every link closes, so running attempts end and their hops
    // clean up, before the carriers go.
    ~ControllerBench() {
        home.sync([this] { controller.reset(); });
        for (const auto& end : ends) end->computer()->close();
        EXPECT_TRUE(
            eventually([] { return threadsNamed("kavro-phone-rcn") == 0 && threadsNamed("kavro-phone-par") == 0; }));
        settle();
        EXPECT_TRUE(
            eventually([] { return threadsNamed("kavro-phone-in") == 0 && threadsNamed("kavro-phone-out") == 0; }));
        ends.clear();
    }

    // Runs on home and waits: every hop queued before it has run by then.
    template <class F>
    auto onHome(F&& fn) {
        return home.sync(std::forward<F>(fn));
    }
    void settle() {
        home.sync([] {});
    }
    // A link from `phone` on device `device`, delivered by the scanner.
    PhoneEnd& connect(const ScriptedPhone& phone, const std::string& device) {
        return connect(PhoneEnd::Body([phone](const std::shared_ptr<PhoneSignerRecordLink>& link,
                                              std::stop_token stop) { phone.serve(*link, stop); }),
                       device);
    }
    PhoneEnd& connect(PhoneEnd::Body phone, const std::string& device) {
        ends.push_back(std::make_unique<PhoneEnd>(std::move(phone), static_cast<unsigned>(ends.size() + 1)));
        scanner->connect(ends.back()->computer(), device);
        return *ends.back();
    }
    // Waits until the controller has handled the link's outcome (the home queue sees it settle).
    bool until(const std::function<bool(Controller&)>& done) {
        return eventually([&] { return onHome([&] { return done(*controller); }); });
    }
    bool connected() {
        return until([](Controller& c) { return c.connection() == Connection::connected; });
    }
    std::size_t backOffCount() { return scanner->backOffs().size(); }
    bool backOffs(std::size_t count) {
        return eventually([&] { return scanner->backOffs().size() >= count; });
    }

    NoDetachedThreadsLeft threads;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<FakeScanner> scanner = std::make_shared<FakeScanner>();
    std::vector<ScriptedPhone> phones;
    std::deque<std::unique_ptr<PhoneEnd>> ends;
    std::atomic<int> hops{0};  // work handed to home
    std::atomic<bool> dropping{false};
    int made = 0;     // scanners made (read on home)
    int changes = 0;  // onChange calls (read on home)
    SerialQueue home{"test-home"};
    std::shared_ptr<Controller> controller;
};

}  // namespace velmora::test
