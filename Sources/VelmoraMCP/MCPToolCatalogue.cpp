// The six tool descriptors. Each schema is rebuilt from its building blocks wherever it is used, so
// every descriptor is a self-contained value.
#include "VelmoraMCP/MCPServer.hpp"

#include <array>

namespace velmora::mcp {

namespace {

// Every object schema is closed to unknown members, so a member added to a result must be added to
// its schema too. An empty list of required names has to be given as JSON::array(), since empty
// braces would become null.
JSON objectSchema(JSON properties, JSON required) {
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"additionalProperties", false}};
}

// Both bounds are inclusive, and JSON Schema counts characters, not bytes.
JSON textField(int minimum, int maximum) {
    return {{"type", "string"}, {"minLength", minimum}, {"maxLength", maximum}};
}

JSON boolean() { return {{"type", "boolean"}}; }

JSON constant(JSON value) { return {{"const", std::move(value)}}; }

// Names a file by a configured root and a path under it. The schema limits lengths only; it says
// nothing about which characters or path forms are accepted.
JSON rootReference() {
    return objectSchema({{"rootId", textField(1, 64)}, {"relativePath", textField(1, 1024)}},
                        JSON::array({"rootId", "relativePath"}));
}

// Only the identifier and the state are required, so a job without hashes, error code or output
// still matches. The error-code key comes from the server's constant, which keeps the schema in
// step with that name.
JSON job() {
    return objectSchema(
        {
            {"jobId", textField(1, 64)},
            {"state", {{"enum", {"awaiting_user", "signing", "completed", "failed", "cancelled", "expired"}}}},
            {"cancellationRequested", boolean()},
            {"inputSHA256", textField(1, 64)},
            {"outputSHA256", textField(1, 64)},
            {std::string(MCPServer::errorCodeKey), textField(1, 64)},
            {"output", rootReference()},
        },
        JSON::array({"jobId", "state"}));
}

// Mirrors the error object that toolCall writes, where all three members are always present. The
// fixed message has 37 characters, well within 128.
JSON error() {
    return objectSchema({{"code", textField(1, 64)}, {"retryable", boolean()}, {"message", textField(1, 128)}},
                        JSON::array({"code", "retryable", "message"}));
}

// Shared by prepare_signing and sign_document. The format has one permitted value but must still
// be sent.
JSON signingInput() {
    return objectSchema({{"input", rootReference()}, {"format", constant("PAdES-T")}},
                        JSON::array({"input", "format"}));
}

JSON jobInput() { return objectSchema({{"jobId", textField(1, 64)}}, JSON::array({"jobId"})); }

// Every member is required, so a client can tell an unavailable feature, reported as false, from a
// reply that does not match.
JSON capabilitiesData() {
    return objectSchema(
        {
            {"product", constant("Orlenda")},
            {"protocolVersion", constant(protocolVersion)},
            {"rootIds", {{"type", "array"}, {"maxItems", 32}, {"items", textField(1, 64)}}},
            {"verificationFormats", {{"type", "array"}, {"items", textField(1, 16)}}},
            {"desktopApprovalBrokerAvailable", boolean()},
            {"signingFormat", constant("PAdES-T")},
            {"unattendedSigningAvailable", boolean()},
        },
        JSON::array({"product", "protocolVersion", "rootIds", "verificationFormats", "desktopApprovalBrokerAvailable",
                     "signingFormat", "unattendedSigningAvailable"}));
}

JSON verificationData() {
    // Built once and used as the item schema of the signatures array below; it describes a single
    // report.
    const JSON signature = objectSchema(
        {
            {"index", {{"type", "integer"}}},
            {"kind", textField(1, 32)},
            {"level", textField(1, 64)},
            {"contentIntact", boolean()},
            {"signatureValid", boolean()},
            {"chainTrusted", boolean()},
            {"missingDocumentCount", {{"type", "integer"}}},
        },
        JSON::array(
            {"index", "kind", "level", "contentIntact", "signatureValid", "chainTrusted", "missingDocumentCount"}));
    // The mode and the revocation flag are constants, so the schema itself states that a "valid"
    // status never includes a revocation check. The signatures array has no minimum and may be
    // empty.
    return objectSchema(
        {
            {"status", {{"enum", {"valid", "unconfirmed", "incomplete", "invalid", "no_recognized_signature"}}}},
            {"mode", constant("offline")},
            {"revocationChecked", constant(false)},
            {"signatureCount", {{"type", "integer"}}},
            {"signatures", {{"type", "array"}, {"maxItems", 64}, {"items", signature}}},
        },
        JSON::array({"status", "mode", "revocationChecked", "signatureCount", "signatures"}));
}

