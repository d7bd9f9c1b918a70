/*
 * Translates failure kinds to their wire text and back through a single table. The exception is
 * built with the same message whatever its kind, so only the kind tells failures apart.
 */
#include "VelmoraMCP/MCPFailure.hpp"

#include <array>
#include <utility>

namespace velmora::mcp {

namespace {

using Kind = MCPFailure::Kind;

// Both lookups scan this table, so a new kind needs a row here and a larger array size.
constexpr std::array<std::pair<Kind, std::string_view>, 14> table = {{
    {Kind::invalidArgument, "INVALID_ARGUMENT"},
    {Kind::pathDenied, "PATH_DENIED"},
    {Kind::limitExceeded, "LIMIT_EXCEEDED"},
    {Kind::unsupported, "UNSUPPORTED"},
    {Kind::brokerUnavailable, "BROKER_UNAVAILABLE"},
    {Kind::unknownJob, "UNKNOWN_JOB"},
    {Kind::credentialUnavailable, "CREDENTIAL_UNAVAILABLE"},
    {Kind::signingDisabled, "SIGNING_DISABLED"},
    {Kind::pinIncorrect, "PIN_INCORRECT"},
    {Kind::pinBlocked, "PIN_BLOCKED"},
    {Kind::cardChanged, "CARD_CHANGED"},
    {Kind::noCard, "NO_CARD"},
    {Kind::outcomeUnknown, "OUTCOME_UNKNOWN"},
    {Kind::networkFailed, "NETWORK_FAILED"},
}};

}  // namespace

MCPFailure::MCPFailure(Kind kind) : Error(std::string(fixedMessage)), kind_(kind) {}

std::string_view MCPFailure::rawValue(Kind kind) noexcept {
    for (const auto& [k, text] : table)
        if (k == kind) return text;
    // Reached only for a kind that has no row; the caller then gets empty text.
    return {};
}

std::optional<MCPFailure> MCPFailure::fromRawValue(std::string_view text) {
    for (const auto& [kind, raw] : table)
        if (raw == text) return MCPFailure(kind);
    return std::nullopt;
}

}  // namespace velmora::mcp
