/*
 * Maps the controller's present state onto the value structs a front end draws. The panel is
 * decided by the stored phones first and the connection second. The pairing sheet goes by the
 * pairing's stage first and consults the connection only while that stage is waiting. A snapshot
 * does not follow later changes of the controller, so it has to be built again after them.
 */
#include "phone/PhoneSignerViews.hpp"

#include "core/Overloaded.hpp"
#include "core/TextEncoding.hpp"

#include <variant>

namespace velmora {

using Connection = PhoneSignerComputerController::Connection;
using Pairing = PhoneSignerComputerController::Pairing;

PhoneSignerPanel PhoneSignerPanel::of(const PhoneSignerComputerController& controller) {
    // Without a stored phone the connection does not matter: even with Bluetooth off the panel
    // stays at the introduction.
    if (controller.phones().empty()) return {Kind::intro, "", std::nullopt};
    PhoneSignerPanel panel{Kind::searching, controller.phones().front().name, std::nullopt};
    switch (controller.connection()) {
        case Connection::off:
        case Connection::searching:
            // The last known certificate stays on show while the phone is away.
            panel.certificate = controller.certificate();
            break;
        case Connection::connected:
            panel.kind = controller.certificate() ? Kind::connected : Kind::chooseCard;
            panel.certificate = controller.certificate();
            break;
        // The Bluetooth kinds leave the certificate empty, unlike the searching case.
        case Connection::bluetoothOff: panel.kind = Kind::bluetoothOff; break;
        case Connection::bluetoothDenied: panel.kind = Kind::bluetoothDenied; break;
        case Connection::unsupported: panel.kind = Kind::noBluetooth; break;
    }
    return panel;
}

std::string PhoneSignerPairingView::spacedCode() const {
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
    // The lenient decoder would replace bad bytes with U+FFFD, so an ill-formed code must leave
    // before it is rebuilt from scalars.
    if (!text::isValidUTF8(bytes)) return code;
    const std::u32string scalars = text::scalarsLenient(bytes);
    // Scalars are counted, not bytes, so six two-byte characters are split after the third just as
    // 123456 is.
    if (scalars.size() != 6) return code;
    std::string first, last;
    for (std::size_t i = 0; i < 3; ++i) text::appendUTF8(first, scalars[i]);
    for (std::size_t i = 3; i < 6; ++i) text::appendUTF8(last, scalars[i]);
    return first + " " + last;
}

std::optional<PhoneSignerPairingView> PhoneSignerPairingView::of(const PhoneSignerComputerController& controller) {
    const auto& pairing = controller.pairing();
    if (!pairing) return std::nullopt;
    // For kinds that carry no data. A failed pairing uses it too: with a URL it is `failed`,
    // without one `unavailable`.
    const auto bare = [](Kind kind) { return PhoneSignerPairingView{kind, std::nullopt, "", "", std::nullopt}; };
    return std::visit(
        Overloaded{
            [&](const Pairing::Code& code) {
                return PhoneSignerPairingView{Kind::code, pairing->url, code.phone, code.code, code.attemptsLeft};
            },
            [&](const Pairing::Connected& connected) {
                return PhoneSignerPairingView{Kind::done, std::nullopt, connected.name, "", std::nullopt};
            },
            [&](const Pairing::Waiting&) {
                // Bluetooth trouble replaces the QR code only in this stage; a code, a result or a
                // failure stays on show whatever the connection does.
                switch (controller.connection()) {
                    case Connection::bluetoothOff: return bare(Kind::bluetoothOff);
                    case Connection::bluetoothDenied: return bare(Kind::bluetoothDenied);
                    case Connection::unsupported: return bare(Kind::noBluetooth);
                    default: return PhoneSignerPairingView{Kind::scan, pairing->url, "", "", std::nullopt};
                }
            },
            [&](const Pairing::Expired&) { return bare(Kind::expired); },
            [&](const Pairing::Failed&) { return bare(pairing->url ? Kind::failed : Kind::unavailable); },
        },
        pairing->stage);
}

}  // namespace velmora
