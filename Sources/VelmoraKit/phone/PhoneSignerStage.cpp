/*
 * Maps signing stages to their text form and back through one table, so both directions agree.
 */
#include "phone/PhoneSignerStage.hpp"

#include <utility>

namespace velmora {

namespace {

constexpr std::array<std::pair<PhoneSignerStage, std::string_view>, 3> names = {{
    {PhoneSignerStage::waitingForApproval, "waitingForApproval"},
    {PhoneSignerStage::waitingForCard, "waitingForCard"},
    {PhoneSignerStage::signing, "signing"},
}};

}  // namespace

std::string_view rawValue(PhoneSignerStage stage) noexcept {
    for (const auto& [s, name] : names)
        if (s == stage) return name;
    // Reached only by a value outside the table, since a noexcept function must still return some
    // text.
    return "signing";
}

std::optional<PhoneSignerStage> phoneSignerStageFromRawValue(std::string_view raw) noexcept {
    for (const auto& [s, name] : names)
        if (name == raw) return s;
    // Matching is exact, so "Signing" ends here.
    return std::nullopt;
}

}  // namespace velmora
