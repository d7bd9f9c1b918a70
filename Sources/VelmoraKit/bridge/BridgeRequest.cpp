/*
 * Maps signing operations to their text names and back through one table, and builds a request
 * from the values known when it arrives.
 */
#include "bridge/BridgeRequest.hpp"

namespace velmora {

namespace {

struct OperationName {
    BridgeRequest::Operation operation;
    std::string_view raw;
};
// Both directions search this table, so a new operation needs a row here: without one rawValue
// answers "signData" and the reverse lookup never yields it.
constexpr OperationName kOperations[] = {
    {BridgeRequest::Operation::signData, "signData"},
    {BridgeRequest::Operation::signPDF, "signPDF"},
    {BridgeRequest::Operation::signFile, "signFile"},
};

}  // namespace

std::string_view BridgeRequest::rawValue(Operation operation) noexcept {
    for (const auto& entry : kOperations)
        if (entry.operation == operation) return entry.raw;
    // Reached only for a value without a row.
    return "signData";
}

std::optional<BridgeRequest::Operation> BridgeRequest::operationFromRawValue(std::string_view raw) noexcept {
    for (const auto& entry : kOperations)
        if (entry.raw == raw) return entry.operation;
    return std::nullopt;
}

// Inside the initialisers the shared names mean the parameters. Fields not passed in, such as
// requiresNativePIN and certificateSHA1, start with the header's defaults and are filled in later.
BridgeRequest::BridgeRequest(std::optional<std::string> origin, Operation operation,
                             std::optional<std::string> documentName, std::vector<std::string> documentNames,
                             std::optional<long long> contentBytes, std::optional<std::string> format, bool pinIncluded,
                             std::optional<std::string> algorithm, std::optional<std::string> batchSession)
    : origin(std::move(origin)),
      operation(operation),
      documentName(std::move(documentName)),
      documentNames(std::move(documentNames)),
      contentBytes(contentBytes),
      format(std::move(format)),
      pinIncluded(pinIncluded),
      algorithm(std::move(algorithm)),
      batchSession(std::move(batchSession)) {}

}  // namespace velmora
