// The legacy initialize handshake, metadata injection and reply rewriting, through the adapter and
// the real server behind it.
#include "MCPTestSupport.hpp"
#include "VelmoraMCP/MCPStdioAdapter.hpp"

#include "Support/TestSupport.hpp"
#include "core/CompilerQuirks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::mcp {
namespace {

using test::frame;
using test::request;
using test::text;

// Holds the adapter together with the real server behind it, built with no roots and null
// collaborators. A completed handshake changes how the same adapter answers later lines, so a test
// that needs the initial state makes a new Adapter. server must stay declared above adapter, whose
// initializer uses it.
struct Adapter {
    std::shared_ptr<MCPServer> server = std::make_shared<MCPServer>(MCPServer::Roots{}, nullptr, nullptr);
    MCPStdioAdapter adapter{server};

    // Parses the adapter's answer, or returns a plain JSON string when there is none; replies are
    // objects, so the two cannot be confused. The text goes in exactly as given, which the frame
    // limit test relies on.
    JSON reply(const std::string& line) {
        const auto answer = adapter.handle(frame(line));
        if (!answer) return JSON("(no reply)");
        return JSON::parse(answer->begin(), answer->end());
    }
    JSON reply(const JSON& message) { return reply(message.dump()); }
};

// id is JSON so that tests can pass integers, strings and the fractional 2.5.
JSON initialize(const JSON& id, JSON params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", std::move(params)}};
}

JSON goodInitializeParams() {
    return {{"protocolVersion", "2025-11-25"},
            {"capabilities", JSON::object()},
            {"clientInfo", {{"name", "client"}, {"version", "1.0"}}}};
}

// This refusal echoes the identifier. Requests whose envelope or identifier is unusable get -32600
// without an id instead.
JSON refused(const JSON& id) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32602}, {"message", "Expected a supported legacy initialization"}}}};
}

// Leaves out params and with it "_meta", unlike request(), which puts native metadata into every
// message.
JSON legacyCall(const JSON& id, const std::string& method) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
}

TEST(MCPStdioAdapter, LegacyInitializeAnsweredOnce) {
    Adapter a;
    // Comparing text rather than parsed JSON also fixes the key order and rules out stray
    // whitespace or a trailing newline.
    EXPECT_EQ(text(a.adapter.handle(frame(initialize(1, goodInitializeParams()).dump()))),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
              "\"2025-11-25\",\"serverInfo\":{\"name\":\"orlenda-mcp\",\"version\":\"1\"}}}");
    EXPECT_TRUE(a.adapter.legacyInitialized());
    // These parameters are as good as the first ones; the refusal comes from the handshake having
    // already happened.
    EXPECT_EQ(a.reply(initialize(2, goodInitializeParams())), refused(2));
}

TEST(MCPStdioAdapter, RefusedInitializeLeavesNativeMode) {
    JSON noVersion = goodInitializeParams();
    noVersion["clientInfo"].erase("version");
    JSON native = goodInitializeParams();
    native["protocolVersion"] = "2026-07-28";
    JSON extra = goodInitializeParams();
    extra["other"] = 1;
    JSON capabilitiesArray = goodInitializeParams();
    capabilitiesArray["capabilities"] = JSON::array();
    JSON withMeta = goodInitializeParams();
    withMeta["_meta"] = {{"x", 1}};
    // Each case needs its own adapter, so that a wrongly accepted one cannot make the following
    // cases fail as repeated initializations.
    for (const JSON& params : {noVersion, native, extra, capabilitiesArray, JSON::object(), JSON("x")}) {
        Adapter a;
        EXPECT_EQ(a.reply(initialize("i", params)), refused("i")) << params.dump();
        EXPECT_FALSE(a.adapter.legacyInitialized());
    }
    Adapter a;
    // Missing params are refused too, and the next line succeeds on the same adapter: a refusal
    // does not use up the handshake. "_meta" is tolerated there although the extra key "other" was
    // refused above.
    EXPECT_EQ(a.reply(JSON{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "initialize"}}), refused(5));
    EXPECT_EQ(a.reply(initialize(6, withMeta))["result"]["protocolVersion"], "2025-11-25");
}

