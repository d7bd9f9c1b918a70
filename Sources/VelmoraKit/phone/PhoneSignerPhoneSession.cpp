/*
 * Runs one connection on the phone from the first record until the link is closed. The calling
 * thread does the handshake, confirms a pairing if there is one, and then handles messages in a
 * loop; signing and identity notices run on detached threads that share the outbox with it. Active
 * admits one sign request at a time and carries cancellation to its thread. A hello must be
 * accepted before a sign request is, and once the session exists its ways out pass through
 * endSession, which stops the threads, informs the host and closes the link.
 */
#include "phone/PhoneSignerPhoneSession.hpp"

#include "core/Cancellation.hpp"
#include "core/OneShot.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"
#include "phone/PhoneSignerLinkWatchdog.hpp"
#include "phone/PhoneSignerMessage.hpp"
#include "phone/PhoneSignerOutbox.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"
#include "signing/PhoneSignerDigestPolicy.hpp"

#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora::PhoneSignerPhoneSession {

namespace {

using Host = std::shared_ptr<const PhoneSignerPhoneHost>;

// The one request the phone works on. The task handle is the stop source of a detached thread: the
// task releases itself when it is done, which a joinable handle could not survive.
class Active {
public:
    // Test and set happen under one lock. A second claim fails even with the same id until release
    // is called.
    bool claim(const std::string& id) {
        std::scoped_lock guard(lock_);
        if (id_) return false;
        id_ = id;
        return true;
    }
    void attach(const std::string& id, std::stop_source task) {
        std::scoped_lock guard(lock_);
        // The task may have finished and released itself before this runs; the id then no longer
        // matches and the stop source is dropped instead of being kept for a request that is over.
        if (id_ == id) task_ = std::move(task);
    }
    void release(const std::string& id) {
        std::scoped_lock guard(lock_);
        // Comparing the id keeps a release from freeing a claim that belongs to another request.
        if (id_ != id) return;
        id_.reset();
        task_.reset();
    }
    void cancel(const std::string& id) {
        std::optional<std::stop_source> task;
        {
            std::scoped_lock guard(lock_);
            // Copied under the lock and used outside it: request_stop runs stop callbacks on this
            // thread, and one that reached release would otherwise wait for a lock this thread
            // holds. An id that is not active cancels nothing.
            if (id_ == id) task = task_;
        }
        if (task) task->request_stop();
    }
    void cancelAll() {
        std::optional<std::stop_source> task;
        {
            std::scoped_lock guard(lock_);
            task = task_;
        }
        if (task) task->request_stop();
    }

private:
    std::mutex lock_;  // guards id_ and task_; never held while cancelling or calling out
    std::optional<std::string> id_;
    std::optional<std::stop_source> task_;  // present only while id_ is
};

struct Session {
    // Shared pointers, because detached threads copy them and may still be running after serve has
    // returned. The channel is null until the handshake has succeeded, and the outbox until the
    // answer is sent.
    std::shared_ptr<PhoneSignerLink> link;
    std::shared_ptr<PhoneSignerChannel> channel;
    std::shared_ptr<PhoneSignerOutbox> outbox;
    std::shared_ptr<Active> active = std::make_shared<Active>();
    Host host;
    std::shared_ptr<Clock> clock;
    PhoneSignerPeer peer;
    // Set after the first accepted hello; sign requests and the final notice to the host depend on
    // it.
    bool greeted = false;
    // Present once the identity thread has been started, so a repeated hello does not start
    // another.
    std::optional<std::stop_source> forwarder;
};

// Work the session starts and does not wait for: a named thread that holds what it uses.
void detached(const char* name, std::stop_source source, std::function<void(std::stop_token)> body) {
    // The body gets the token of source, not the task's own. Copies of a stop source share one
    // state, so whoever keeps a copy can still stop the thread after the handle is detached.
    Task task(name, [source, body = std::move(body)](std::stop_token) { body(source.get_token()); });
    task.detach();
}

std::optional<Bytes> certificateOf(const PhoneSignerPhoneHost& host, std::stop_token stop) {
    // A host without this callback is treated as a phone without a card.
    if (!host.certificate) return std::nullopt;
    return host.certificate(std::move(stop));
}

PhoneSignerMessage receiveMessage(Session& session, std::stop_token stop) {
    const Bytes record = session.link->receive(std::move(stop));
    return session.channel->open(record);
}

// A watchdog that is cancelled when it goes out of scope, whatever way that is.
class Watchdog {
public:
    Watchdog(const Session& session) : dog_(PhoneSigner::handshakeTimeout, session.link, session.clock) {}
    // Runs after an explicit cancel too, so cancelling twice has to be harmless. On an exception
    // this is the only cancel.
    ~Watchdog() { dog_.cancel(); }
    void cancel() noexcept { dog_.cancel(); }

private:
    PhoneSignerLinkWatchdog dog_;
};

// --- Sign requests -------------------------------------------------------------------------------

void signRequest(const std::shared_ptr<Active>& active, const PhoneSignerSignRequest& request, const Host& host,
                 const std::shared_ptr<PhoneSignerOutbox>& outbox, const PhoneSignerPeer& peer, std::stop_token stop) {
    // Filled on both paths below, with the signature or with a failure, so the request gets one
    // final answer.
    std::optional<PhoneSignerMessage> answer;
    try {
        const std::optional<Bytes> certificate = certificateOf(*host, stop);
        if (!certificate) throw PhoneSignerFailure(PhoneSignerFailureCode::noCard);
        // The request names the certificate it was made for by its hash. A card swapped since then
        // is noticed here, before the user is asked for approval.
        if (lowerHexString(sha256(*certificate)) != request.certificateSHA256)
            throw PhoneSignerFailure(PhoneSignerFailureCode::cardChanged);
        outbox->queue(PhoneSignerMessage::progress(request.id, PhoneSignerStage::waitingForApproval));
        // Captures its own copies, so it does not depend on this function's variables if the host
        // keeps it longer than the call.
        const PhoneSignerPhoneHost::Progress relay = [outbox, id = request.id](PhoneSignerStage stage) {
            outbox->queue(PhoneSignerMessage::progress(id, stage));
        };
        if (!host->sign) throw PhoneSignerFailure(PhoneSignerFailureCode::noCard);
        Bytes signature = host->sign(request, peer, relay, stop);
        // Nothing leaves the phone that the computer's certificate would not verify.
        if (!PhoneSignerDigestPolicy::verify(signature, request.digestInfo, *certificate))
            throw PhoneSignerFailure(PhoneSignerFailureCode::cardError);
        answer = PhoneSignerMessage::signature(request.id, std::move(signature), *certificate);
    } catch (...) {
        // Cancellation arrives here as an exception as well, so a cancelled request is still
        // answered.
        answer = PhoneSignerMessage::failure(request.id, PhoneSignerFailure::fromCardError(std::current_exception()));
    }
    // Free before the answer leaves, so the computer's next request, sent once it has the answer,
    // never finds the phone still busy.
    active->release(request.id);
    outbox->queue(std::move(*answer));
}

void intake(Session& session, const PhoneSignerSignRequest& request) {
    // Tested before the claim, so a malformed request never occupies the phone.
    if (!request.isWellFormed()) {
        session.outbox->queue(
            PhoneSignerMessage::failure(request.id, PhoneSignerFailure(PhoneSignerFailureCode::invalidRequest)));
        return;
    }
    // A request that comes while another is running is refused at once, not queued.
    if (!session.active->claim(request.id)) {
        session.outbox->queue(
            PhoneSignerMessage::failure(request.id, PhoneSignerFailure(PhoneSignerFailureCode::busy)));
        return;
    }
    std::stop_source task;
    // The thread starts before its stop source is attached and may even finish first, which attach
    // allows for. A cancel message cannot slip in between, because this same thread reads the
    // messages. The peer is copied, as a later hello may change the session's name for it.
    detached("kavro-phone-sign", task,
             [active = session.active, request, host = session.host, outbox = session.outbox,
              peer = session.peer](std::stop_token stop) { signRequest(active, request, host, outbox, peer, stop); });
    session.active->attach(request.id, std::move(task));
}

// --- Identity changes ----------------------------------------------------------------------------

void startForwarder(Session& session) {
    std::stop_source source;
    detached("kavro-phone-idc", source, [host = session.host, outbox = session.outbox](std::stop_token stop) {
        if (!host->identityChanges) return;
        // The host is asked on the new thread, so a slow answer does not hold up the message loop.
        const std::shared_ptr<PhoneSignerIdentityChanges> changes = host->identityChanges();
        if (!changes) return;
        while (changes->next(stop)) {
            // A notice carries no data, so the certificate is fetched anew for each one.
            std::optional<Bytes> certificate = certificateOf(*host, stop);
            outbox->queue(PhoneSignerMessage::identity(std::move(certificate), host->phoneName));
        }
    });
    session.forwarder = std::move(source);
}

// --- Pairing-code entry --------------------------------------------------------------------------

struct CodeEntry {
    bool linkEnded = false;
    std::optional<std::string> typed;  // the host's answer; none when the user gave up
};

// The user types while the link is watched: whichever ends first decides, and both are over when
// this returns.
CodeEntry askForCode(Session& session, std::optional<int> attemptsLeft, std::stop_token stop) {
    // Shared by both children, and the first result decides. The loser's result is not used.
    auto first = std::make_shared<OneShot<CodeEntry>>();
    Task codeChild("kavro-phone-code",
                   [first, host = session.host, peer = session.peer, attemptsLeft](std::stop_token childStop) {
                       try {
                           std::optional<std::string> code;
                           // Without a callback the code stays empty, which confirmPairing handles
                           // as the user giving up.
                           if (host->pairingCode) code = host->pairingCode(peer, attemptsLeft, childStop);
                           first->resolve(CodeEntry{false, std::move(code)});
                       } catch (...) {
                           first->fail(std::current_exception());
                       }
                   });
    Task linkChild("kavro-phone-lnk", [first, link = session.link](std::stop_token childStop) {
        // Nothing is expected from the computer while the user types, so a record that arrives
        // counts as the end of the link just as an error does. Cancellation does not: it means
        // that the code came first or that the session is being stopped.
        try {
            (void)link->receive(childStop);
            first->resolve(CodeEntry{true, std::nullopt});
        } catch (const CancellationError&) {
            first->resolve(CodeEntry{false, std::nullopt});
        } catch (...) {
            first->resolve(CodeEntry{true, std::nullopt});
        }
    });
    std::optional<CodeEntry> entry;
    std::exception_ptr failure;
    {
        // take has no stop token, so a stop reaches it through the children: cancelled, they
        // settle the result and the wait ends. Declared after both tasks, the callback is gone
        // before they are destroyed.
        std::stop_callback cancelChildren(stop, [&] {
            codeChild.cancel();
            linkChild.cancel();
        });
        try {
            entry = first->take();
        } catch (...) {
            failure = std::current_exception();
        }
        codeChild.cancel();
        linkChild.cancel();
        // Both must be over before returning. A link child still reading would take the verdict
        // that confirmPairing receives next.
        codeChild.join();
        linkChild.join();
    }
    // Tested before the entry is used, because a child ended by a stop leaves an empty entry that
    // would look like the user giving up.
    if (stop.stop_requested()) throw CancellationError();
    if (failure) std::rethrow_exception(failure);
    return *entry;
}

// True when the pairing is confirmed and acknowledged, false when it was abandoned.
bool confirmPairing(Session& session, const PhoneSignerPairingCheck& check, std::stop_token stop) {
    {
        // The time limit covers only the wait for this message and ends with the block, so the
        // user's typing is not timed.
        Watchdog dog(session);
        const PhoneSignerMessage first = receiveMessage(session, stop);
        const auto* pair = std::get_if<PhoneSignerMessage::Pair>(&first.value);
        if (!pair) throw PhoneSignerHandshakeFailure::malformed();
        dog.cancel();
        // Replaces the name taken from the QR code with the one sent over the channel.
        session.peer.name = pair->name;
    }
    // Empty for the first prompt; later prompts show the count the computer sent.
    std::optional<int> attemptsLeft;
    for (;;) {
        const CodeEntry entry = askForCode(session, attemptsLeft, stop);
        if (entry.linkEnded) {
            session.link->close();
            // serve recognises this kind of failure and returns normally instead of passing it on.
            throw PhoneSignerLinkFailure::closed();
        }
        if (!entry.typed) {
            session.outbox->queue(
                PhoneSignerMessage::failure("pair", PhoneSignerFailure(PhoneSignerFailureCode::cancelled)));
            session.outbox->finish();
            // Waits for the queued failure to go out, since the caller closes the link as soon as
            // this returns.
            session.outbox->wait(stop);
            return false;
        }
        // Kept beyond sending, because the check below needs the same code.
        const std::string code = *entry.typed;
        session.outbox->queue(PhoneSignerMessage::pairingCode(code));
        std::optional<PhoneSignerMessage> verdict;
        {
            Watchdog dog(session);
            verdict = receiveMessage(session, stop);
            dog.cancel();
        }
        if (const auto* paired = std::get_if<PhoneSignerMessage::Paired>(&verdict->value)) {
            if (!paired->nonce) throw PhoneSignerHandshakeFailure::malformed();
            // The computer's word is not enough: the revealed nonce and the typed code must
            // satisfy the commitment from its offer. Only then does the host store the computer,
            // and only after that is the acknowledgement queued, so a host that throws while
            // storing leaves the pairing unacknowledged.
            if (!check.accepts(code, *paired->nonce)) throw PhoneSignerHandshakeFailure::authenticationFailed();
            if (session.host->paired) session.host->paired(session.peer, stop);
            session.outbox->queue(PhoneSignerMessage::paired(std::nullopt));
            return true;
        }
        const auto* failure = std::get_if<PhoneSignerMessage::Failure>(&verdict->value);
        // Only a wrong code leads to another try; a different failure or message ends the pairing
        // with an exception.
        if (!failure || failure->failure.code != PhoneSignerFailureCode::wrongCode)
            throw PhoneSignerHandshakeFailure::malformed();
        const std::optional<int> left = failure->failure.attemptsLeft;
        // With 2 left the loop prompts again and shows 2. With 0, or with no count at all, the
        // pairing is over.
        if (!left || *left <= 0) {
            // The computer allows no further attempt: the last prompt tells the user so.
            if (session.host->pairingCode) (void)session.host->pairingCode(session.peer, 0, stop);
            return false;
        }
        attemptsLeft = left;
    }
}

// --- The session ---------------------------------------------------------------------------------

void endSession(Session& session) noexcept {
    // Threads are asked to stop but not waited for; they hold their own references. The link is
    // closed last, after the host has been told.
    session.active->cancelAll();
    if (session.forwarder) session.forwarder->request_stop();
    if (session.greeted && session.host->connected) {
        try {
            session.host->connected(std::nullopt);
        } catch (...) {
            // The link is closed below whatever the application does with the notice.
        }
    }
    session.link->close();
}

void greet(Session& session, const PhoneSignerMessage::Hello& hello, std::stop_token stop) {
    session.peer.name = hello.name;
    // Called for each accepted hello, so a repeated one reports again. If this throws, greeted
    // stays false on a first hello and no end is reported.
    if (session.host->connected) session.host->connected(session.peer);
    // Told of the connection, so it is told of the end, whatever happens next.
    session.greeted = true;
    std::optional<Bytes> certificate = certificateOf(*session.host, stop);
    // Queued before the forwarder starts, so the first announcement precedes those made for later
    // changes.
    session.outbox->queue(PhoneSignerMessage::identity(std::move(certificate), session.host->phoneName));
    if (!session.forwarder) startForwarder(session);
}

// Until the link ends (false) or the computer speaks another protocol version (true, its failure sent).
bool messageLoop(Session& session, std::stop_token stop) {
    for (;;) {
        // No time limit applies here: an idle connection may stay open. A closed link leaves the
        // loop as an exception from this call, and the version mismatch below is the only return.
        const PhoneSignerMessage message = receiveMessage(session, stop);
        if (const auto* hello = std::get_if<PhoneSignerMessage::Hello>(&message.value)) {
            if (hello->version != PhoneSigner::protocolVersion) {
                session.outbox->queue(
                    PhoneSignerMessage::failure("hello", PhoneSignerFailure(PhoneSignerFailureCode::unsupported)));
                session.outbox->finish();
                // The caller closes the link next, so the failure has to be out before this
                // returns.
                session.outbox->wait(stop);
                return true;
            }
            greet(session, *hello, stop);
        } else if (const auto* sign = std::get_if<PhoneSignerMessage::Sign>(&message.value)) {
            // Before a hello the protocol version is unchecked and the host knows of no
            // connection, so a sign request ends the session.
            if (!session.greeted) throw PhoneSignerHandshakeFailure::malformed();
            intake(session, sign->request);
        } else if (const auto* cancel = std::get_if<PhoneSignerMessage::Cancel>(&message.value)) {
            session.active->cancel(cancel->id);
        }
        // Everything else the computer has no business sending here is ignored.
    }
}

bool isLinkClosed(const std::exception_ptr& error) {
    // An exception_ptr shows its type only by being thrown again. Errors other than a closed link,
    // cancellation included, give false and so reach the caller.
    try {
        std::rethrow_exception(error);
    } catch (const PhoneSignerLinkFailure& failure) {
        return failure.kind() == PhoneSignerLinkFailure::Kind::closed;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Blocks until the session is over and closes the link on its way out. A closed link after the
// handshake is a normal end; handshake failures and other errors are thrown.
void serve(const std::shared_ptr<PhoneSignerLink>& link, const PhoneSignerIdentityKey& identity,
           const std::vector<PhoneSignerPeer>& computers, const std::optional<PhoneSignerPairingOffer>& pairing,
           const PhoneSignerPhoneHost& host, std::stop_token stop, std::shared_ptr<Clock> clock) {
    // The values go by position and must follow the order of the fields. The host is copied, so
    // detached threads do not depend on the caller's object, and a null clock selects the system
    // one.
    Session session{link,
                    nullptr,
                    nullptr,
                    std::make_shared<Active>(),
                    std::make_shared<const PhoneSignerPhoneHost>(host),
                    clock ? std::move(clock) : Clock::system(),
                    PhoneSignerPeer{},
                    false,
                    std::nullopt};
    // Set only for a pairing offer; further down it decides whether a code must be confirmed
    // first.
    std::optional<PhoneSignerPairingCheck> check;

    // The handshake: refused offers get the one byte 0x0F, and the host hears nothing of them.
    try {
        // One time limit covers everything from waiting for the offer to sending the answer.
        Watchdog dog(session);
        const Bytes offer = link->receive(stop);
        Bytes answer;
        if (PhoneSignerPhoneHandshake::isPairingOffer(offer)) {
            // A pairing offer is refused when the caller passed none, just like one from an
            // unknown computer.
            if (!pairing) throw PhoneSignerHandshakeFailure::unknownPeer();
            PhoneSignerPhoneHandshake::PairingAnswer made =
                PhoneSignerPhoneHandshake::answerPairing(offer, identity, *pairing, host.phoneName);
            answer = std::move(made.answer);
            session.channel = std::move(made.channel);
            check = std::move(made.check);
            // The key comes from the scanned offer, since the received record is not where this
            // side learns it.
            session.peer = PhoneSignerPeer{pairing->computerKey, pairing->computerName,
                                           std::chrono::system_clock::now(), std::nullopt};
        } else {
            std::vector<Bytes> keys;
            keys.reserve(computers.size());
            for (const PhoneSignerPeer& computer : computers) keys.push_back(computer.key);
            PhoneSignerPhoneHandshake::Answer made = PhoneSignerPhoneHandshake::answer(offer, identity, keys);
            answer = std::move(made.answer);
            session.channel = std::move(made.channel);
            // A provisional record: the loop below replaces it with the stored one, which exists
            // because the matched key was taken from the same list.
            session.peer = PhoneSignerPeer{made.computer, "-", std::chrono::system_clock::now(), std::nullopt};
            for (const PhoneSignerPeer& computer : computers) {
                if (computer.key == made.computer) {
                    session.peer = computer;
                    break;
                }
            }
        }
        link->send(answer, stop);
        dog.cancel();
    } catch (const PhoneSignerHandshakeFailure& failure) {
        try {
            // The same byte goes out whatever went wrong; the kind of failure is told only to the
            // caller.
            const Bytes refusal{0x0F};
            link->send(refusal, stop);
        } catch (...) {
            // The refusal is a courtesy; the failure is what the caller learns.
        }
        link->close();
        throw PhoneSignerHandshakeFailure(failure.kind());
    } catch (...) {
        link->close();
        throw;
    }

    // Created only after the answer has been sent directly, so no channel message can go out ahead
    // of it.
    session.outbox = std::make_shared<PhoneSignerOutbox>(link, session.channel);
    try {
        // An abandoned pairing ends the session without an error, while a confirmed one goes on to
        // the message loop on the same channel.
        if (check && !confirmPairing(session, *check, stop)) {
            endSession(session);
            return;
        }
        messageLoop(session, stop);
    } catch (...) {
        // Held before the clean-up, so the original error is still there to be classified and
        // thrown again afterwards.
        const std::exception_ptr error = std::current_exception();
        endSession(session);
        if (isLinkClosed(error)) return;
        std::rethrow_exception(error);
    }
    endSession(session);
}

}  // namespace velmora::PhoneSignerPhoneSession