// Unlike a job, this has no pending or failed state: a signing that does not complete is reported
// through the failure branch of the output schema, so all four members can be required.
JSON signingData() {
    return objectSchema({{"state", constant("completed")},
                         {"inputSHA256", textField(1, 64)},
                         {"outputSHA256", textField(1, 64)},
                         {"output", rootReference()}},
                        JSON::array({"state", "inputSHA256", "outputSHA256", "output"}));
}

// The two function pointers build their schemas on demand, so the lambdas used for them must not
// capture anything.
struct Entry {
    const char* name;
    const char* description;
    JSON (*input)();
    // Describes only the "data" member; descriptor adds the envelope around it.
    JSON (*data)();
    // Also decides the open-world hint, which is its opposite.
    bool readOnly;
};

// The branches require different values of "ok", so a result can match at most one of them, as
// oneOf demands. With "ok" false, for instance, the success branch fails on its constant.
JSON descriptor(const Entry& entry) {
    const JSON success = objectSchema({{"schemaVersion", constant(1)}, {"ok", constant(true)}, {"data", entry.data()}},
                                      JSON::array({"schemaVersion", "ok", "data"}));
    const JSON failure = objectSchema({{"schemaVersion", constant(1)}, {"ok", constant(false)}, {"error", error()}},
                                      JSON::array({"schemaVersion", "ok", "error"}));
    return {
        {"name", entry.name},
        {"description", entry.description},
        {"inputSchema", entry.input()},
        {"outputSchema", {{"type", "object"}, {"oneOf", {success, failure}}}},
        {"annotations",
         {{"readOnlyHint", entry.readOnly}, {"destructiveHint", false}, {"openWorldHint", !entry.readOnly}}},
    };
}

// The order here is the order in which tools are listed. The size must equal the number of rows: a
// spare element would have a null name, which isTool would then compare.
const std::array<Entry, 6>& entries() {
    static const std::array<Entry, 6> table = {{
        {"capabilities", "Discover configured root IDs and broker availability without accessing a card.",
         [] { return objectSchema(JSON::object(), JSON::array()); }, capabilitiesData, true},
        {"verify_document", "Offline PDF or XAdES verification. No revocation check; no document text is returned.",
         [] {
             // The detached root is left out of the required list, so a call with just "input"
             // matches.
             return objectSchema({{"input", rootReference()}, {"detachedRootId", textField(1, 64)}},
                                 JSON::array({"input"}));
         },
         verificationData, true},
        {"prepare_signing",
         "Stage one PDF for native user approval. The user selects and reviews the signing card in the app. Never "
         "supply a PIN.",
         signingInput, job, false},
        {"sign_document",
         "Sign a PDF using the locally configured unattended policy and secret provider. Available only with "
         "explicit launch opt-in.",
         signingInput, signingData, false},
        {"get_job", "Read a job created by this helper. A pending job does not imply user approval.", jobInput, job,
         true},
        {"cancel_job", "Request cancellation; an in-progress card operation cannot be undone.", jobInput, job, false},
    }};
    return table;
}

}  // namespace

// Includes sign_document regardless of configuration; respond filters it out when there is no
// unattended transport.
JSON MCPServer::tools() {
    JSON list = JSON::array();
    for (const Entry& entry : entries()) list.push_back(descriptor(entry));
    return list;
}

// An exact, case-sensitive match. It is true for sign_document even when that tool is not offered,
// so toolCall tests the transport separately.
bool MCPServer::isTool(std::string_view name) {
    for (const Entry& entry : entries())
        if (name == entry.name) return true;
    return false;
}

}  // namespace velmora::mcp
