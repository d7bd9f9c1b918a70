// The pieces the phone-session tests share: a computer played step by step from the wire core over
// the loopback carrier, a scripted host that records what the session asked of it, and the session
// itself on a thread of its own.
#pragma once

#include "core/Bytes.hpp"
#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "core/Clock.hpp"
#include "core/OneShot.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerComputerHandshake.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerMessage.hpp"
#include "phone/PhoneSignerPhoneSession.hpp"

#include "Support/TestSupport.hpp"
#include "Support/phone/LoopbackCarrier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace velmora::test {

inline Bytes pkiFile(const std::string& name) {
    std::ifstream in(std::filesystem::path(VELMORA_TEST_PKI_DIR) / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes sha256DigestInfo(std::uint8_t fill) {
    Bytes info = bytesFromHex("3031300D060960864801650304020105000420");
    info.resize(51, fill);
    return info;
}

// openssl's PKCS#1 v1.5 signature of a DigestInfo with a key of the test PKI.
inline Bytes opensslSignature(const std::string& keyName, ByteView digestInfo) {
    ProcessOptions options;
    options.input.assign(digestInfo.begin(), digestInfo.end());
    const std::string key = (std::filesystem::path(VELMORA_TEST_PKI_DIR) / keyName).string();
    return bytesOf(runChecked({"openssl", "pkeyutl", "-sign", "-inkey", key}, options).out);
}

// A receive that gives up after `seconds` of real time with CancellationError, so that a test that
// waits for something that never comes fails instead of hanging.
inline Bytes receiveWithin(PhoneSignerLink& link, double seconds = 10) {
    std::stop_source giveUp;
    std::jthread timer([&](std::stop_token done) {
        std::mutex lock;
        std::condition_variable_any never;
        std::unique_lock guard(lock);
        never.wait_for(guard, done, std::chrono::duration<double>(seconds), [] { return false; });
        if (!done.stop_requested()) giveUp.request_stop();
    });
    return link.receive(giveUp.get_token());
}

// Waits (real time, bounded) until `ready` holds.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The phone signer's own threads of this process (their names start "kavro-phone"): the phone
// session's detached work (a cancelled request, the identity forwarder, an outbox pump) and the
// computer session's end shortly after their sessions. A test waits for them before it ends, so none
// is still at work, or tearing its thread down, while the process exits.
inline int phoneSignerThreads() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("kavro-phone", 0) == 0) ++n;
    }
    return n;
}
inline void expectPhoneSignerThreadsEnded() {
    EXPECT_TRUE(eventually([] { return phoneSignerThreads() == 0; })) << phoneSignerThreads() << " still running";
}

// What the host was asked, and its scripted answers.
struct ScriptedHost {
    std::mutex lock;
    std::vector<std::optional<std::string>> connected;  // names; none for the end
    std::vector<std::optional<int>> codeRequests;
    std::vector<PhoneSignerPeer> paired;
    int identityChangesCalls = 0;
    std::atomic<int> signCalls{0};
    std::atomic<int> signsEnded{0};  // sign calls that have returned or thrown
    std::optional<Bytes> certificate = pkiFile("holder.der");
    std::shared_ptr<PhoneSignerIdentityChanges> changes = std::make_shared<PhoneSignerIdentityChanges>();
    // The answers of pairingCode in turn; none once they run out. A "hold" answer waits until cancelled.
    std::vector<std::optional<std::string>> codes;
    std::function<Bytes(const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&, std::stop_token)> signer =
        [](const PhoneSignerSignRequest& request, const PhoneSignerPhoneHost::Progress& progress, std::stop_token) {
            progress(PhoneSignerStage::waitingForCard);
            progress(PhoneSignerStage::signing);
            return opensslSignature("holder.key.pem", request.digestInfo);
        };

    static constexpr const char* holdCode = "hold";

    // Until cancelled, then the cancellation error.
    [[noreturn]] static void holdUntilCancelled(std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any never;
        std::unique_lock guard(m);
        never.wait(guard, stop, [] { return false; });
        throw CancellationError();
    }

