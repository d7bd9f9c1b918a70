// orlenda server and the test host as processes: the port table, --quiet, a port in use, the
// portal host setting, the Host check with curl, and recovery after running out of descriptors.
#include "BridgeBench.hpp"

#include "../../VelmoraKit/bridge/BridgeTestSupport.hpp"

using namespace velmora;
using namespace velmora::bridgebench;

namespace {

// Settings for a server that can open its TLS identity and has no portal host configured. An entry
// holding std::nullopt leaves that variable out of the child's environment, so a value set in the
// developer's shell can't leak in. Each call returns a fresh map, which a test may change before
// passing it on.
std::map<std::string, std::optional<std::string>> identityEnv() {
    return {{"KAVRO_TLS_P12", identity("localhost.p12").string()},
            {"KAVRO_TLS_P12_PASSWORD", kPassword},
            {"KAVRO_BRIDGE_HOST", std::nullopt}};
}

// Writes the request by hand with a loopback Host and the client marker, and reads the answer for
// up to ten seconds. It asserts nothing itself: the outcome goes to ok, true only for status 200
// with the exact greeting, so callers can retry while a server is still starting or recovering.
std::string hello(std::uint16_t port, bool* ok = nullptr) {
    bridgetest::Client client(port);
    client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nvelmora: " + kMarker +
                "\r\n\r\n");
    const std::string answer = client.readAll(std::chrono::seconds(10));
    if (ok) *ok = statusOf(answer) == 200 && bodyOf(answer) == "Velmora bridge";
    return answer;
}

}  // namespace

// Each operand is judged by itself, and one that is no valid port falls back to the default of its
// own position. So "x" with b gives the default HTTP port and b, 70000 is above 65535 and falls
// back too, while "+" before a still reads as a and "-1" does not count.
TEST(OrlendaServer, PortOperands) {
    const std::uint16_t a = freePort(), b = freePort();
    struct Case {
        std::vector<std::string> operands;
        std::uint16_t http, https;
    } cases[] = {
        {{std::to_string(a), std::to_string(b)}, a, b},
        {{"x", std::to_string(b)}, VelmoraServer::defaultHTTPPort, b},
        {{std::to_string(a)}, a, VelmoraServer::defaultHTTPSPort},
        {{"70000", std::to_string(b)}, VelmoraServer::defaultHTTPPort, b},
        {{"+" + std::to_string(a), "-1"}, a, VelmoraServer::defaultHTTPSPort},
        {{}, VelmoraServer::defaultHTTPPort, VelmoraServer::defaultHTTPSPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operands.empty() ? "server" : c.operands.front());
        // Only a default port can be occupied by something else on this machine, so a and b are
        // left out of the check. The case without operands needs both defaults free.
        if ((c.http != a && portTaken(c.http)) || (c.https != b && portTaken(c.https))) {
            std::cout << "default port in use here; case skipped\n";
            continue;
        }
        std::vector<std::string> argv = {ORLENDA_PATH, "server"};
        argv.insert(argv.end(), c.operands.begin(), c.operands.end());
        // Lives for one pass of the loop, because the following cases listen on a or b again.
        Background server(argv, identityEnv());
        // The wait is given the beginning of a line and returns the whole line, so the comparison
        // also pins the port printed.
        EXPECT_EQ(server.waitForLine("Velmora server replica (http)"),
                  "Velmora server replica (http) on http://127.0.0.1:" + std::to_string(c.http));
        EXPECT_EQ(server.waitForLine("Velmora server replica (https)"),
                  "Velmora server replica (https) on https://127.0.0.1:" + std::to_string(c.https));
        EXPECT_EQ(server.waitForLine("Ctrl+C"), "Ctrl+C to stop. Card operations will be performed on demand.");
        bool ok = false;
        hello(c.http, &ok);
        EXPECT_TRUE(ok);
    }
}

// With --quiet there is no startup line to wait for, so readiness is found by asking repeatedly,
// with at most 100 pauses of 50 ms, or 5 seconds of sleep.
TEST(OrlendaServer, QuietWritesNothingAndStillServes) {
    const std::uint16_t port = freePort();
    Background server({ORLENDA_PATH, "--quiet", "server", std::to_string(port), std::to_string(freePort())},
                      identityEnv());
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
        hello(port, &ok);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ok);
    // Checked after a request was answered, so both the startup and the serving have had their
    // chance to print.
    EXPECT_EQ(server.output(), "");
    EXPECT_EQ(server.errors(), "");
}

TEST(OrlendaServer, APortInUseEndsWithAnErrorLineAndStatus1) {
    // Declared before the server so that the port stays occupied for as long as the server exists.
    HeldPort held;
    Background server({ORLENDA_PATH, "server", std::to_string(held.port())}, identityEnv());
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.errors(), "error: bind: Address already in use\n");
    // The failure shows up twice: the listener's log line on standard output and the final error
    // line on standard error.
    EXPECT_NE(server.output().find("[ERR] listener :" + std::to_string(held.port()) +
                                   " failed: bind: Address already in use"),
              std::string::npos);
}

