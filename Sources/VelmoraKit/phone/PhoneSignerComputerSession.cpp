#include "phone/PhoneSignerComputerSession.hpp"

#include "core/Cancellation.hpp"
#include "core/Task.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerComputerHandshake.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerLinkWatchdog.hpp"
#include "signing/PhoneSignerDigestPolicy.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

namespace velmora {

namespace {

using Code = PhoneSignerFailureCode;

// Before the session exists, messages go straight over the channel and the link.
void sendDirect(PhoneSignerLink& link, PhoneSignerChannel& channel, const PhoneSignerMessage& message,
                std::stop_token stop) {
    link.send(channel.seal(message), std::move(stop));
}

PhoneSignerMessage receiveDirect(PhoneSignerLink& link, PhoneSignerChannel& channel, std::stop_token stop) {
    return channel.open(link.receive(std::move(stop)));
}

std::exception_ptr failure(Code code, std::optional<int> attemptsLeft = std::nullopt) {
    return std::make_exception_ptr(PhoneSignerFailure(code, attemptsLeft));
}

}  // namespace

PhoneSignerComputerSession::PhoneSignerComputerSession(Private, std::shared_ptr<PhoneSignerLink> link,
                                                       std::shared_ptr<PhoneSignerChannel> channel, Bytes phoneKey,
                                                       Introduced introduced, std::shared_ptr<Clock> clock)
    : phoneKey_(std::move(phoneKey)),
      link_(std::move(link)),
      channel_(std::move(channel)),
      clock_(std::move(clock)),
      outbox_(link_, channel_),
      name_(std::move(introduced.name)),
      announced_(std::move(introduced.certificate)) {}

// Releasing a session does not close its link; the outbox finishes its stream on the way out.
PhoneSignerComputerSession::~PhoneSignerComputerSession() = default;

std::shared_ptr<PhoneSignerComputerSession> PhoneSignerComputerSession::open(
    std::shared_ptr<PhoneSignerLink> link, const PhoneSignerIdentityKey& identity, const PhoneSignerPeer& phone,
    std::string_view computerName, std::shared_ptr<Clock> clock, std::stop_token stop) {
    // Every way out of here cancels the watchdog first.
    PhoneSignerLinkWatchdog watchdog(PhoneSigner::handshakeTimeout, link, clock);
    const PhoneSignerComputerHandshake handshake(identity, phone.key);
    link->send(handshake.offer(), stop);
    const Bytes answer = link->receive(stop);
    std::shared_ptr<PhoneSignerChannel> channel = handshake.finish(answer);
    Introduced introduced = helloExchange(*link, *channel, computerName, stop);
    auto session = create(link, std::move(channel), phone.key, std::move(introduced), std::move(clock));
    watchdog.cancel();
    return session;
}

std::shared_ptr<PhoneSignerComputerSession> PhoneSignerComputerSession::pair(
    std::shared_ptr<PhoneSignerLink> link, const PhoneSignerComputerPairing& pairing, std::string_view computerName,
    const ShowCode& showCode, std::shared_ptr<Clock> clock, std::stop_token stop) {
    PhoneSignerComputerPairing::Answer answer;
    {
        PhoneSignerLinkWatchdog watchdog(PhoneSigner::handshakeTimeout, link, clock);
        link->send(pairing.offer(), stop);
        const Bytes record = link->receive(stop);
        answer = pairing.finish(record);
    }
    PhoneSignerChannel& channel = *answer.channel;
    const auto show = [&](std::optional<int> attemptsLeft) {
        if (showCode) showCode(PhoneSignerPairingPrompt{answer.phoneName, answer.code, attemptsLeft});
    };
    show(std::nullopt);
    sendDirect(*link, channel, PhoneSignerMessage::pair(std::string(computerName)), stop);

    // Each try has its own time limit; the time spent showing the code again does not count.
    for (int attempts = PhoneSigner::pairingCodeAttempts;;) {
        const PhoneSignerMessage message = [&] {
            PhoneSignerLinkWatchdog watchdog(PhoneSigner::pairingConfirmationTimeout, link, clock);
            return receiveDirect(*link, channel, stop);
        }();
        if (const auto* typed = std::get_if<PhoneSignerMessage::PairingCode>(&message.value)) {
            if (typed->code == answer.code) break;
            sendDirect(*link, channel,
                       PhoneSignerMessage::failure("pair", PhoneSignerFailure(Code::wrongCode, attempts - 1)), stop);
            if (attempts < 2) {
                link->close();
                throw PhoneSignerFailure(Code::wrongCode, 0);
            }
            show(attempts - 1);
            --attempts;
            continue;
        }
        if (const auto* refused = std::get_if<PhoneSignerMessage::Failure>(&message.value)) throw refused->failure;
        throw PhoneSignerHandshakeFailure::malformed();
    }

    PhoneSignerLinkWatchdog watchdog(PhoneSigner::handshakeTimeout, link, clock);
    sendDirect(*link, channel, PhoneSignerMessage::paired(answer.nonce), stop);
    const PhoneSignerMessage acknowledged = receiveDirect(*link, channel, stop);
    const auto* paired = std::get_if<PhoneSignerMessage::Paired>(&acknowledged.value);
    if (!paired || paired->nonce) throw PhoneSignerHandshakeFailure::malformed();
    Introduced introduced = helloExchange(*link, channel, computerName, stop);
    auto session = create(link, answer.channel, answer.phoneKey, std::move(introduced), std::move(clock));
    watchdog.cancel();
    return session;
}

PhoneSignerComputerSession::Introduced PhoneSignerComputerSession::helloExchange(PhoneSignerLink& link,
                                                                                 PhoneSignerChannel& channel,
                                                                                 std::string_view computerName,
                                                                                 std::stop_token stop) {
    sendDirect(link, channel, PhoneSignerMessage::hello(std::string(computerName), PhoneSigner::protocolVersion), stop);
    PhoneSignerMessage answer = receiveDirect(link, channel, stop);
    if (auto* identity = std::get_if<PhoneSignerMessage::Identity>(&answer.value))
        return {std::move(identity->name), std::move(identity->certificate)};
    // A phone that does not speak this version answers unsupported; the id is not looked at.
    if (const auto* refused = std::get_if<PhoneSignerMessage::Failure>(&answer.value)) throw refused->failure;
    throw PhoneSignerHandshakeFailure::malformed();
}

std::shared_ptr<PhoneSignerComputerSession> PhoneSignerComputerSession::create(
    std::shared_ptr<PhoneSignerLink> link, std::shared_ptr<PhoneSignerChannel> channel, Bytes phoneKey,
    Introduced introduced, std::shared_ptr<Clock> clock) {
    auto session = std::make_shared<PhoneSignerComputerSession>(
        Private{}, std::move(link), std::move(channel), std::move(phoneKey), std::move(introduced), std::move(clock));
    // The loop holds the session for as long as the link works, so nobody else has to; it may hold
    // the last reference, so it is never waited for.
    Task loop("kavro-phone-in", [session](std::stop_token) { session->receiveLoop(); });
    loop.detach();
    return session;
}

void PhoneSignerComputerSession::receiveLoop() {
    loopThread_.store(std::this_thread::get_id());
    for (;;) {
        std::optional<PhoneSignerMessage> message;
        try {
            message = channel_->open(link_->receive());
        } catch (...) {
            // The link failed, or a record did not open or decode: radio bytes are outside input, and
            // nothing of a broken record reaches anyone.
            close();
            return;
        }
        {
            // A closed link still hands out what it had queued; none of it is acted on.
            std::scoped_lock guard(lock_);
            if (closed_) return;
        }
        dispatch(std::move(*message));
    }
}

void PhoneSignerComputerSession::dispatch(PhoneSignerMessage message) {
    using M = PhoneSignerMessage;
    if (auto* identity = std::get_if<M::Identity>(&message.value)) {
        IdentityChanged changed;
        {
            std::scoped_lock guard(lock_);
            name_ = identity->name;
            announced_ = identity->certificate;
            changed = identityChanged_;
        }
        if (changed) changed(identity->certificate);
    } else if (const auto* progress = std::get_if<M::Progress>(&message.value)) {
        Progress report;
        {
            std::scoped_lock guard(lock_);
            if (pending_ && pending_->id == progress->id) report = pending_->progress;
        }
        if (report) report(progress->stage);
    } else if (auto* signature = std::get_if<M::Signature>(&message.value)) {
        if (auto taken = takePending(signature->id))
            taken->continuation->resolve({std::move(signature->signature), std::move(signature->certificate)});
    } else if (const auto* failed = std::get_if<M::Failure>(&message.value)) {
        if (auto taken = takePending(failed->id)) taken->continuation->fail(failed->failure.cardError());
    }
    // hello, pair, pairCode, paired, sign and cancel have no business here.
}

void PhoneSignerComputerSession::close() noexcept {
    std::optional<Pending> taken;
    Ended ended;
    {
        std::scoped_lock guard(lock_);
        if (!closed_) {
            closed_ = true;
            taken = std::move(pending_);
            pending_.reset();
            ended = ended_;
        }
    }
    link_->close();
    outbox_.finish();
    if (taken) taken->continuation->fail(failure(Code::connectionLost));
    if (ended) {
        try {
            ended();
        } catch (...) {}
    }
}

void PhoneSignerComputerSession::observe(IdentityChanged identityChanged, Ended ended) {
    bool closed = false;
    {
        std::scoped_lock guard(lock_);
        identityChanged_ = std::move(identityChanged);
        ended_ = ended;
        closed = closed_;
    }
    if (closed && ended) ended();
}

std::string PhoneSignerComputerSession::phoneName() const {
    std::scoped_lock guard(lock_);
    return name_;
}

std::optional<Bytes> PhoneSignerComputerSession::certificate() const {
    std::scoped_lock guard(lock_);
    return announced_;
}

bool PhoneSignerComputerSession::isOpen() const {
    std::scoped_lock guard(lock_);
    return !closed_;
}

std::optional<PhoneSignerComputerSession::Pending> PhoneSignerComputerSession::takePending(const std::string& id) {
    std::scoped_lock guard(lock_);
    if (!pending_ || pending_->id != id) return std::nullopt;
    std::optional<Pending> taken = std::move(pending_);
    pending_.reset();
    return taken;
}

void PhoneSignerComputerSession::failPending(const std::string& id, std::exception_ptr error, bool rememberWithdrawn) {
    auto taken = takePending(id);
    if (!taken) {
        if (rememberWithdrawn) {
            std::scoped_lock guard(lock_);
            withdrawn_.insert(id);
        }
        return;
    }
    outbox_.queue(PhoneSignerMessage::cancel(id));
    taken->continuation->fail(std::move(error));
}

void PhoneSignerComputerSession::cancelPending() {
    std::optional<std::string> id;
    {
        std::scoped_lock guard(lock_);
        if (pending_) id = pending_->id;
    }
    if (id) failPending(*id, std::make_exception_ptr(CancellationError()), false);
}

Bytes PhoneSignerComputerSession::sign(const PhoneSignerSignRequest& request, ByteView certificateDER,
                                       Progress progress, std::stop_token stop) {
    if (!request.isWellFormed()) throw PhoneSignerFailure(Code::invalidRequest);
    if (lowerHexString(sha256(certificateDER)) != request.certificateSHA256)
        throw PhoneSignerFailure(Code::invalidRequest);
    const PhoneSignerMessage message = PhoneSignerMessage::sign(request);
    try {
        (void)message.encoded();  // only a check: the outbox encodes it again when it sends it
    } catch (...) {
        throw PhoneSignerFailure(Code::invalidRequest);
    }

    // Holds only a weak reference: it neither keeps the session alive nor acts on a released one.
    Task timer("kavro-phone-tmr", [weak = weak_from_this(), id = request.id, clock = clock_](std::stop_token t) {
        clock->sleepFor(
            std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(PhoneSigner::requestTimeout)), t);
        if (t.stop_requested()) return;
        if (auto self = weak.lock()) self->failPending(id, failure(Code::cancelled), false);
    });

