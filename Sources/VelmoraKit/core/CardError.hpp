// Card and signing failures with fixed English messages; also the library's general error with a
// message (signFailed), thrown for malformed DER, names, PDF and signature input.
#pragma once

#include "core/Error.hpp"

#include <cstdint>
#include <optional>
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
    // The PC/SC status behind a failure, when there was one: it travels with the error (a sharing
    // violation or a stopped service is then not hidden behind "no card"), the message stays fixed.
    static CardError noReader(std::optional<std::int64_t> pcscStatus = std::nullopt);
    static CardError noCard(std::optional<std::int64_t> pcscStatus = std::nullopt);
    static CardError cardNotResponding(std::optional<std::int64_t> pcscStatus = std::nullopt);
    static CardError macVerificationFailed();
    static CardError pinBlocked();
    static CardError cardChanged(std::optional<std::int64_t> pcscStatus = std::nullopt);

    Kind kind() const noexcept { return kind_; }
    // Payloads: the status word of apduError, the text of signFailed, the tries left of wrongPIN.
    std::uint16_t statusWord() const noexcept { return statusWord_; }
    const std::string& text() const noexcept { return text_; }
    int remaining() const noexcept { return remaining_; }
    std::optional<std::int64_t> pcscStatus() const noexcept { return pcscStatus_; }

    const std::string& errorDescription() const noexcept { return message(); }

    // By case and payload; the PC/SC status is a diagnostic and not compared.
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
    std::optional<std::int64_t> pcscStatus_;
};

}  // namespace velmora
