// Request handling: the envelope, identifier and metadata rules as parsed replies, a few replies
// byte for byte, and the frame limit.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraMCP/MCPServer.hpp"
#include "core/CompilerQuirks.hpp"

#include <gtest/gtest.h>

namespace velmora::mcp {
namespace {

using test::frame;
using test::nativeMeta;
using test::request;
using test::text;

// A server without roots and with both pointers null is enough for the protocol rules. The last
// pointer is the unattended transport, so this server does not offer sign_document.
MCPServer bareServer() { return MCPServer({}, nullptr, nullptr); }

// A missing reply becomes a JSON string, so a comparison with an expected object fails with a
// readable marker instead of reading an empty optional.
JSON reply(const MCPServer& server, const std::string& line) {
    const auto answer = server.handle(frame(line));
    if (!answer) return JSON("(no reply)");
    return JSON::parse(answer->begin(), answer->end());
}

// Has no id member at all, not a null one, which is how the server answers when it refuses a frame
// before accepting its identifier.
JSON error(int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
}

// The identifier is taken as JSON so that numbers and strings both fit, as in error(1, ...) and
// error("r", ...).
JSON error(const JSON& id, int code, const std::string& message) {
    JSON e = error(code, message);
    e["id"] = id;
    return e;
}

// Serialised so that it can be spliced into request lines written by hand.
std::string meta() { return nativeMeta().dump(); }

TEST(MCPServer, MalformedFramesGetErrorsWithoutIdentifier) {
    const MCPServer server = bareServer();
    struct Case {
        std::string line;
        JSON expected;
    };
    // The rows separate two stages. Text that does not parse, a bare scalar, a number too large
    // for a double, invalid UTF-8 and nesting of 65 levels give -32700. Nesting of 64 levels still
    // parses and then fails as -32600 because an array is no request, which also rules out
    // batches. Rows with a readable id of 1 are still answered without it. The last row carries
    // valid metadata, so the unknown member "extra" is the sole reason for its refusal.
    const std::vector<Case> cases = {
        {"", error(-32700, "Parse error")},
        {"{\"jsonrpc\":\"2.0\",", error(-32700, "Parse error")},
        {"\"ping\"", error(-32700, "Parse error")},
        {"7", error(-32700, "Parse error")},
        {"null", error(-32700, "Parse error")},
        {"{\"a\":1e400}", error(-32700, "Parse error")},
        {"{\"a\":\"\xC3\x28\"}", error(-32700, "Parse error")},
        {std::string(65, '[') + std::string(65, ']'), error(-32700, "Parse error")},
        {std::string(64, '[') + std::string(64, ']'), error(-32600, "Invalid request")},
        {"[]", error(-32600, "Invalid request")},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", error(-32600, "Invalid request")},
        {"{\"id\":1,\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":2.0,\"id\":1,\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0 \",\"id\":1,\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":1}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":7.5,\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"ping\"}", error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"" + std::string(129, 'i') + "\",\"method\":\"ping\"}",
         error(-32600, "Invalid request")},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"extra\":0,\"params\":{\"_meta\":" + meta() + "}}",
         error(-32600, "Invalid request")},
    };
    // The line is cut to 120 bytes in the failure message because some rows are mostly filler.
    for (const Case& c : cases) EXPECT_EQ(reply(server, c.line), c.expected) << c.line.substr(0, 120);
}

TEST(MCPServer, NotificationsAreNeverAnswered) {
    const MCPServer server = bareServer();
    // Leaving out the id is what makes these notifications. An unknown method, params of the wrong
    // type and an extra member would each bring an error in a request, but here even the error is
    // withheld.
    for (const std::string& line : {
             std::string("{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}"),
             std::string("{\"jsonrpc\":\"2.0\",\"method\":\"no/such\",\"params\":7,\"extra\":1}"),
             std::string("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}"),
         })
        EXPECT_FALSE(server.handle(frame(line))) << line;
}

