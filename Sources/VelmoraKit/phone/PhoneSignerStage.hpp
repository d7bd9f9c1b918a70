// The progress a phone reports for a running signing request.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

enum class PhoneSignerStage { waitingForApproval, waitingForCard, signing };

inline constexpr std::array<PhoneSignerStage, 3> allPhoneSignerStages = {
    PhoneSignerStage::waitingForApproval, PhoneSignerStage::waitingForCard, PhoneSignerStage::signing};

std::string_view rawValue(PhoneSignerStage stage) noexcept;
// Case-sensitive; nothing for any other text.
std::optional<PhoneSignerStage> phoneSignerStageFromRawValue(std::string_view raw) noexcept;

}  // namespace velmora
