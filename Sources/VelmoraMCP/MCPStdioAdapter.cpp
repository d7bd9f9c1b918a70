/*
 * Lets clients of two protocol revisions use the same server. handle answers initialize through
 * legacyInitialize and gives other well-formed requests to the server's respond. Once the old
 * handshake has succeeded, requests that name no version get the required metadata added and their
 * results lose the newer fields. Frames it cannot interpret go to the server unchanged, so the
 * server words the refusal. The only state is legacyInitialized_, which is set once and never
 * cleared, so frames must be handled in order.
 */
#include "VelmoraMCP/MCPStdioAdapter.hpp"

namespace velmora::mcp {

namespace {

// The server names only the newer revision; this list replaces its own in discovery results and
// version errors.
JSON supportedVersions() { return JSON::array({protocolVersion, legacyProtocolVersion}); }

std::optional<Bytes> written(const JSON& reply) {
    const std::optional<std::string> text = compactSorted(reply);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

bool isString(const JSON& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

bool isObject(const JSON& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_object();
}

}  // namespace

void MCPStdioAdapter::disconnect() noexcept { server_->disconnect(); }

std::optional<Bytes> MCPStdioAdapter::handle(ByteView frame) noexcept {
    try {
        // The frame limit is the line's as received: the request written again below may be longer.
        if (frame.size() > MCPServer::maximumFrameBytes) return server_->handle(frame);
        std::optional<JSON> parsed = parseBounded(frame);
        if (!parsed || !parsed->is_object()) return server_->handle(frame);
        JSON request = std::move(*parsed);
        const auto jsonrpc = request.find("jsonrpc");
        const auto method = request.find("method");
        if (jsonrpc == request.end() || *jsonrpc != "2.0" || method == request.end() || !method->is_string())
            return server_->handle(frame);
        // Applies to initialize too: without an identifier it gets no reply and does not complete
        // the handshake.
        if (!request.contains("id")) return std::nullopt;
        const std::string methodName = method->get<std::string>();
        // Params of the wrong type become an empty object in this copy. The request keeps the
        // original, which the malformed check below needs.
        JSON params = isObject(request, "params") ? request["params"] : JSON::object();

        if (methodName == "initialize") return legacyInitialize(request, params, frame);

        bool inject = false;
        // The choice is made per request: after the old handshake, a request naming its own
        // protocol version is passed on as it stands and its result keeps the newer fields.
        if (legacyInitialized_) {
            const bool ownVersion =
                isObject(params, "_meta") && params["_meta"].contains(metadataKey("protocolVersion"));
            inject = !ownVersion;
        }
        if (inject) {
            // Without this check the injection would hide the mistake: a ping whose params are [1]
            // would have them replaced by an object and succeed.
            const bool paramsMalformed = request.contains("params") && !request["params"].is_object();
            const bool metaMalformed = params.contains("_meta") && !params["_meta"].is_object();
            if (paramsMalformed || metaMalformed) {
                // Only an identifier the server would accept is echoed; anything else is the server's to refuse.
                if (acceptableRequestIdentifier(request["id"]) && onlyEnvelopeKeys(request))
                    return written(errorReply(request["id"], -32602, "Invalid params"));
                return server_->handle(frame);
            }
            // Other members the client put in "_meta" are kept; the two protocol keys are
            // overwritten.
            JSON meta = params.contains("_meta") ? params["_meta"] : JSON::object();
            meta[metadataKey("protocolVersion")] = protocolVersion;
            meta[metadataKey("clientCapabilities")] = JSON::object();
            params["_meta"] = std::move(meta);
            request["params"] = std::move(params);
        }

        // respond does not apply the frame limit, so metadata added to a request near 65536 bytes
        // cannot get it refused.
        std::optional<JSON> reply = server_->respond(request);
        if (!reply || !reply->is_object()) return std::nullopt;
        if (isObject(*reply, "result")) {
            JSON& result = (*reply)["result"];
            if (methodName == "server/discover") result["supportedVersions"] = supportedVersions();
            // A tools/list result, for example, is left with "tools" alone.
            if (inject) {
                // The older revision's results carry none of the newer fields.
                for (const char* key : {"resultType", "_meta", "ttlMs", "cacheScope"}) result.erase(key);
            }
        }
        if (isObject(*reply, "error")) {
            JSON& error = (*reply)["error"];
            const auto code = error.find("code");
            if (code != error.end() && code->is_number_integer() && *code == -32022 && isObject(error, "data"))
                error["data"]["supported"] = supportedVersions();
        }
        return written(*reply);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Bytes> MCPStdioAdapter::legacyInitialize(const JSON& request, const JSON& params, ByteView frame) {
    // The request is const here, so looking up a missing key would be undefined; handle has
    // already made sure "id" exists.
    const JSON& id = request["id"];
    if (!acceptableRequestIdentifier(id) || !onlyEnvelopeKeys(request)) return server_->handle(frame);
    const auto refused = [&] { return written(errorReply(id, -32602, "Expected a supported legacy initialization")); };
    // A second handshake is refused, but the first one stays in force.
    if (legacyInitialized_) return refused();
    for (const auto& [key, value] : params.items())
        if (key != "protocolVersion" && key != "capabilities" && key != "clientInfo" && key != "_meta")
            return refused();
    // Only the exact older version is accepted; no other version is negotiated.
    if (!isString(params, "protocolVersion") || params["protocolVersion"] != legacyVersion) return refused();
    if (!isObject(params, "capabilities") || !isObject(params, "clientInfo")) return refused();
    const JSON& client = params["clientInfo"];
    if (!isString(client, "name") || !isString(client, "version")) return refused();

    // Set after the last check, so a refused attempt changes nothing and the client may try again.
    legacyInitialized_ = true;
    return written({{"jsonrpc", "2.0"},
                    {"id", id},
                    {"result",
                     {{"protocolVersion", legacyVersion},
                      {"capabilities", {{"tools", JSON::object()}}},
                      {"serverInfo", {{"name", "orlenda-mcp"}, {"version", "1"}}}}}});
}

}  // namespace velmora::mcp
