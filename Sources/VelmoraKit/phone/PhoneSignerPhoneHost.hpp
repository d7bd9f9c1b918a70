// What a phone session asks of the phone application that embeds it: its name, its card and its
// user, and what it tells it (a computer connected and greeted, a pairing confirmed, the end). The
// session calls nothing else of the application. Every callback may be called from several threads
// at once; the blocking ones receive the stop token of the task that calls them and should end soon
// once it is requested.
#pragma once

#include "core/BlockingQueue.hpp"
#include "core/Bytes.hpp"
#include "phone/PhoneSignerPeer.hpp"
#include "phone/PhoneSignerSignRequest.hpp"
#include "phone/PhoneSignerStage.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace velmora {

// The application's notices that its certificate or name changed and must be announced again.
// The application calls `changed` and, when there is nothing more to report, `finish`; the session
// reads with `next`.
class PhoneSignerIdentityChanges {
public:
    void changed() { notices_.push(Notice{}); }
    void finish() { notices_.finish(); }
    // Blocks for the next notice; false once finished and read out; CancellationError when `stop`
    // is requested first.
    bool next(std::stop_token stop) { return notices_.next(std::move(stop)).has_value(); }

private:
    struct Notice {};
    BlockingQueue<Notice> notices_;
};

struct PhoneSignerPhoneHost {
    using Certificate = std::function<std::optional<Bytes>(std::stop_token stop)>;
    using Progress = std::function<void(PhoneSignerStage stage)>;
    using Sign = std::function<Bytes(const PhoneSignerSignRequest& request, const PhoneSignerPeer& computer,
                                     const Progress& progress, std::stop_token stop)>;
    using PairingCode = std::function<std::optional<std::string>(
        const PhoneSignerPeer& computer, std::optional<int> attemptsLeft, std::stop_token stop)>;
    using Paired = std::function<void(const PhoneSignerPeer& computer, std::stop_token stop)>;
    using Connected = std::function<void(const std::optional<PhoneSignerPeer>& computer)>;
    using IdentityChanges = std::function<std::shared_ptr<PhoneSignerIdentityChanges>()>;

    // As the computer shall show it; the encoder cleans it.
    std::string phoneName;
    // The DER certificate of the card `sign` would use now; none when there is no card.
    Certificate certificate;
    // Has the user approve the request and the card sign its DigestInfo; the raw signature. Reports
    // stages through `progress`. A PhoneSignerFailure reaches the computer as it is, a
    // CancellationError as cancelled, a CardError by its case.
    Sign sign;
    // The code the user typed, or none when the user gave up. After a refused last code it is called
    // once more with 0 attempts, and that answer is ignored.
    PairingCode pairingCode;
    // The computer proved the pairing: the application stores `computer` to know it next time.
    Paired paired;
    // Called synchronously from the session: the computer after each accepted hello, none once when a
    // session that had one ends.
    Connected connected;
    // Called once per session, after the first accepted hello; none means nothing will change.
    IdentityChanges identityChanges;
};

}  // namespace velmora