    auto continuation = std::make_shared<OneShot<Reply>>();
    Reply reply;
    {
        // Already cancelled: the handler runs here, at once, and the installation below finds the id
        // withdrawn, so nothing is sent.
        std::stop_callback cancelled(
            stop, [this, &request] { failPending(request.id, std::make_exception_ptr(CancellationError()), true); });
        std::exception_ptr refused;
        {
            std::scoped_lock guard(lock_);
            if (withdrawn_.erase(request.id) > 0)
                refused = std::make_exception_ptr(CancellationError());
            else if (closed_)
                refused = failure(Code::connectionLost);
            else if (pending_)
                refused = failure(Code::busy);
            else {
                pending_ = Pending{request.id, continuation, std::move(progress)};
                // Queued before the lock is released, so that a cancel for this request, which can
                // only be queued after it takes the request out, never leaves ahead of it.
                outbox_.queue(message);
            }
        }
        if (refused) std::rethrow_exception(refused);
        reply = continuation->take();
    }
    timer.cancel();
    if (reply.second.size() != certificateDER.size() ||
        !std::equal(reply.second.begin(), reply.second.end(), certificateDER.begin()))
        throw PhoneSignerFailure(Code::cardChanged);
    if (!PhoneSignerDigestPolicy::verify(reply.first, request.digestInfo, certificateDER))
        throw PhoneSignerFailure(Code::cardError);
    return std::move(reply.first);
}

Bytes PhoneSignerComputerSession::signAndWait(const PhoneSignerSignRequest& request, ByteView certificateDER,
                                              Progress progress) {
    // A blocking call already: the caller's thread waits in sign() itself, and a token that is never
    // stopped leaves no way to cancel it from the caller's side.
    return sign(request, certificateDER, std::move(progress), std::stop_token{});
}

}  // namespace velmora
