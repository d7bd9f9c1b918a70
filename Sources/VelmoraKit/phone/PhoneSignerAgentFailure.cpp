/*
 * Sorts an error by rethrowing it and letting the catch clauses choose, first by type and then by
 * the kind or code it carries. Card errors and phone failures with the same meaning end in the
 * same code.
 */
#include "phone/PhoneSignerAgentFailure.hpp"

#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "phone/PhoneSignerFailure.hpp"

namespace velmora {

std::optional<PhoneSignerAgentFailure> PhoneSignerAgentFailure::from(const std::exception_ptr& error) noexcept {
    using Code = PhoneSignerFailureCode;
    try {
        // Rethrowing a null pointer is undefined, so it is answered here.
        if (!error) return std::nullopt;
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return cancelledRequest();
    } catch (const CardError& e) {
        switch (e.kind()) {
            case CardError::Kind::wrongPIN: return withCode("PIN_INCORRECT");
            case CardError::Kind::pinBlocked: return withCode("PIN_BLOCKED");
            case CardError::Kind::cardChanged: return withCode("CARD_CHANGED");
            default: return std::nullopt;
        }
    } catch (const PhoneSignerFailure& f) {
        switch (f.code) {
            case Code::declined:
            case Code::cancelled: return cancelledRequest();
            case Code::busy: return withCode("BUSY");
            case Code::noCard: return withCode("NO_CARD");
            case Code::cardChanged: return withCode("CARD_CHANGED");
            case Code::wrongPIN: return withCode("PIN_INCORRECT");
            case Code::pinBlocked: return withCode("PIN_BLOCKED");
            case Code::cardError:
            // Kept apart from SIGNING_FAILED: a caller must not read either case as proof that
            // nothing was signed.
            case Code::connectionLost: return withCode("OUTCOME_UNKNOWN");
            case Code::invalidRequest:
            case Code::unsupported:
            case Code::wrongCode: return withCode("SIGNING_FAILED");
        }
    } catch (...) {}
    // Reached by errors of other types and by a failure code that matches no case.
    return std::nullopt;
}

}  // namespace velmora
