// A minimal phone for the computer session's tests, written from the protocol: it answers the
// computer's offers with the phone side of the handshakes and then talks over its channel. Also a
// count of the library's threads by name.
#pragma once

#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerChannel.hpp"
#include "phone/PhoneSignerComputerHandshake.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerLink.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"
#include "phone/PhoneSignerPhoneHandshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velmora::test {

// Both ends of an established channel, from a real reconnect handshake.
struct ChannelPair {
    std::shared_ptr<PhoneSignerChannel> computer, phone;
};
inline ChannelPair channelPair() {
    const PhoneSignerIdentityKey computer, phone;
    const PhoneSignerComputerHandshake handshake(computer, phone.publicKey());
    auto answered = PhoneSignerPhoneHandshake::answer(handshake.offer(), phone, {computer.publicKey()});
    return {handshake.finish(answered.answer), answered.channel};
}

// Threads of this process whose name is `name`.
inline int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) ++count;
    }
    return count;
}

// Waits (at most 10 s of real time) until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Declared first in a test (so destroyed last): waits until the library's own detached threads of
// the test (receive loops, outbox pumps) have ended, so that none is still running when the process
// exits and its libraries are torn down.
struct NoDetachedThreadsLeft {
    ~NoDetachedThreadsLeft() {
        EXPECT_TRUE(
            eventually([] { return threadsNamed("kavro-phone-in") == 0 && threadsNamed("kavro-phone-out") == 0; }));
    }
};

// The error a body ends with, as "Type.case" text, or "returned".
inline std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const PhoneSignerFailure& f) {
        return std::string("PhoneSignerFailure.") + f.what() +
               (f.attemptsLeft ? "(" + std::to_string(*f.attemptsLeft) + ")" : "");
    } catch (const PhoneSignerLinkFailure& f) {
        return std::string("PhoneSignerLinkFailure.") + f.what();
    } catch (const PhoneSignerHandshakeFailure& f) {
        return std::string("PhoneSignerHandshakeFailure.") + f.what();
    } catch (const PhoneSignerMessage::CodingFailure& f) {
        return std::string("CodingFailure.") + f.what();
    } catch (const CardError& e) {
        switch (e.kind()) {
            case CardError::Kind::wrongPIN: return "CardError.wrongPIN(" + std::to_string(e.remaining()) + ")";
            case CardError::Kind::pinBlocked: return "CardError.pinBlocked";
            case CardError::Kind::cardChanged: return "CardError.cardChanged";
            default: return "CardError.other";
        }
    } catch (const CancellationError&) {
        return "CancellationError";
    }
    return "returned";
}

class TestPhone {
public:
    explicit TestPhone(std::shared_ptr<PhoneSignerLink> link) : link_(std::move(link)) {}

    // Reads the reconnect offer and answers it for a phone paired with `computers`.
    void answerOffer(const std::vector<Bytes>& computers) {
        const Bytes offer = link_->receive();
        auto answered = PhoneSignerPhoneHandshake::answer(offer, identity, computers);
        channel_ = answered.channel;
        link_->send(answered.answer);
    }
    // Reads the pairing offer and answers it for the scanned offer.
    void answerPairing(const PhoneSignerPairingOffer& scanned, const std::string& name) {
        const Bytes offer = link_->receive();
        auto answered = PhoneSignerPhoneHandshake::answerPairing(offer, identity, scanned, name);
        channel_ = answered.channel;
        check = answered.check;
        link_->send(answered.answer);
    }

    PhoneSignerMessage receive() { return channel_->open(link_->receive()); }
    void send(const PhoneSignerMessage& message) { link_->send(channel_->seal(message)); }
    PhoneSignerLink& link() { return *link_; }
    PhoneSignerChannel& channel() { return *channel_; }

    PhoneSignerIdentityKey identity;
    std::optional<PhoneSignerPairingCheck> check;

private:
    std::shared_ptr<PhoneSignerLink> link_;
    std::shared_ptr<PhoneSignerChannel> channel_;
};

}  // namespace velmora::test
