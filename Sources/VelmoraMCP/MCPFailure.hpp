// The agent server's closed set of failure codes. A tool failure reaches the agent only as one of
// these codes with one fixed message; the code's raw value is the text the agent sees.
#pragma once

#include "core/Error.hpp"

#include <optional>
#include <string_view>

namespace velmora::mcp {

class MCPFailure : public Error {
public:
    enum class Kind {
        invalidArgument,
        pathDenied,
        limitExceeded,
        unsupported,
        brokerUnavailable,
        unknownJob,
        credentialUnavailable,
        signingDisabled,
        pinIncorrect,
        pinBlocked,
        cardChanged,
        noCard,
        outcomeUnknown,
        networkFailed,
    };

    explicit MCPFailure(Kind kind);

    Kind kind() const noexcept { return kind_; }
    std::string_view rawValue() const noexcept { return rawValue(kind_); }

    static std::string_view rawValue(Kind kind) noexcept;
    // Exactly the fourteen codes, case-sensitive; nothing for any other text.
    static std::optional<MCPFailure> fromRawValue(std::string_view text);

    bool operator==(const MCPFailure& other) const noexcept { return kind_ == other.kind_; }

    // The one message every failure carries to the agent.
    static constexpr std::string_view fixedMessage = "The operation could not be completed.";

private:
    Kind kind_;
};

}  // namespace velmora::mcp

template <>
struct std::hash<velmora::mcp::MCPFailure> {
    std::size_t operator()(const velmora::mcp::MCPFailure& failure) const noexcept {
        return std::hash<int>()(static_cast<int>(failure.kind()));
    }
};
