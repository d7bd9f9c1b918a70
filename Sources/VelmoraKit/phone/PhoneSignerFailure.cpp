/*
 * Translates signing failures between a code, its text name and the exceptions that card code and
 * callers use. One table serves both name lookups. fromCardError turns a caught error into a
 * failure to report, and cardError turns a failure back into an exception to throw. The two are
 * not exact inverses: declined becomes a CancellationError, which maps back to cancelled.
 */
#include "phone/PhoneSignerFailure.hpp"

#include "core/Cancellation.hpp"
#include "core/CardError.hpp"

#include <array>
#include <utility>

namespace velmora {

namespace {

// Both lookups scan this table, so a new code needs a row here; without one, rawValue reports it
// as cardError and its name cannot be parsed.
constexpr std::array<std::pair<PhoneSignerFailureCode, std::string_view>, 12> names = {{
    {PhoneSignerFailureCode::declined, "declined"},
    {PhoneSignerFailureCode::cancelled, "cancelled"},
    {PhoneSignerFailureCode::busy, "busy"},
    {PhoneSignerFailureCode::noCard, "noCard"},
    {PhoneSignerFailureCode::cardChanged, "cardChanged"},
    {PhoneSignerFailureCode::wrongPIN, "wrongPIN"},
    {PhoneSignerFailureCode::pinBlocked, "pinBlocked"},
    {PhoneSignerFailureCode::cardError, "cardError"},
    {PhoneSignerFailureCode::connectionLost, "connectionLost"},
    {PhoneSignerFailureCode::invalidRequest, "invalidRequest"},
    {PhoneSignerFailureCode::unsupported, "unsupported"},
    {PhoneSignerFailureCode::wrongCode, "wrongCode"},
}};

}  // namespace

std::string_view rawValue(PhoneSignerFailureCode code) noexcept {
    for (const auto& [c, name] : names)
        if (c == code) return name;
    return "cardError";
}

std::optional<PhoneSignerFailureCode> phoneSignerFailureCodeFromRawValue(std::string_view raw) noexcept {
    for (const auto& [c, name] : names)
        if (name == raw) return c;
    return std::nullopt;
}

std::exception_ptr PhoneSignerFailure::cardError() const {
    using Code = PhoneSignerFailureCode;
    switch (code) {
        case Code::declined:
        case Code::cancelled: return std::make_exception_ptr(CancellationError());
        case Code::cardChanged: return std::make_exception_ptr(CardError::cardChanged());
        case Code::wrongPIN: return std::make_exception_ptr(CardError::wrongPIN(attemptsLeft.value_or(0)));
        case Code::pinBlocked: return std::make_exception_ptr(CardError::pinBlocked());
        // The copy keeps attemptsLeft, so a wrongCode with 2 tries left reaches the caller with
        // that count.
        default: return std::make_exception_ptr(*this);
    }
}

// Returning data() as a C string works because rawValue yields only views of whole,
// null-terminated literals.
const char* PhoneSignerFailure::what() const noexcept { return rawValue(code).data(); }

PhoneSignerFailure PhoneSignerFailure::fromCardError(const std::exception_ptr& error) {
    using Code = PhoneSignerFailureCode;
    try {
        // Rethrowing recovers the stored error's type. A null pointer throws nothing and falls
        // through to the cardError return at the end.
        if (error) std::rethrow_exception(error);
    } catch (const PhoneSignerFailure& f) {
        return f;
    } catch (const CancellationError&) {
        return {Code::cancelled};
    } catch (const CardError& e) {
        switch (e.kind()) {
            case CardError::Kind::wrongPIN: return {Code::wrongPIN, e.remaining()};
            // A missing reader is reported as noCard too, so the receiving side cannot tell the
            // two apart.
            case CardError::Kind::noReader:
            case CardError::Kind::noCard: return {Code::noCard};
            case CardError::Kind::cardNotResponding: return {Code::connectionLost};
            case CardError::Kind::pinBlocked: return {Code::pinBlocked};
            case CardError::Kind::cardChanged: return {Code::cardChanged};
            default: return {Code::cardError};
        }
    } catch (...) {}
    return {Code::cardError};
}

}  // namespace velmora
