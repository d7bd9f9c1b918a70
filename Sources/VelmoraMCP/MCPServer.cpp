/*
 * Turns one request frame into at most one reply. handle limits and parses the bytes, respond
 * checks the envelope, the identifier and the metadata in that order and then routes by method
 * name, and toolCall runs the tool. Protocol mistakes become JSON-RPC errors, whereas a tool's own
 * failure is a normal result with isError set. Whether an unattended transport was given decides
 * both the listing and the calling of sign_document.
 */
#include "VelmoraMCP/MCPServer.hpp"

#include "VelmoraMCP/MCPFailure.hpp"

namespace velmora::mcp {

namespace {

// The first `count` Unicode scalars of valid UTF-8 text (the whole text when shorter).
std::string firstScalars(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    // Each round takes one lead byte and the continuation bytes after it, so the cut never splits
    // a character: one scalar of "éa" ends at byte 2.
    for (std::size_t scalars = 0; end < text.size() && scalars < count; ++scalars) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

// Checks only for unexpected keys. An empty object passes, so callers must test for required
// members themselves.
bool keysWithin(const JSON& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (std::string_view a : allowed) found = found || key == a;
        if (!found) return false;
    }
    return true;
}

bool onlyMetadata(const JSON& params) { return params.size() == 1 && params.contains("_meta"); }

JSON resultReply(const JSON& id, JSON result) {
    result["resultType"] = "complete";
    result["_meta"] = {{metadataKey("serverInfo"), {{"name", "orlenda-mcp"}, {"version", "1"}}}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

}  // namespace

MCPServer::MCPServer(Roots roots, std::shared_ptr<MCPApprovalTransport> broker,
                     std::shared_ptr<MCPUnattendedTransport> unattended,
                     std::shared_ptr<const MCPDocumentVerifier> verifier)
    : roots_(std::move(roots)),
      broker_(std::move(broker)),
      unattended_(std::move(unattended)),
      verifier_(verifier ? std::move(verifier) : MCPDocumentVerifier::offline()) {}

bool MCPServer::validIdentifier(std::string_view text) noexcept {
    // The limit counts bytes, which equals characters here because only ASCII is accepted below.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

void MCPServer::disconnect() noexcept {
    if (broker_) broker_->disconnect();
}

std::optional<Bytes> MCPServer::handle(ByteView frame) const noexcept {
    std::optional<JSON> reply;
    // Tested before parsing, so an oversized frame is never parsed and its identifier stays
    // unknown. Exactly 65536 bytes are still accepted.
    if (frame.size() > maximumFrameBytes) {
        reply = errorReply(std::nullopt, -32600, "Request exceeds limit");
    } else {
        const std::optional<JSON> message = parseBounded(frame);
        // A bare value such as 5 is answered as a parse error. An array goes on to respond, which
        // refuses it as an invalid request, so batches are not served.
        if (!message || !(message->is_object() || message->is_array()))
            reply = errorReply(std::nullopt, -32700, "Parse error");
        else
            reply = respond(*message);
    }
    if (!reply) return std::nullopt;
    const std::optional<std::string> text = compactSorted(*reply);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

std::optional<JSON> MCPServer::respond(const JSON& message) const noexcept {
    try {
        // These refusals carry no identifier, because at each of their uses it is unread, absent
        // or unacceptable.
        const auto invalid = [] { return errorReply(std::nullopt, -32600, "Invalid request"); };
        if (!message.is_object()) return invalid();
        const auto jsonrpc = message.find("jsonrpc");
        if (jsonrpc == message.end() || !jsonrpc->is_string() || *jsonrpc != "2.0") return invalid();
        const auto method = message.find("method");
        if (method == message.end() || !method->is_string()) return invalid();
        const auto idMember = message.find("id");
        // Returning here means a message without an identifier runs nothing, even if it names
        // tools/call.
        if (idMember == message.end()) return std::nullopt;  // a notification
        const JSON& id = *idMember;
        if (!acceptableRequestIdentifier(id) || !onlyEnvelopeKeys(message)) return invalid();

        const auto params = message.find("params");
        const JSON* meta = nullptr;
        if (params != message.end() && params->is_object()) {
            const auto found = params->find("_meta");
            if (found != params->end() && found->is_object()) meta = &*found;
        }
        // Set only when both metadata members are present with the right types. A non-null version
        // therefore also proves that params is an object holding a "_meta" object, which every use
        // of *params below relies on.
        const JSON* version = nullptr;
        if (meta != nullptr) {
            const auto v = meta->find(metadataKey("protocolVersion"));
            const auto c = meta->find(metadataKey("clientCapabilities"));
            if (v != meta->end() && v->is_string() && c != meta->end() && c->is_object()) version = &*v;
        }
        if (version == nullptr) return errorReply(id, -32602, "Required request metadata is missing");
        const std::string& requested = version->get_ref<const std::string&>();
        // The match is exact. The echoed version is cut to 64 scalars so that a long one cannot
        // swell the reply.
        if (requested != protocolVersion)
            return errorReply(
                id, -32022, "Unsupported protocol version",
                JSON{{"supported", JSON::array({protocolVersion})}, {"requested", firstScalars(requested, 64)}});

        const std::string& name = method->get_ref<const std::string&>();
        if (name == "server/discover") {
            if (!onlyMetadata(*params)) return errorReply(id, -32602, "Invalid params");
            return resultReply(id, {{"supportedVersions", JSON::array({protocolVersion})},
                                    {"capabilities", {{"tools", JSON::object()}}}});
        }
        if (name == "ping") return resultReply(id, JSON::object());
        if (name == "tools/list") {
            if (!onlyMetadata(*params)) return errorReply(id, -32602, "Invalid params");
            JSON list = JSON::array();
            // The list returned by tools() lives until the loop ends and belongs to this call
            // alone, so its elements can be moved out.
            for (JSON& tool : tools())
                if (unattended_ || tool["name"] != "sign_document") list.push_back(std::move(tool));
            // The native revision has clients cache listings; zero and private promise no caching.
            return resultReply(id, {{"tools", std::move(list)}, {"ttlMs", 0}, {"cacheScope", "private"}});
        }
        if (name == "tools/call") return toolCall(id, *params);
        return errorReply(id, -32601, "Method not found");
    } catch (...) {
        // Tool failures are handled in toolCall; whatever still arrives here ends without a reply,
        // because an exception leaving a noexcept function would end the process.
        return std::nullopt;
    }
}

JSON MCPServer::toolCall(const JSON& id, const JSON& params) const {
    const auto name = params.find("name");
    const auto arguments = params.find("arguments");
    // The order matters: name is dereferenced only after it is known to exist and to be a string.
    // Without an unattended transport, sign_document gets the same answer as an unknown tool.
    const bool callable = keysWithin(params, {"_meta", "name", "arguments"}) && name != params.end() &&
                          name->is_string() && isTool(name->get_ref<const std::string&>()) &&
                          (*name != "sign_document" || unattended_) && arguments != params.end() &&
                          arguments->is_object();
    if (!callable) return errorReply(id, -32602, "Invalid tool call");

    JSON structured;
    try {
        structured = {{"schemaVersion", 1}, {"ok", true}, {"data", dispatch(*name, *arguments)}};
    } catch (...) {
        // The code for any exception that is not an MCPFailure, such as failed allocation. The
        // exception's own text never enters the reply.
        std::string_view code = MCPFailure::rawValue(MCPFailure::Kind::brokerUnavailable);
        try {
            // Rethrows the current exception so that its type can be sorted here; the inner
            // handlers let nothing escape.
            throw;
        } catch (const MCPFailure& failure) {
            code = failure.rawValue();
        } catch (...) {}
        structured = {{"schemaVersion", 1},
                      {"ok", false},
                      {"error", {{"code", code}, {"retryable", false}, {"message", MCPFailure::fixedMessage}}}};
    }
    // The text block repeats the structured content, so it must be written before that value is
    // moved into the reply.
    const std::string text = compactSorted(structured).value_or("{}");
    const auto ok = structured.find("ok");
    const bool isError = !(ok != structured.end() && ok->is_boolean() && ok->get<bool>());
    return resultReply(id, {{"content", JSON::array({{{"type", "text"}, {"text", text}}})},
                            {"structuredContent", std::move(structured)},
                            {"isError", isError}});
}

}  // namespace velmora::mcp
