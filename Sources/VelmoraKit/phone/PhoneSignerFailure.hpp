// Why a signing request failed, as the phone signer reports it on the wire and the card gateway
// reports a DigestInfo it does not accept.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string_view>

namespace velmora {

enum class PhoneSignerFailureCode {
    declined,
    cancelled,
    busy,
    noCard,
    cardChanged,
    wrongPIN,
    pinBlocked,
    cardError,
    connectionLost,
    invalidRequest,
    unsupported,
    wrongCode,
};

inline constexpr std::array<PhoneSignerFailureCode, 12> allPhoneSignerFailureCodes = {
    PhoneSignerFailureCode::declined,       PhoneSignerFailureCode::cancelled,   PhoneSignerFailureCode::busy,
    PhoneSignerFailureCode::noCard,         PhoneSignerFailureCode::cardChanged, PhoneSignerFailureCode::wrongPIN,
    PhoneSignerFailureCode::pinBlocked,     PhoneSignerFailureCode::cardError,   PhoneSignerFailureCode::connectionLost,
    PhoneSignerFailureCode::invalidRequest, PhoneSignerFailureCode::unsupported, PhoneSignerFailureCode::wrongCode,
};

std::string_view rawValue(PhoneSignerFailureCode code) noexcept;
std::optional<PhoneSignerFailureCode> phoneSignerFailureCodeFromRawValue(std::string_view raw) noexcept;

class PhoneSignerFailure : public std::exception {
public:
    PhoneSignerFailure(PhoneSignerFailureCode code, std::optional<int> attemptsLeft = std::nullopt)
        : code(code), attemptsLeft(attemptsLeft) {}
    // The failure that reports any error to the peer (card errors mapped by case).
    static PhoneSignerFailure fromCardError(const std::exception_ptr& error);

    // The error a computer-side caller receives for this failure: a cancellation for declined and
    // cancelled, the card's own error for cardChanged, wrongPIN (0 tries when none were given) and
    // pinBlocked, and this failure itself for every other code.
    std::exception_ptr cardError() const;

    const char* what() const noexcept override;

    PhoneSignerFailureCode code;
    std::optional<int> attemptsLeft;  // PIN tries for wrongPIN, code tries for wrongCode

    bool operator==(const PhoneSignerFailure& other) const noexcept {
        return code == other.code && attemptsLeft == other.attemptsLeft;
    }
};

}  // namespace velmora
