// Card and signing failures with fixed English messages; also the library's general error with a
// message (signFailed), thrown for malformed DER, names, PDF and signature input.
#pragma once

#include "core/Error.hpp"

#include <cstdint>
#include <string>

namespace velmora {

class CardError : public Error {
public:
    enum class Kind {
        apduError,
        signFailed,
        wrongPIN,
        noReader,
        noCard,
        cardNotResponding,
        macVerificationFailed,
        pinBlocked,
        cardChanged,
    };

    static CardError apduError(std::uint16_t statusWord);
    static CardError signFailed(std::string text);
    static CardError wrongPIN(int remaining);
    static CardError noReader();
    static CardError noCard();
    static CardError cardNotResponding();
    static CardError macVerificationFailed();
    static CardError pinBlocked();
    static CardError cardChanged();

    Kind kind() const noexcept { return kind_; }
    // Payloads: the status word of apduError, the text of signFailed, the tries left of wrongPIN.
    std::uint16_t statusWord() const noexcept { return statusWord_; }
    const std::string& text() const noexcept { return text_; }
    int remaining() const noexcept { return remaining_; }

    const std::string& errorDescription() const noexcept { return message(); }

    bool operator==(const CardError& other) const noexcept {
        return kind_ == other.kind_ && statusWord_ == other.statusWord_ && text_ == other.text_ &&
               remaining_ == other.remaining_;
    }

private:
    CardError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}

    Kind kind_;
    std::uint16_t statusWord_ = 0;
    std::string text_;
    int remaining_ = 0;
};

}  // namespace velmora