TEST(OrlendaServer, APortalHostThatIsNoPlainDNSNameIsRefused) {
    auto env = identityEnv();
    env["KAVRO_BRIDGE_HOST"] = "evil.test/x";
    Background server({ORLENDA_PATH, "server", std::to_string(freePort()), std::to_string(freePort())}, env);
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.errors(), "error: KAVRO_BRIDGE_HOST is not a plain DNS name: \"evil.test/x\"\n");
}

// A failed TLS identity is not fatal: the https listener is dropped with a warning, and the
// process goes on over HTTP.
TEST(OrlendaServer, NoPasswordAndAnIdentityThatDoesNotOpenNamesBothSettings) {
    auto env = identityEnv();
    env["KAVRO_TLS_P12_PASSWORD"] = std::nullopt;
    const std::uint16_t port = freePort();
    Background server({ORLENDA_PATH, "server", std::to_string(port), std::to_string(freePort())}, env);
    EXPECT_TRUE(server.waitForLine("WARNING: could not load the TLS identity — https listener disabled"));
    EXPECT_EQ(server.waitForLine("The TLS identity password"),
              "The TLS identity password is not set: build with -DVELMORA_TLS_P12_PASSWORD or set "
              "KAVRO_TLS_P12_PASSWORD");
    bool ok = false;
    hello(port, &ok);
    EXPECT_TRUE(ok) << "HTTP serves alone";
}

// DNS rebinding: a page of another site that resolves its own name to 127.0.0.1 sends that name.
TEST(BridgeHost, RebindingHostIsRefusedWithCurl) {
    Background host(
        {BRIDGEHOST_PATH, "--demo-certificate", (std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der").string()});
    const auto ready = host.waitForLine("ready ");
    ASSERT_TRUE(ready);
    const std::uint16_t port = readyPorts(*ready).first;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/certificates";
    const auto evil = curl({"-H", "Host: evil.test:" + std::to_string(port), "-H", "velmora: " + kMarker, url});
    EXPECT_EQ(statusOf(evil.out), 403);
    EXPECT_EQ(bodyOf(evil.out), "{\"error\":\"host not allowed\"}");
    // Without these headers a browser keeps the answer from a page of another origin.
    EXPECT_EQ(evil.out.find("Access-Control"), std::string::npos);
    const auto good = curl({"-H", "Host: 127.0.0.1:" + std::to_string(port), "-H", "velmora: " + kMarker, url});
    EXPECT_EQ(statusOf(good.out), 200);
    EXPECT_NE(bodyOf(good.out).find("\"certificateModel\":[{"), std::string::npos);
    EXPECT_TRUE(
        host.waitForLine("event {\"method\":\"GET\",\"origin\":null,\"path\":\"/certificates\",\"status\":403}"));
}

TEST(BridgeHost, AnswersAgainAfterRunningOutOfDescriptors) {
    // prlimit sets the limit and then runs the host under it, so this process can still open all
    // its client sockets.
    Background host({"prlimit", "--nofile=32:32", BRIDGEHOST_PATH, "--file-system-routes"});
    const auto ready = host.waitForLine("ready ");
    ASSERT_TRUE(ready);
    const std::uint16_t port = readyPorts(*ready).first;
    {
        // More connections than the process has descriptors: the accept loop meets EMFILE.
        std::vector<std::unique_ptr<bridgetest::Client>> flood;
        // 60 clients against 32 descriptors. The vector keeps them open through the pause, and the
        // end of the block closes them together, which gives the host its descriptors back.
        for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<bridgetest::Client>(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool ok = false;
    // Recovery may take a while: up to 100 tries with 100 ms between them.
    for (int i = 0; i < 100 && !ok; ++i) {
        hello(port, &ok);
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ok);
}

TEST(BridgeHost, SessionsDrivenFromStandardInput) {
    Background host({BRIDGEHOST_PATH});
    const auto ready = host.waitForLine("ready ");
    ASSERT_TRUE(ready);
    const std::uint16_t port = readyPorts(*ready).first;
    host.sendLine("open *");
    const auto session = host.waitForLine("session ");
    ASSERT_TRUE(session);
    // "session " is 8 characters long and the identifier takes the next 24; the comparison below
    // fails if the line holds more or less than that.
    const std::string id = session->substr(8, 24);
    EXPECT_EQ(*session, "session " + id + " http://127.0.0.1:" + std::to_string(port) + "/sign/data/PKCS11/" + id);
    auto poll = [&] {
        return curl(
            {"-H", "velmora: " + kMarker, "http://127.0.0.1:" + std::to_string(port) + "/sign/data/PKCS11/" + id});
    };
    // curl blocks this thread until the answer comes, so the failure is sent from a second one,
    // 300 ms later, to reach a GET that is already waiting. Keep ASSERT macros out of the stretch
    // before join: an early return would destroy a joinable thread, which terminates the program.
    std::thread finisher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        host.sendLine("fail " + id + " card gone");
    });
    const auto failed = poll();
    finisher.join();
    EXPECT_EQ(statusOf(failed.out), 400);
    EXPECT_NE(failed.out.find("error: card gone\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(failed.out), "{\"error\":\"card gone\"}");
    // The first GET took the session's result, so the same address now finds nothing.
    EXPECT_EQ(statusOf(poll().out), 404);
}
