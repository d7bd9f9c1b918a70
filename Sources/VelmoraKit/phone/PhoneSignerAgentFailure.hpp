// A phone or card signing error as a caller that speaks in fixed codes reports it: one of seven codes,
// or `cancelled` for a request that was declined or cancelled rather than failed.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace velmora {

struct PhoneSignerAgentFailure {
    enum class Kind { code, cancelled };

    Kind kind = Kind::code;
    std::string code;  // for Kind::code: "SIGNING_FAILED", "PIN_INCORRECT", "PIN_BLOCKED", "CARD_CHANGED",
                       // "NO_CARD", "OUTCOME_UNKNOWN" or "BUSY"; empty for cancelled

    static PhoneSignerAgentFailure withCode(std::string code) { return {Kind::code, std::move(code)}; }
    static PhoneSignerAgentFailure cancelledRequest() { return {Kind::cancelled, {}}; }

    // Nothing for an error it does not know (among them the card errors other than a wrong PIN, a
    // blocked PIN and a changed card); the caller decides how to report those.
    static std::optional<PhoneSignerAgentFailure> from(const std::exception_ptr& error) noexcept;

    bool operator==(const PhoneSignerAgentFailure&) const = default;
};

}  // namespace velmora