    void setCertificate(std::optional<Bytes> now) {
        std::scoped_lock guard(lock);
        certificate = std::move(now);
    }

    std::vector<std::optional<std::string>> connectedCalls() {
        std::scoped_lock guard(lock);
        return connected;
    }

    // The phone session's work outlives a test by a little (it is cancelled, not waited for): the
    // callbacks reach this host only while it exists, and its destruction waits for calls under way.
    struct Liveness {
        explicit Liveness(ScriptedHost* self) : self(self) {}
        std::shared_mutex lock;
        ScriptedHost* self;  // none once the host is gone
    };
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>(this);

    ScriptedHost() = default;
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;
    ~ScriptedHost() {
        std::unique_lock guard(liveness->lock);
        liveness->self = nullptr;
    }

    PhoneSignerPhoneHost host(const std::string& phoneName = "Telefonul Anei") {
        PhoneSignerPhoneHost host;
        host.phoneName = phoneName;
        host.certificate = [live = liveness](std::stop_token) -> std::optional<Bytes> {
            std::shared_lock alive(live->lock);
            if (!live->self) return std::nullopt;
            std::scoped_lock guard(live->self->lock);
            return live->self->certificate;
        };
        host.sign = [live = liveness](const PhoneSignerSignRequest& request, const PhoneSignerPeer&,
                                      const PhoneSignerPhoneHost::Progress& progress, std::stop_token stop) {
            std::shared_lock alive(live->lock);
            if (!live->self) throw CancellationError();
            ScriptedHost& self = *live->self;
            ++self.signCalls;
            struct Ended {
                std::atomic<int>& count;
                ~Ended() { ++count; }
            } ended{self.signsEnded};
            return self.signer(request, progress, stop);
        };
        host.pairingCode = [live = liveness](const PhoneSignerPeer&, std::optional<int> attemptsLeft,
                                             std::stop_token stop) -> std::optional<std::string> {
            std::shared_lock alive(live->lock);
            if (!live->self) return std::nullopt;
            ScriptedHost& self = *live->self;
            std::optional<std::string> answer;
            {
                std::scoped_lock guard(self.lock);
                const std::size_t turn = self.codeRequests.size();
                self.codeRequests.push_back(attemptsLeft);
                if (turn < self.codes.size()) answer = self.codes[turn];
            }
            if (answer && *answer == holdCode) holdUntilCancelled(stop);
            return answer;
        };
        host.paired = [live = liveness](const PhoneSignerPeer& computer, std::stop_token) {
            std::shared_lock alive(live->lock);
            if (!live->self) return;
            std::scoped_lock guard(live->self->lock);
            live->self->paired.push_back(computer);
        };
        host.connected = [live = liveness](const std::optional<PhoneSignerPeer>& computer) {
            std::shared_lock alive(live->lock);
            if (!live->self) return;
            std::scoped_lock guard(live->self->lock);
            live->self->connected.push_back(computer ? std::optional<std::string>(computer->name) : std::nullopt);
        };
        host.identityChanges = [live = liveness]() -> std::shared_ptr<PhoneSignerIdentityChanges> {
            std::shared_lock alive(live->lock);
            if (!live->self) return nullptr;
            std::scoped_lock guard(live->self->lock);
            ++live->self->identityChangesCalls;
            return live->self->changes;
        };
        return host;
    }
};

// serve on a thread of its own; `result` is empty for a normal return, else what it threw.
struct RunningPhone {
    OneShot<std::exception_ptr> result;
    std::jthread thread;

