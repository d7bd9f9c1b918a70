/*
 * Manages the computer's end of the phone link: it pairs new phones, reconnects stored ones and
 * holds one session at a time. Radio callbacks and detached handshake tasks reach its state
 * through Hop, which runs their work on home and keeps the controller only weakly. A new link
 * enters at connectionStep, goes to pairing or reconnection, and on success ends in adopt. refresh
 * derives the radio's running state from the pairing, the wanted flag and the stored phones, so
 * those are changed before it is called. Round numbers let late results of an earlier pairing be
 * dropped.
 */
#include "phone/PhoneSignerComputerController.hpp"

#include "phone/PhoneSignerHandshakeFailure.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace velmora {

namespace {

using Session = PhoneSignerComputerSession;
using Controller = PhoneSignerComputerController;

std::optional<SigningService::CertificateSummary> summaryOf(const std::optional<Bytes>& certificate) {
    if (!certificate) return std::nullopt;
    return SigningService::CertificateSummary(*certificate);
}

// Runs `cleanup` unless it was disarmed: the work it came with either ran on a live controller or
// never will (dropped by a stopped executor, or the controller gone).
class CleanUp {
public:
    explicit CleanUp(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
    ~CleanUp() {
        // An exception that left the destructor would end the program, so it is swallowed here.
        if (cleanup_) try {
                cleanup_();
            } catch (...) {}
    }
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;
    void disarm() { cleanup_ = nullptr; }

private:
    std::function<void()> cleanup_;
};

// Opens once, when the work it travels with has run or has been dropped unrun.
class Gate {
public:
    void open() {
        {
            std::scoped_lock guard(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock_);
        // The predicate lets a wait that begins after open return at once, and sends spurious
        // wake-ups back to waiting.
        opened_.wait(guard, [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

struct GateOpener {
    std::shared_ptr<Gate> gate;
    ~GateOpener() { gate->open(); }
};

}  // namespace

// The way from any thread to the controller: the work runs on home when the controller still exists,
// otherwise its clean-up runs.
class PhoneSignerComputerController::Hop {
public:
    Hop(Home home, std::weak_ptr<Controller> controller) : home_(std::move(home)), controller_(std::move(controller)) {}

    void operator()(std::function<void(Controller&)> work, std::function<void()> cleanup = {}) const {
        // Shared because std::function needs copyable work; the clean-up runs when the last copy
        // goes, which also covers a home that throws or discards it.
        auto guard = std::make_shared<CleanUp>(std::move(cleanup));
        auto run = [controller = controller_, work = std::move(work), guard] {
            if (auto self = controller.lock()) {
                // Disarmed before the work starts: from here the step owns the link or session,
                // and the clean-up would close what it may have just adopted.
                guard->disarm();
                work(*self);
            }
        };
        try {
            home_(std::move(run));
        } catch (...) {}
    }

    // Like the call above, and waits until the work has run or has been dropped: the caller's thread
    // goes on only once the home context has seen the work, and never stays blocked.
    void andWait(std::function<void(Controller&)> work) const {
        auto gate = std::make_shared<Gate>();
        {
            auto opener = std::make_shared<GateOpener>(GateOpener{gate});
            (*this)([work = std::move(work), opener](Controller& controller) { work(controller); });
        }
        gate->wait();
    }

private:
    Home home_;
    std::weak_ptr<Controller> controller_;
};

std::shared_ptr<Controller> Controller::make(std::shared_ptr<PhoneSignerPeerStoring> store, MakeCentral makeCentral,
                                             std::string computerName, double pairingLifetime, Home home,
                                             std::shared_ptr<Clock> clock) {
    return std::make_shared<Controller>(Private{}, std::move(store), std::move(makeCentral), std::move(computerName),
                                        pairingLifetime, std::move(home), std::move(clock));
}

// Needs phones_ declared ahead of store_: members are initialised in declaration order, and
// phones_ reads the pointer that store_ then moves away.
Controller::PhoneSignerComputerController(Private, std::shared_ptr<PhoneSignerPeerStoring> store,
                                          MakeCentral makeCentral, std::string computerName, double pairingLifetime,
                                          Home home, std::shared_ptr<Clock> clock)
    : phones_(store->phones()),
      store_(std::move(store)),
      makeCentral_(std::move(makeCentral)),
      computerName_(std::move(computerName)),
      pairingLifetime_(pairingLifetime),
      home_(std::move(home)),
      clock_(std::move(clock)) {
    // remember puts the latest phone at the front, so its certificate stands in until a session
    // supplies one.
    if (!phones_.empty()) certificate_ = summaryOf(phones_.front().certificate);
}

// The timer's task holds the controller only weakly; its cancellation ends it at once.
Controller::~PhoneSignerComputerController() = default;

Controller::Hop Controller::hop() { return Hop(home_, weak_from_this()); }

std::optional<PhoneSignerPeer> Controller::phone() const {
    if (phones_.empty()) return std::nullopt;
    return phones_.front();
}

std::shared_ptr<Session> Controller::liveSession() const {
    return connection_ == Connection::connected ? session_ : nullptr;
}

void Controller::changed() {
    // Called through a copy, so a callback that replaces onChange_ does not destroy the function
    // it is running in.
    if (auto onChange = onChange_) onChange();
}

Controller::Connection Controller::fromRadio() const noexcept {
    switch (radio_) {
        case PhoneSignerRadio::poweredOff: return Connection::bluetoothOff;
        case PhoneSignerRadio::unauthorized: return Connection::bluetoothDenied;
        case PhoneSignerRadio::unsupported: return Connection::unsupported;
        // An unknown state counts as searching until the radio reports something definite.
        case PhoneSignerRadio::unknown:
        case PhoneSignerRadio::ready: break;
    }
    return Connection::searching;
}

void Controller::refresh() {
    // A pairing needs the radio even when no phone is stored or wanted.
    if (handshake_ || (wanted_ && !phones_.empty())) {
        if (!central_) {
            // Made on first need and then kept; when the factory yields nothing, the next refresh
            // asks again.
            central_ = makeCentral_ ? makeCentral_() : nullptr;
            if (central_) {
                // The callbacks get a Hop rather than the controller itself: a strong pointer
                // stored in the central would keep its own owner alive.
                const Hop to = hop();
                central_->onRadio = [to](PhoneSignerRadio radio) {
                    to([radio](Controller& controller) { controller.radioStep(radio); });
                };
                central_->onConnect = [to](std::shared_ptr<PhoneSignerCarrierLink> link, std::string device) {
                    // A link nobody takes is closed at once.
                    to([link, device](Controller& controller) { controller.connectionStep(link, device); },
                       [link] { link->close(); });
                };
            }
        }
        if (central_) central_->start();
        // While a session exists its connection value stands; sessionEnded sets it from the radio
        // later.
        if (!session_) connection_ = fromRadio();
    } else {
        if (central_) central_->stop();
        // Moved out before closing: if the close reports back at once, sessionEnded no longer
        // finds this session and does nothing.
        if (auto session = std::move(session_)) session->close();
        session_ = nullptr;
        stage_.reset();
        connection_ = Connection::off;
    }
    changed();
}

void Controller::setWanted(bool wanted) {
    wanted_ = wanted;
    refresh();
}

void Controller::radioStep(PhoneSignerRadio radio) {
    // Recorded even when nothing else changes, because refresh and sessionEnded later derive the
    // connection from it.
    radio_ = radio;
    if (!session_ && connection_ != Connection::off) {
        connection_ = fromRadio();
        changed();
    }
}

void Controller::connectionStep(std::shared_ptr<PhoneSignerCarrierLink> link, const std::string& device) {
    // One link at a time: a live session or a running handshake turns every further link away.
    if (session_ || connecting_) {
        link->close();
        return;
    }
    if (handshake_) {
        // Only the waiting stage takes a link. Once a code is shown, or the pairing has failed, a
        // second device cannot step in.
        if (pairing_ && std::holds_alternative<Pairing::Waiting>(pairing_->stage))
            pairingAttempt(std::move(link), device);
        else
            link->close();
        return;
    }
    std::optional<PhoneSignerIdentityKey> identity;
    // The identity is fetched only when a reconnection is wanted; without one the link is closed
    // below.
    if (wanted_) identity = store_->identity();
    if (!identity) {
        link->close();
        return;
    }
    // Stays set until reconnectionResult runs. If the controller is gone by then, the clean-up
    // closes the link and no flag is left to reset.
    connecting_ = true;
    // The task works on copies taken here, so phones may be forgotten or the name reused while the
    // blocking handshakes run.
    Task("kavro-phone-rcn", [to = hop(), phones = reconnectionOrder(device), link, identity = std::move(*identity),
                             name = computerName_, device, clock = clock_](std::stop_token) {
        std::shared_ptr<Session> session;
        std::vector<Bytes> rejectedBy;
        bool otherFailure = false;
        for (const PhoneSignerPeer& phone : phones) {
            // A phone that refused this computer has closed the link: the rest wait for the next one.
            if (!link->isOpen()) break;
            try {
                session = Session::open(link, identity, phone, name, clock);
                break;
            } catch (const PhoneSignerHandshakeFailure&) {
                // A handshake failure is counted against this phone only; the loop goes on to the
                // next while the link stays open.
                rejectedBy.push_back(phone.key);
            } catch (...) {
                // Any other error says nothing about the phone's key, so it ends the attempt
                // without marking a rejection.
                otherFailure = true;
                break;
            }
        }
        to(
            [session, link, device, rejectedBy, otherFailure](Controller& controller) {
                controller.reconnectionResult(session, link, device, rejectedBy, otherFailure);
            },
            [session, link] {
                if (session) session->close();
                link->close();
            });
    }).detach();
}

// The phone last adopted from this device first, then the stored phones that have not rejected it
// since its last success, in list order.
std::vector<PhoneSignerPeer> Controller::reconnectionOrder(const std::string& device) const {
    // With stored phones 1, 2 and 3, phone 2 last adopted from this device and phone 3 having
    // rejected it, the order is 2, 1.
    const auto rejected = rejected_.find(device);
    const auto hasRejected = [&](const Bytes& key) {
        return rejected != rejected_.end() &&
               std::find(rejected->second.begin(), rejected->second.end(), key) != rejected->second.end();
    };
    std::vector<PhoneSignerPeer> order;
    if (const auto last = lastAdopted_.find(device); last != lastAdopted_.end() && !hasRejected(last->second)) {
        // The last adopted phone may have been forgotten since; then the order is just the list.
        const auto found = std::find_if(phones_.begin(), phones_.end(),
                                        [&](const PhoneSignerPeer& phone) { return phone.key == last->second; });
        if (found != phones_.end()) order.push_back(*found);
    }
    for (const PhoneSignerPeer& phone : phones_) {
        if (hasRejected(phone.key)) continue;
        // Keeps the phone already placed first from being tried twice.
        if (!order.empty() && order.front().key == phone.key) continue;
        order.push_back(phone);
    }
    return order;
}

bool Controller::isStored(const Bytes& key) const {
    return std::any_of(phones_.begin(), phones_.end(), [&](const PhoneSignerPeer& phone) { return phone.key == key; });
}

void Controller::reconnectionResult(std::shared_ptr<Session> session, std::shared_ptr<PhoneSignerCarrierLink> link,
                                    const std::string& device, const std::vector<Bytes>& rejectedBy,
                                    bool otherFailure) {
    // Cleared before any branch, so the next link is considered whatever the outcome.
    connecting_ = false;
    if (!session) {
        link->close();
        // Rejections add up over several links: a phone that refuses may close the link, and the
        // next link then starts with those not yet tried.
        std::vector<Bytes>& rejected = rejected_[device];
        for (const Bytes& key : rejectedBy)
            if (std::find(rejected.begin(), rejected.end(), key) == rejected.end()) rejected.push_back(key);
        // Also true when no phone is left in the list.
        const bool everyPhone = std::all_of(phones_.begin(), phones_.end(), [&](const PhoneSignerPeer& phone) {
            return std::find(rejected.begin(), rejected.end(), phone.key) != rejected.end();
        });
        if (everyPhone && !otherFailure) {
            // Every stored phone has refused, so the slate is wiped: after the pause the device is
            // tried against all of them again.
            rejected_.erase(device);
            if (central_) central_->backOff(device, rejectedBackOff);
        } else {
            // The delay doubles with each miss: 1.5, 3, 6, 12 and so on up to longestBackOff.
            // adopt erases the count.
            const int n = misses_[device]++;
            if (central_) central_->backOff(device, std::min(1.5 * std::pow(2.0, n), longestBackOff));
        }
        return;
    }
    // A phone forgotten while its reconnection ran stays forgotten.
    if (wanted_ && !handshake_ && !session_ && isStored(session->phoneKey())) {
        adopt(session, device);
        changed();
    } else {
        // The situation changed while the handshake ran, so the finished session is closed instead
        // of replacing anything.
        session->close();
    }
}

// Makes the session the live one for both reconnection and pairing. It does not notify; the
// callers call changed once their own state is complete.
void Controller::adopt(std::shared_ptr<Session> session, const std::string& device) {
    misses_.erase(device);
    rejected_.erase(device);
    lastAdopted_[device] = session->phoneKey();
    // Set before observe, because both callbacks compare against session_ and one may run during
    // that call.
    session_ = session;
    connection_ = Connection::connected;
    remember(session->certificate(), *session);
    const Hop to = hop();
    // Weak, since the session holds these callbacks and a strong pointer would keep it alive
    // through itself.
    const std::weak_ptr<Session> weak = session;
    // On a closed session `ended` runs at once, and its hop ends the session here.
    session->observe(
        [to, weak](const std::optional<Bytes>& certificate) {
            to([weak, certificate](Controller& controller) {
                // Only while it is still the live session and open: a phone forgotten meanwhile
                // (which closed it) must not come back.
                const auto session = weak.lock();
                if (!session || session != controller.session_ || !session->isOpen()) return;
                controller.remember(certificate, *session);
                controller.changed();
            });
        },
        [to, weak] {
            to([weak](Controller& controller) {
                if (const auto session = weak.lock()) controller.sessionEnded(session);
            });
        });
}

void Controller::remember(const std::optional<Bytes>& certificate, const Session& session) {
    // No certificate is a valid value here: it clears both the summary and the copy stored for
    // this phone.
    certificate_ = summaryOf(certificate);
    const Bytes& key = session.phoneKey();
    const auto found =
        std::find_if(phones_.begin(), phones_.end(), [&](const PhoneSignerPeer& phone) { return phone.key == key; });
    // A known phone keeps its pairing time but takes the session's name. The entry is built before
    // the erase, which would leave found dangling.
    PhoneSignerPeer entry{key, session.phoneName(),
                          found != phones_.end() ? found->pairedAt : std::chrono::system_clock::now(), certificate};
    std::erase_if(phones_, [&](const PhoneSignerPeer& phone) { return phone.key == key; });
    // The front place marks the latest phone, which phone() returns and the next start reads.
    phones_.insert(phones_.begin(), std::move(entry));
    store_->save(phones_);
}

void Controller::sessionEnded(const std::shared_ptr<Session>& session) {
    // A late end of an earlier session must not clear the one that replaced it.
    if (session != session_) return;
    session_ = nullptr;
    stage_.reset();
    // radio_ was kept up to date during the session, so a radio switched off meanwhile shows as
    // off and not as searching.
    if (connection_ == Connection::connected) connection_ = fromRadio();
    changed();
}

void Controller::report(std::optional<PhoneSignerStage> stage) {
    // Repeated reports of one stage cause no further notification.
    if (stage == stage_) return;
    stage_ = stage;
    changed();
}

void Controller::forget(const PhoneSignerPeer& phone) {
    // Copied first: the argument may refer to an element of phones_, which the erase moves or
    // destroys.
    const Bytes key = phone.key;
    std::erase_if(phones_, [&](const PhoneSignerPeer& entry) { return entry.key == key; });
    // session_ itself stays set until its end is reported; the isOpen checks treat it as gone from
    // here on.
    if (session_ && session_->phoneKey() == key) session_->close();
    if (phones_.empty()) {
        store_->removeAll();
        certificate_.reset();
    } else {
        store_->save(phones_);
        // A session closed just above is no longer live: its certificate goes with its phone.
        if (!session_ || !session_->isOpen()) certificate_ = summaryOf(phones_.front().certificate);
    }
    // With the last phone gone this stops the radio, unless a pairing is still open.
    refresh();
}

// Pairing.

void Controller::resetPairing() {
    expiry_.cancel();
    expiry_ = Task();
    handshake_.reset();
    pairing_.reset();
    // Closing the link breaks off a handshake still running on it. connecting_ stays set until
    // that task reports, so links arriving in between are closed.
    if (auto link = std::move(pairingLink_)) link->close();
    pairingLink_ = nullptr;
}

void Controller::beginPairing() {
    resetPairing();
    // From here, results, codes and expiries that carry an older number are ignored.
    const std::uint64_t round = ++pairingRound_;
    const std::optional<PhoneSignerIdentityKey> identity = store_->identity();
    // Without an identity there is no offer to show, so the pairing goes straight to Failed and no
    // timer starts.
    if (!identity) {
        pairing_ = Pairing{std::nullopt, Pairing::Failed{}};
        refresh();
        return;
    }
    handshake_ = std::make_shared<const PhoneSignerComputerPairing>(*identity, computerName_);
    pairing_ = Pairing{handshake_->pairing().url(), Pairing::Waiting{}};
    // A pairing takes the place of the live session; until the session's end is reported,
    // connectionStep still refuses links.
    if (session_) session_->close();
    // Whole nanoseconds, truncated; kept within what a clock's time points can add without overflow.
    double nanoseconds = pairingLifetime_ * 1e9;
    // Written as a negation so that NaN becomes 0 too, like a negative lifetime; converting NaN to
    // an integer is undefined.
    if (!(nanoseconds > 0)) nanoseconds = 0;
    nanoseconds = std::min(nanoseconds, 4e18);
    // A lifetime of 2.5 gives 2,500,000,000 ns; an infinite one ends at 4e18 ns, about 126 years.
    const auto lifetime = std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    expiry_ = Task("kavro-phone-exp", [to = hop(), clock = clock_, lifetime, round](std::stop_token stop) {
        clock->sleepFor(lifetime, stop);  // CancellationError ends the task
        // A cancellation can arrive just as the sleep ends. One that comes later still is caught
        // by the round and stage checks in expiryStep.
        if (stop.stop_requested()) return;
        to([round](Controller& controller) { controller.expiryStep(round); });
    });
    refresh();
}

// The round number need not change: with pairing_ empty, late codes and results are turned away
// anyway.
void Controller::endPairing() {
    resetPairing();
    refresh();
}

void Controller::expiryStep(std::uint64_t round) {
    // Only an offer still waiting can expire; a code on display or a finished pairing is left as
    // it is.
    if (round != pairingRound_ || !pairing_ || !std::holds_alternative<Pairing::Waiting>(pairing_->stage)) return;
    handshake_.reset();
    pairing_->stage = Pairing::Expired{};
    refresh();
}

void Controller::pairingAttempt(std::shared_ptr<PhoneSignerCarrierLink> link, const std::string& device) {
    connecting_ = true;
    // Remembered so that resetPairing can close it and so interrupt the attempt.
    pairingLink_ = link;
    const std::uint64_t round = pairingRound_;
    // The task's own pointer keeps the handshake object alive when the controller drops handshake_
    // during the attempt.
    Task("kavro-phone-par", [to = hop(), link, handshake = handshake_, name = computerName_, round, device,
                             clock = clock_](std::stop_token) {
        std::shared_ptr<Session> session;
        try {
            session = Session::pair(
                link, *handshake, name,
                [&to, round](const PhoneSignerPairingPrompt& prompt) {
                    to.andWait([round, prompt](Controller& controller) { controller.showCode(round, prompt); });
                },
                clock);
        } catch (...) {
            // The reason is not passed on; pairingResult judges a failure by the stage the pairing
            // had reached.
            session = nullptr;
        }
        to([session, link, round,
            device](Controller& controller) { controller.pairingResult(session, link, round, device); },
           [session, link] {
               if (session) session->close();
               link->close();
           });
    }).detach();
}

void Controller::showCode(std::uint64_t round, const PhoneSignerPairingPrompt& prompt) {
    // handshake_ is empty after an expiry, so a late code does not replace the Expired stage.
    if (!pairing_ || !handshake_ || round != pairingRound_) return;
    pairing_->stage = Pairing::Code{prompt.phoneName, prompt.code, prompt.attemptsLeft};
    changed();
}

void Controller::pairingResult(std::shared_ptr<Session> session, std::shared_ptr<PhoneSignerCarrierLink> link,
                               std::uint64_t round, const std::string& device) {
    connecting_ = false;
    // After a reset it is already empty; the comparison leaves a different link alone.
    if (pairingLink_ == link) pairingLink_ = nullptr;
    if (session) {
        // The pairing was ended or restarted meanwhile, so this success is not adopted and its
        // phone is not stored.
        if (!pairing_ || round != pairingRound_) {
            session->close();
            return;
        }
        expiry_.cancel();
        // Cleared before adopt: an open handshake would keep later links of this phone from being
        // used for reconnection.
        handshake_.reset();
        adopt(session, device);
        pairing_->stage = Pairing::Connected{session->phoneName()};
        // Only notifies: if wanted_ is false, refresh would close the new session at once, as
        // endPairing does later.
        changed();
        return;
    }
    link->close();
    if (!pairing_ || round != pairingRound_) return;
    // No code has been shown yet, so the offer stays open for other devices and only this one has
    // to pause.
    if (std::holds_alternative<Pairing::Waiting>(pairing_->stage)) {
        if (central_) central_->backOff(device, pairingBackOff);
        return;
    }
    // Past Waiting, a failed attempt ends the round and another try needs beginPairing. refresh
    // then stops the radio unless a stored phone is wanted.
    handshake_.reset();
    pairing_->stage = Pairing::Failed{};
    refresh();
}

}  // namespace velmora