TEST(MCPStdioAdapter, InitializeWithoutUsableIdentifier) {
    Adapter a;
    JSON notification = initialize(1, goodInitializeParams());
    notification.erase("id");
    EXPECT_EQ(a.reply(notification), JSON("(no reply)"));
    EXPECT_FALSE(a.adapter.legacyInitialized());
    // The server refuses what the adapter cannot answer, without echoing the identifier.
    const JSON invalid = {{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}};
    // A fractional number is no usable identifier, so the reply has no id at all, even though the
    // parameters are good.
    EXPECT_EQ(a.reply(initialize(2.5, goodInitializeParams())), invalid);
    JSON extraKey = initialize(3, goodInitializeParams());
    extraKey["more"] = true;
    EXPECT_EQ(a.reply(extraKey), invalid);
    EXPECT_FALSE(a.adapter.legacyInitialized());
}

TEST(MCPStdioAdapter, LegacyRequestsGetMetadataAndOlderResults) {
    Adapter a;
    // Everything below depends on this handshake. Its reply is dropped; if it failed, the listing
    // would have no result and the assertion after it would stop the test.
    a.reply(initialize(0, goodInitializeParams()));
    const JSON listed = a.reply(legacyCall(1, "tools/list"));
    ASSERT_TRUE(listed.contains("result")) << listed.dump();
    EXPECT_EQ(listed["result"].size(), 1u) << "only the tools, as the older revision knows them";
    // This server lists five tools, one fewer than the static MCPServer::tools() returns.
    EXPECT_EQ(listed["result"]["tools"].size(), 5u);
    EXPECT_EQ(a.reply(legacyCall(2, "ping")), JSON({{"jsonrpc", "2.0"}, {"id", 2}, {"result", JSON::object()}}));

    // A request that carries its own version is passed unchanged.
    const JSON native = a.reply(request(3, "ping"));
    EXPECT_EQ(native["result"]["resultType"], "complete");
    EXPECT_TRUE(native["result"].contains("_meta"));
    JSON old = request(4, "ping");
    // The older revision is accepted in initialize but not as a request's own version, even after
    // the handshake and although the error's supported list names it.
    old["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2025-11-25";
    const JSON version = a.reply(old);
    EXPECT_EQ(version["error"]["code"], -32022);
    EXPECT_EQ(version["error"]["data"]["supported"], JSON::array({"2026-07-28", "2025-11-25"}));
    EXPECT_EQ(version["error"]["data"]["requested"], "2025-11-25");

    // Other "_meta" keys stay; the injected ones replace what was there.
    JSON call = legacyCall(5, "tools/call");
    // There is no protocolVersion key here, so the request still counts as legacy. The 7 is no
    // capabilities object; the call succeeds because the injected value takes its place.
    call["params"] = {{"name", "capabilities"},
                      {"arguments", JSON::object()},
                      {"_meta", {{"progressToken", 1}, {"io.modelcontextprotocol/clientCapabilities", 7}}}};
    const JSON called = a.reply(call);
    EXPECT_EQ(called["result"]["isError"], false) << called.dump();
    EXPECT_FALSE(called["result"].contains("resultType"));
}

TEST(MCPStdioAdapter, MalformedLegacyParams) {
    Adapter a;
    a.reply(initialize(0, goodInitializeParams()));
    const JSON invalidParams = {
        {"jsonrpc", "2.0"}, {"id", "p"}, {"error", {{"code", -32602}, {"message", "Invalid params"}}}};
    // Metadata can only be added to an object, so string params, and below an array as "_meta",
    // are refused with the identifier echoed.
    JSON stringParams = legacyCall("p", "tools/list");
    stringParams["params"] = "x";
    EXPECT_EQ(a.reply(stringParams), invalidParams);
    JSON arrayMeta = legacyCall("p", "tools/list");
    arrayMeta["params"] = {{"_meta", JSON::array()}};
    EXPECT_EQ(a.reply(arrayMeta), invalidParams);
    // An identifier the server would refuse is never echoed.
    const JSON invalid = {{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}};
    // Both variants keep the bad params and add a bad envelope. The envelope error wins, which
    // shows that it is judged before the params.
    JSON badId = stringParams;
    badId["id"] = JSON::object({{"x", 1}});
    EXPECT_EQ(a.reply(badId), invalid);
    JSON extraKey = stringParams;
    extraKey["extra"] = 1;
    EXPECT_EQ(a.reply(extraKey), invalid);
}

TEST(MCPStdioAdapter, NativeClientsPassThrough) {
    Adapter a;
    const JSON discover = a.reply(request(1, "server/discover"));
    EXPECT_EQ(discover["result"]["supportedVersions"], JSON::array({"2026-07-28", "2025-11-25"}));
    EXPECT_EQ(discover["result"]["resultType"], "complete");
    EXPECT_TRUE(discover["result"].contains("_meta"));
    const JSON listed = a.reply(request(2, "tools/list"));
    EXPECT_EQ(listed["result"]["ttlMs"], 0);
    // Without a legacy handshake a request without metadata is the server's to refuse.
    EXPECT_EQ(a.reply(legacyCall(3, "ping"))["error"]["code"], -32602);
    // For lines that are no valid request, the adapter must give byte for byte what its own server
    // gives when asked directly.
    for (const std::string& line :
         {std::string(""), std::string("[]"), std::string("{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}")})
        EXPECT_EQ(text(a.adapter.handle(frame(line))), text(a.server->handle(frame(line)))) << line;
    EXPECT_EQ(a.reply(JSON{{"jsonrpc", "2.0"}, {"method", "ping"}}), JSON("(no reply)"));
}

// The limit is the line's as received: injected metadata must not push a legal line over it.
TEST(MCPStdioAdapter, FrameLimitAppliesToTheLineAsReceived) {
    Adapter a;
    a.reply(initialize(0, goodInitializeParams()));
    std::string line = legacyCall(8, "ping").dump();
    // Index 1 is just after the opening brace, where JSON allows spaces. The padding brings the
    // line to exactly the limit, so any metadata added inside the adapter makes the message longer
    // than 65536 bytes, yet it must be answered.
    line.insert(1, std::string(MCPServer::maximumFrameBytes - line.size(), ' '));
    ASSERT_EQ(line.size(), 65536u);
    EXPECT_EQ(a.reply(line), JSON({{"jsonrpc", "2.0"}, {"id", 8}, {"result", JSON::object()}}));
    // One more space gives 65537 bytes, the first refused length. The reply carries no id although
    // the line contains one.
    VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
    line.insert(1, " ");
    VELMORA_GCC12_BOGUS_RESTRICT_END
    EXPECT_EQ(a.reply(line),
              JSON({{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Request exceeds limit"}}}}));
}

// Written from the tool descriptions by someone who has not read the catalogue's code.
TEST(MCPStdioAdapter, LegacyListingMatchesTheGoldenListing) {
    const auto golden = velmora::test::fixture("mcp/golden-tools-list-legacy.json");
    ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
    Adapter a;
    ASSERT_TRUE(a.reply(initialize(1, goodInitializeParams())).contains("result"));
    const JSON answer = a.reply(legacyCall(2, "tools/list"));
    // The whole result is compared, so a native member left in by the adapter fails here as well
    // as a changed tool.
    EXPECT_EQ(answer["result"], JSON::parse(velmora::test::readText(golden))) << answer.dump();
}

}  // namespace
}  // namespace velmora::mcp
