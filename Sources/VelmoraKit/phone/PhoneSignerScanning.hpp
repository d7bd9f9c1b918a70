// What the phone controller needs of the platform, supplied by the front end: a radio scanner that
// finds phones offering the phone-signer service and connects to them, and a store that keeps the
// paired phones and this computer's identity key between runs. The library implements neither.
#pragma once

#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerLink.hpp"
#include "phone/PhoneSignerPeer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

enum class PhoneSignerRadio { unknown, ready, poweredOff, unauthorized, unsupported };

class PhoneSignerScanning {
public:
    using OnRadio = std::function<void(PhoneSignerRadio)>;
    // A freshly connected link to a phone and that phone's radio device identifier, which stays the
    // same for one phone across connections. Ownership of the link passes with the call.
    using OnConnect = std::function<void(std::shared_ptr<PhoneSignerCarrierLink> link, std::string device)>;

    virtual ~PhoneSignerScanning() = default;

    // Set once each by the controller right after it made the scanner, before the first start();
    // the scanner may call them from any thread.
    OnRadio onRadio;
    OnConnect onConnect;

    // Both are called whenever the controller re-evaluates: start() while scanning and stop() while
    // stopped must be accepted.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Connect to that device again only after `seconds` have passed.
    virtual void backOff(const std::string& device, double seconds) = 0;
};

class PhoneSignerPeerStoring {
public:
    virtual ~PhoneSignerPeerStoring() = default;

    // Read once, when the controller is made; most recently connected first.
    virtual std::vector<PhoneSignerPeer> phones() const = 0;
    // Replaces the whole stored list.
    virtual void save(const std::vector<PhoneSignerPeer>& phones) = 0;
    // This computer's long-term key (its 32-byte scalar is what to persist), or none.
    virtual std::optional<PhoneSignerIdentityKey> identity() = 0;
    virtual void removeAll() = 0;
};

}  // namespace velmora