TEST(MCPServer, IdentifiersEchoedAsTheyArrived) {
    const MCPServer server = bareServer();
    // These are the accepted edges of the identifier rules: 128 characters where 129 is refused,
    // the empty string, 7.0 where 7.5 is refused, and the largest unsigned 64-bit number. A result
    // in the answer shows that the request got past the metadata check too.
    for (const JSON& id : {JSON(7), JSON(7.0), JSON(-3), JSON("abc"), JSON(std::string(128, 'i')), JSON(""),
                           JSON(1e300), JSON(18446744073709551615ULL)}) {
        const JSON answer = reply(server, request(id, "ping").dump());
        EXPECT_EQ(answer["id"], id) << id.dump();
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
    }
}

TEST(MCPServer, MetadataAndVersionChecks) {
    const MCPServer server = bareServer();
    // Params are spliced in as raw text so that wrong types can be sent, and an empty string
    // leaves the member out altogether. The method is not escaped, so it must not contain quotes.
    const auto line = [](const std::string& method, const std::string& params) {
        return "{\"jsonrpc\":\"2.0\",\"id\":\"r\",\"method\":\"" + method + "\"" +
               (params.empty() ? "" : ",\"params\":" + params) + "}";
    };
    const JSON missing = error("r", -32602, "Required request metadata is missing");
    const std::string p = "io.modelcontextprotocol/protocolVersion";
    const std::string c = "io.modelcontextprotocol/clientCapabilities";
    // Each entry breaks one condition: params and _meta must be objects, the version must be a
    // string and the capabilities an object, both under their full prefixed keys.
    for (const std::string& params : std::vector<std::string>{
             "", "{}", "[]", "\"x\"", "{\"_meta\":[]}", "{\"_meta\":{\"" + p + "\":\"2026-07-28\"}}",
             "{\"_meta\":{\"" + c + "\":{}}}", "{\"_meta\":{\"" + p + "\":20260728,\"" + c + "\":{}}}",
             "{\"_meta\":{\"" + p + "\":\"2026-07-28\",\"" + c + "\":[]}}",
             "{\"_meta\":{\"protocolVersion\":\"2026-07-28\",\"clientCapabilities\":{}}}"}) {
        // The unknown method gets the same answer as the known ones, so metadata is checked before
        // the method is looked up.
        for (const char* method : {"ping", "tools/list", "no/such"})
            EXPECT_EQ(reply(server, line(method, params)), missing) << method << " " << params;
    }
    // The content of the capabilities is arbitrary here, since only their being an object matters.
    const auto versioned = [&](const std::string& version) {
        return "{\"_meta\":{\"" + p + "\":\"" + version + "\",\"" + c + "\":{\"anything\":[1]}}}";
    };
    // The method in this request is unknown as well, yet the version error wins, so the version is
    // also checked before the method.
    JSON old = error("r", -32022, "Unsupported protocol version");
    old["error"]["data"] = {{"supported", {"2026-07-28"}}, {"requested", "2025-11-25"}};
    EXPECT_EQ(reply(server, line("no/such", versioned("2025-11-25"))), old);
    // The echoed version is cut to 64 characters, not bytes. The 60 letters and four two-byte
    // characters make 64 characters in 68 bytes; a cut at 64 bytes would keep just two of the
    // four.
    const std::string longVersion = std::string(60, 'v') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(36, 'w');
    EXPECT_EQ(reply(server, line("ping", versioned(longVersion)))["error"]["data"]["requested"],
              std::string(60, 'v') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(reply(server, line("no/such", versioned("2026-07-28"))), error("r", -32601, "Method not found"));
    // Method names are case-sensitive: "Ping" is not "ping".
    EXPECT_EQ(reply(server, line("Ping", versioned("2026-07-28"))), error("r", -32601, "Method not found"));
}

TEST(MCPServer, MethodsAndTheirParams) {
    const MCPServer server = bareServer();
    const JSON discover = reply(server, request(1, "server/discover").dump());
    EXPECT_EQ(discover["result"]["supportedVersions"], JSON::array({"2026-07-28"}));
    EXPECT_EQ(discover["result"]["capabilities"], JSON({{"tools", JSON::object()}}));
    // Discovery and the tool list refuse params they do not know, including a paging cursor, while
    // ping below accepts an extra one.
    EXPECT_EQ(reply(server, request(1, "server/discover", {{"x", 1}}).dump()), error(1, -32602, "Invalid params"));
    EXPECT_EQ(reply(server, request(1, "tools/list", {{"cursor", "a"}}).dump()), error(1, -32602, "Invalid params"));
    const JSON ping = reply(server, request(1, "ping", {{"extra", 1}}).dump());
    // The two members are resultType and _meta, so the extra parameter is not echoed.
    EXPECT_EQ(ping["result"].size(), 2u) << ping.dump();
    for (const JSON& answer : {discover, ping, reply(server, request(1, "tools/list").dump())}) {
        EXPECT_EQ(answer["result"]["resultType"], "complete");
        EXPECT_EQ(answer["result"]["_meta"],
                  JSON({{"io.modelcontextprotocol/serverInfo", {{"name", "orlenda-mcp"}, {"version", "1"}}}}));
    }
}

TEST(MCPServer, RepliesAreCompactWithSortedKeys) {
    const MCPServer server = bareServer();
    // Compared as bytes because a parsed comparison would accept any key order or spacing.
    EXPECT_EQ(text(server.handle(frame(request(7, "ping").dump()))),
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"_meta\":{\"io.modelcontextprotocol/serverInfo\":"
              "{\"name\":\"orlenda-mcp\",\"version\":\"1\"}},\"resultType\":\"complete\"}}");
    EXPECT_EQ(text(server.handle(frame("[]"))),
              "{\"error\":{\"code\":-32600,\"message\":\"Invalid request\"},\"jsonrpc\":\"2.0\"}");
    // The slash in the identifier must come back unescaped.
    EXPECT_EQ(text(server.handle(frame(request("a/b", "no/such").dump()))),
              "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"a/b\",\"jsonrpc\":\"2.0\"}");
    // The call is well formed but the tool takes no argument "x", so the failure arrives inside a
    // result with isError set, not as a protocol error. The text content holds the same object as
    // structuredContent, serialised once more as a string.
    const std::string call = text(
        server.handle(frame(request(2, "tools/call", {{"name", "capabilities"}, {"arguments", {{"x", 1}}}}).dump())));
    EXPECT_EQ(call,
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"_meta\":{\"io.modelcontextprotocol/serverInfo\":{\"name\":"
              "\"orlenda-mcp\",\"version\":\"1\"}},\"content\":[{\"text\":\"{\\\"error\\\":{\\\"code\\\":\\\"INVALID_"
              "ARGUMENT\\\",\\\"message\\\":\\\"The operation could not be completed.\\\",\\\"retryable\\\":false},"
              "\\\"ok\\\":false,\\\"schemaVersion\\\":1}\",\"type\":\"text\"}],\"isError\":true,\"resultType\":"
              "\"complete\",\"structuredContent\":{\"error\":{\"code\":\"INVALID_ARGUMENT\",\"message\":\"The "
              "operation could not be completed.\",\"retryable\":false},\"ok\":false,\"schemaVersion\":1}}}");
}

TEST(MCPServer, FrameLimit) {
    const MCPServer server = bareServer();
    // A valid request padded with spaces to exactly the limit, then one byte more.
    std::string line = request(9, "ping").dump();
    // The padding goes right after the opening brace, where JSON allows whitespace, so the request
    // stays valid at any length.
    line.insert(1, std::string(MCPServer::maximumFrameBytes - line.size(), ' '));
    // Stops the test if the length is off, since both checks below depend on standing exactly at
    // the limit.
    ASSERT_EQ(line.size(), 65536u);
    EXPECT_EQ(reply(server, line)["id"], 9);
    // One more space makes 65537 bytes. The refusal carries no id, although the frame still holds
    // a valid request with the id 9.
    VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
    line.insert(1, " ");
    VELMORA_GCC12_BOGUS_RESTRICT_END
    EXPECT_EQ(reply(server, line), error(-32600, "Request exceeds limit"));
}

TEST(MCPServer, ToolCallRules) {
    const MCPServer server = bareServer();
    const JSON invalid = error(3, -32602, "Invalid tool call");
    // A call needs a string name, an object of arguments and nothing else. Breaking that shape or
    // naming an unknown tool is a protocol error, unlike a bad argument to a known tool. On this
    // server sign_document counts as unknown.
    for (const JSON& params : {
             JSON{{"name", "capabilities"}},
             JSON{{"name", "capabilities"}, {"arguments", JSON::array()}},
             JSON{{"name", "capabilities"}, {"arguments", "x"}},
             JSON{{"name", "no_such_tool"}, {"arguments", JSON::object()}},
             JSON{{"name", 7}, {"arguments", JSON::object()}},
             JSON{{"arguments", JSON::object()}},
             JSON{{"name", "capabilities"}, {"arguments", JSON::object()}, {"extra", 1}},
             JSON{{"name", "sign_document"}, {"arguments", JSON::object()}},
         })
        EXPECT_EQ(reply(server, request(3, "tools/call", params).dump()), invalid) << params.dump();
    const JSON listed = reply(server, request(1, "tools/list").dump());
    for (const JSON& tool : listed["result"]["tools"]) EXPECT_NE(tool["name"], "sign_document");
    // A client may not keep the list or share it: the same request gives a different list from a
    // server built with an unattended transport.
    EXPECT_EQ(listed["result"]["ttlMs"], 0);
    EXPECT_EQ(listed["result"]["cacheScope"], "private");
}

// Passing an instance is what makes the server offer sign_document. Its one method always throws,
// so a call that reaches it tests how foreign exceptions are translated.
class AnyUnattended : public MCPUnattendedTransport {
public:
    JSON sign(ByteView, const std::string&) override { throw std::runtime_error("not an MCPFailure"); }
};

TEST(MCPServer, UnattendedSigningListedOnlyWhenConfigured) {
    velmora::test::TempDir dir;
    // The call below names this file, so it has to exist under the root for the request to get as
    // far as the transport.
    velmora::test::writeText(dir / "doc.pdf", "%PDF-1.7\n");
    MCPServer::Roots roots;
    // The key is the rootId that callers send; the directory path itself does not appear in the
    // call.
    roots["docs"] = std::make_shared<const TrustedRoot>(dir.path().string(), false);
    const MCPServer server(roots, nullptr, std::make_shared<AnyUnattended>());
    const JSON listed = reply(server, request(1, "tools/list").dump());
    std::vector<std::string> names;
    for (const JSON& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
    // The comparison fixes the order as well as the set, with sign_document placed directly after
    // prepare_signing.
    EXPECT_EQ(names, (std::vector<std::string>{"capabilities", "verify_document", "prepare_signing", "sign_document",
                                               "get_job", "cancel_job"}));
    // Any error that is not a failure code reaches the agent as the broker being unavailable.
    const JSON call = reply(
        server,
        request(2, "tools/call",
                {{"name", "sign_document"},
                 {"arguments", {{"input", {{"rootId", "docs"}, {"relativePath", "doc.pdf"}}}, {"format", "PAdES-T"}}}})
            .dump());
    // The exception does not escape from the server, and its own message is replaced by a fixed
    // code inside an ordinary result.
    EXPECT_EQ(call["result"]["structuredContent"]["error"]["code"], "BROKER_UNAVAILABLE");
    EXPECT_EQ(call["result"]["isError"], true);
}

}  // namespace
}  // namespace velmora::mcp
