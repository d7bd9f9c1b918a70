// The values the bridge server exchanges with the program that embeds it: a signing request to
// consent to, the host's answer, and one event per answered HTTP request.
#pragma once

#include "core/SecureBytes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

struct BridgeRequest {
    enum class Operation { signData, signPDF, signFile };
    static std::string_view rawValue(Operation operation) noexcept;
    // Exact, case-sensitive.
    static std::optional<Operation> operationFromRawValue(std::string_view raw) noexcept;

    BridgeRequest(std::optional<std::string> origin, Operation operation, std::optional<std::string> documentName,
                  std::vector<std::string> documentNames, std::optional<long long> contentBytes,
                  std::optional<std::string> format, bool pinIncluded, std::optional<std::string> algorithm,
                  std::optional<std::string> batchSession);

    std::optional<std::string> origin;
    Operation operation;
    std::optional<std::string> documentName;
    std::vector<std::string> documentNames;
    std::optional<long long> contentBytes;
    std::optional<std::string> format;
    bool pinIncluded;
    // Set by the server only (the library's code writes these fields).
    bool requiresNativePIN = false;
    std::optional<std::string> algorithm;
    std::optional<std::string> batchSession;
    std::optional<std::string> certificateSHA1;  // lower-case hex
    std::optional<std::string> certificateHolder;
    bool remoteCard = false;

    // How many documents will be signed: the names listed, or 1 when none are.
    std::size_t documentCount() const noexcept { return documentNames.empty() ? 1 : documentNames.size(); }

    bool operator==(const BridgeRequest&) const = default;
};

// The host's answer to a signing request.
struct BridgeDecision {
    struct Allow {
        std::optional<SecureString> pin;  // a PIN the host collected from its user
        std::optional<std::string> certificateSHA1;
        bool operator==(const Allow&) const = default;
    };
    struct Deny {
        bool operator==(const Deny&) const = default;
    };
    std::variant<Allow, Deny> value;

    static BridgeDecision allow(std::optional<SecureString> pin = std::nullopt,
                                std::optional<std::string> certificateSHA1 = std::nullopt) {
        return {Allow{std::move(pin), std::move(certificateSHA1)}};
    }
    static BridgeDecision deny() { return {Deny{}}; }
    bool operator==(const BridgeDecision&) const = default;
};

// One answered request: its Origin header, method, path (target up to "?") and status (0 when the
// answer's status could not be read).
struct BridgeEvent {
    std::optional<std::string> origin;
    std::string method;
    std::string path;
    int status = 0;
    bool operator==(const BridgeEvent&) const = default;
};

}  // namespace velmora
