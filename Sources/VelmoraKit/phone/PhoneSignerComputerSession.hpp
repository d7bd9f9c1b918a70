// The computer's end of one live, encrypted session with a paired phone that holds the signing card.
// Made only by `open` (a phone paired before) and `pair` (a new phone). It owns the link, the channel
// and an outbox, runs one receive loop that keeps it alive until the link fails or it is closed, keeps
// the phone's announced name and certificate, and carries at most one signing request at a time.
#pragma once

#include "core/Bytes.hpp"
#include "core/Clock.hpp"
#include "core/OneShot.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerLink.hpp"
#include "phone/PhoneSignerOutbox.hpp"
#include "phone/PhoneSignerPeer.hpp"
#include "phone/PhoneSignerSignRequest.hpp"
#include "phone/PhoneSignerStage.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velmora {

// What the computer shows while a new phone pairs: the phone's name, the code to type on it and the
// tries left (none on the first showing).
struct PhoneSignerPairingPrompt {
    std::string phoneName;
    std::string code;
    std::optional<int> attemptsLeft;
    bool operator==(const PhoneSignerPairingPrompt&) const = default;
};

class PhoneSignerComputerSession : public std::enable_shared_from_this<PhoneSignerComputerSession> {
public:
    using Progress = std::function<void(PhoneSignerStage)>;
    using IdentityChanged = std::function<void(const std::optional<Bytes>& certificate)>;
    using Ended = std::function<void()>;
    // Runs on the pairing call's thread, which waits for it.
    using ShowCode = std::function<void(const PhoneSignerPairingPrompt&)>;

    // Reconnects to a paired phone (only `phone.key` is used): handshake, then hello and identity, all
    // within 10 seconds on `clock` (the link is closed when they run out, and the waiting step fails
    // with the link's error). Throws PhoneSignerHandshakeFailure (unknownPeer when the phone refuses,
    // malformed for a hello answered with anything but identity or failure), PhoneSignerLinkFailure,
    // a decoding failure, the phone's PhoneSignerFailure, or CancellationError for `stop`. Never
    // closes the link itself; no failure leaves a session behind.
    static std::shared_ptr<PhoneSignerComputerSession> open(std::shared_ptr<PhoneSignerLink> link,
                                                            const PhoneSignerIdentityKey& identity,
                                                            const PhoneSignerPeer& phone, std::string_view computerName,
                                                            std::shared_ptr<Clock> clock = Clock::system(),
                                                            std::stop_token stop = {});

    // Pairs a new phone that scanned `pairing`'s offer: shows the code once the phone has answered
    // (10 seconds), then waits up to 120 seconds for each typed code, three tries in all; the third
    // wrong one closes the link and throws PhoneSignerFailure(wrongCode, 0). The phone's `failure`
    // instead of a code is thrown as it came. The caller stores the new phone (`phoneKey`,
    // `phoneName`).
    static std::shared_ptr<PhoneSignerComputerSession> pair(std::shared_ptr<PhoneSignerLink> link,
                                                            const PhoneSignerComputerPairing& pairing,
                                                            std::string_view computerName, const ShowCode& showCode,
                                                            std::shared_ptr<Clock> clock = Clock::system(),
                                                            std::stop_token stop = {});

    ~PhoneSignerComputerSession();
    PhoneSignerComputerSession(const PhoneSignerComputerSession&) = delete;
    PhoneSignerComputerSession& operator=(const PhoneSignerComputerSession&) = delete;

    // Ends the session: the pending request fails with connectionLost, `ended` is called once, the
    // link is closed (on every call) and the outbox finished.
    void close() noexcept;
    // Replaces both callbacks; on a closed session, calls the new `ended` at once.
    void observe(IdentityChanged identityChanged, Ended ended);

    std::string phoneName() const;
    std::optional<Bytes> certificate() const;
    const Bytes& phoneKey() const noexcept { return phoneKey_; }
    bool isOpen() const;
    // True on the receive loop's thread, where progress is reported: a blocking sign from there
    // would wait for an answer that only that thread can deliver.
    bool isOnReceiveLoop() const noexcept { return loopThread_.load() == std::this_thread::get_id(); }

    // Has the phone sign the request's DigestInfo with the certificate given, within 180 seconds.
    // `progress` runs on the receive loop's thread for the phone's progress messages. Throws
    // PhoneSignerFailure: invalidRequest (before anything is sent), busy, connectionLost, cancelled
    // (the 180 seconds ran out; the phone gets cancel), cardChanged (another certificate signed),
    // cardError (the signature does not verify), or the phone's own failure as the card error it
    // stands for; CancellationError for `stop` (the phone gets cancel when the request had left) or
    // cancelPending(). No failure closes the session.
    Bytes sign(const PhoneSignerSignRequest& request, ByteView certificateDER, Progress progress,
               std::stop_token stop = {});
    // sign() for a caller that cannot be cancelled: it ends with the phone's answer, cancelPending(),
    // close() or the 180 seconds.
    Bytes signAndWait(const PhoneSignerSignRequest& request, ByteView certificateDER, Progress progress);
    // Withdraws the pending request (its caller gets CancellationError, the phone gets cancel);
    // nothing happens when none is pending.
    void cancelPending();

private:
    using Reply = std::pair<Bytes, Bytes>;  // signature, certificate
    struct Pending {
        std::string id;
        std::shared_ptr<OneShot<Reply>> continuation;
        Progress progress;
    };
    struct Introduced {
        std::string name;
        std::optional<Bytes> certificate;
    };
    struct Private {};

public:
    PhoneSignerComputerSession(Private, std::shared_ptr<PhoneSignerLink> link,
                               std::shared_ptr<PhoneSignerChannel> channel, Bytes phoneKey, Introduced introduced,
                               std::shared_ptr<Clock> clock);

private:
    static Introduced helloExchange(PhoneSignerLink& link, PhoneSignerChannel& channel, std::string_view computerName,
                                    std::stop_token stop);
    static std::shared_ptr<PhoneSignerComputerSession> create(std::shared_ptr<PhoneSignerLink> link,
                                                              std::shared_ptr<PhoneSignerChannel> channel,
                                                              Bytes phoneKey, Introduced introduced,
                                                              std::shared_ptr<Clock> clock);
    void receiveLoop();
    void dispatch(PhoneSignerMessage message);
    std::optional<Pending> takePending(const std::string& id);
    void failPending(const std::string& id, std::exception_ptr error, bool rememberWithdrawn);

    const Bytes phoneKey_;
    const std::shared_ptr<PhoneSignerLink> link_;
    const std::shared_ptr<PhoneSignerChannel> channel_;
    const std::shared_ptr<Clock> clock_;
    PhoneSignerOutbox outbox_;
    std::atomic<std::thread::id> loopThread_{};

    mutable std::mutex lock_;  // guards every field below; never held while calling out
    std::string name_;
    std::optional<Bytes> announced_;
    std::optional<Pending> pending_;
    std::set<std::string> withdrawn_;
    bool closed_ = false;
    IdentityChanged identityChanged_;
    Ended ended_;
};

}  // namespace velmora