    RunningPhone(std::shared_ptr<PhoneSignerLink> link, const PhoneSignerIdentityKey& identity,
                 std::vector<PhoneSignerPeer> computers, std::optional<PhoneSignerPairingOffer> pairing,
                 PhoneSignerPhoneHost host, std::shared_ptr<Clock> clock) {
        thread = std::jthread([this, link = std::move(link), identity, computers = std::move(computers),
                               pairing = std::move(pairing), host = std::move(host),
                               clock = std::move(clock)](std::stop_token stop) {
            try {
                PhoneSignerPhoneSession::serve(link, identity, computers, pairing, host, stop, clock);
                result.resolve(nullptr);
            } catch (...) {
                result.resolve(std::current_exception());
            }
        });
    }
    // What serve ended with, waiting at most 10 s of real time.
    std::exception_ptr outcome() {
        std::stop_source giveUp;
        std::jthread timer([&](std::stop_token done) {
            std::mutex m;
            std::condition_variable_any never;
            std::unique_lock guard(m);
            never.wait_for(guard, done, std::chrono::seconds(10), [] { return false; });
            if (!done.stop_requested()) giveUp.request_stop();
        });
        try {
            return result.wait(giveUp.get_token());
        } catch (const CancellationError&) {
            ADD_FAILURE() << "serve did not end";
            throw;
        }
    }
};

template <class Error>
bool endedWith(const std::exception_ptr& error, const std::function<bool(const Error&)>& check = {}) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return !check || check(e);
    } catch (...) {
        return false;
    }
}

inline std::string describe(const std::exception_ptr& error) {
    if (!error) return "returned normally";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("threw ") + typeid(e).name() + " " + e.what();
    }
}

// The computer, played by hand from the wire core on the computer's end of the carrier.
struct PlayedComputer {
    PhoneSignerIdentityKey identity;
    std::shared_ptr<PhoneSignerLink> link;
    std::shared_ptr<PhoneSignerChannel> channel;

    explicit PlayedComputer(std::shared_ptr<PhoneSignerLink> link) : link(std::move(link)) {}

    void open(const Bytes& phoneKey) {
        PhoneSignerComputerHandshake handshake(identity, phoneKey);
        link->send(handshake.offer());
        channel = handshake.finish(receiveWithin(*link));
    }
    void send(const PhoneSignerMessage& message) { link->send(channel->seal(message)); }
    PhoneSignerMessage receive() { return channel->open(receiveWithin(*link)); }
    void hello(const std::string& name = "Birou") { send(PhoneSignerMessage::hello(name, 1)); }
};

inline PhoneSignerPeer storedComputer(const PhoneSignerIdentityKey& computer, const std::string& name = "stored") {
    return PhoneSignerPeer{computer.publicKey(), name, std::chrono::system_clock::now(), std::nullopt};
}

inline PhoneSignerSignRequest requestFor(const std::string& id, const Bytes& certificate, std::uint8_t fill = 0x11) {
    return PhoneSignerSignRequest(id, "batch-1", 0, {"contract.pdf"}, std::string("https://ghiseul.example"),
                                  lowerHexString(sha256(certificate)), sha256DigestInfo(fill));
}

}  // namespace velmora::test

#include "phone/PhoneSignerComputerSession.hpp"

namespace velmora::test {

// The library's two ends on one carrier: the computer session and the phone's serve, with one clock.
struct Meeting {
    LoopbackCarrier carrier{5};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    PhoneSignerIdentityKey computerIdentity;
    PhoneSignerIdentityKey phoneIdentity;
    ScriptedHost host;
    std::unique_ptr<RunningPhone> phone;

    ~Meeting() {
        carrier.computer()->close();
        carrier.phone()->close();
        phone.reset();
        expectPhoneSignerThreadsEnded();
    }

    // The phone lists `computers` (this computer when none are given).
    void startPhone(std::optional<std::vector<PhoneSignerPeer>> computers = std::nullopt,
                    std::optional<PhoneSignerPairingOffer> pairing = std::nullopt) {
        phone = std::make_unique<RunningPhone>(
            carrier.phone(), phoneIdentity,
            computers ? *computers : std::vector<PhoneSignerPeer>{storedComputer(computerIdentity)}, std::move(pairing),
            host.host(), clock);
    }
    std::shared_ptr<PhoneSignerComputerSession> open() {
        startPhone();
        const PhoneSignerPeer stored{phoneIdentity.publicKey(), "phone", std::chrono::system_clock::now(),
                                     std::nullopt};
        return PhoneSignerComputerSession::open(carrier.computer(), computerIdentity, stored, "Birou", clock);
    }
};

}  // namespace velmora::test
