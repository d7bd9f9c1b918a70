// Plain snapshots of the controller for a front end's two screens: the panel (is a phone connected,
// which certificate does it offer) and the pairing sheet (QR code, code, outcome). A front end builds
// one after every change and renders it; every text the user reads is the front end's own.
#pragma once

#include "phone/PhoneSignerComputerController.hpp"

#include <optional>
#include <string>

namespace velmora {

struct PhoneSignerPanel {
    // `chooseCard`: connected, but the phone has announced no certificate; `connected`: signing is
    // possible.
    enum class Kind { intro, searching, chooseCard, connected, bluetoothOff, bluetoothDenied, noBluetooth };

    Kind kind = Kind::intro;
    std::string phone;  // the first stored phone's name, "" when there is none
    std::optional<SigningService::CertificateSummary> certificate;

    bool canSign() const noexcept { return kind == Kind::connected; }
    static PhoneSignerPanel of(const PhoneSignerComputerController& controller);
    bool operator==(const PhoneSignerPanel&) const = default;
};

struct PhoneSignerPairingView {
    // `unavailable`: pairing cannot start on this computer (no identity key).
    enum class Kind { scan, code, done, expired, failed, unavailable, bluetoothOff, bluetoothDenied, noBluetooth };

    Kind kind = Kind::scan;
    std::optional<std::string> url;  // to draw as a QR code
    std::string phone;
    std::string code;
    std::optional<int> attemptsLeft;

    // A six-character code as "123 456"; any other code unchanged.
    std::string spacedCode() const;
    // None while no pairing is shown.
    static std::optional<PhoneSignerPairingView> of(const PhoneSignerComputerController& controller);
    bool operator==(const PhoneSignerPairingView&) const = default;
};

}  // namespace velmora
