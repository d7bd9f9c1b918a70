// The HTTPS listener against openssl s_client and curl: protocol versions, the portal's name, the
// identity files (today's and the older algorithms, wrong password, random bytes), plain HTTP.
#include "BridgeBench.hpp"

#include "../../VelmoraKit/bridge/BridgeTestSupport.hpp"

using namespace velmora;
using namespace velmora::bridgebench;

namespace {

// Runs the bridge host as a child process and reaches its ports from outside with openssl
// s_client, curl and a raw client, then judges it by the replies, the exit codes and what it wrote
// to its error output. startHost gives the host one identity file and waits for its ready line,
// which carries the HTTP port and, if TLS came up, the HTTPS port. Tests that need TLS assert that
// optional before they dereference it. The last test starts no host and calls the identity search
// directly under a controlled environment.
struct Host {
    std::unique_ptr<Background> process;
    std::uint16_t http = 0;
    std::optional<std::uint16_t> https;
};

Host startHost(const std::string& identityFile, std::vector<std::string> extra = {},
               std::optional<std::string> password = kPassword) {
    std::vector<std::string> argv = {BRIDGEHOST_PATH, "--file-system-routes", "--identity",
                                     identity(identityFile).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Host host;
    host.process = std::make_unique<Background>(
        argv, std::map<std::string, std::optional<std::string>>{{"KAVRO_TLS_P12_PASSWORD", password},
                                                                {"KAVRO_BRIDGE_HOST", kPortalHost}});
    // Without a ready line the ports keep their defaults, 0 and empty. An empty https alone
    // therefore does not say why TLS is off, so the tests that expect it also look for the reason
    // in the host's errors.
    const auto ready = host.process->waitForLine("ready ");
    if (ready) std::tie(host.http, host.https) = readyPorts(*ready);
    return host;
}

test::ProcessResult sClient(std::uint16_t port, const std::string& version) {
    test::ProcessOptions options;
    options.input =
        "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nvelmora: " + kMarker + "\r\n\r\n";
    // -ign_eof keeps s_client reading after its input has ended, until the server closes, so the
    // answer is collected. -verify_return_error turns a failed chain check into a failed run, and
    // security level 0 keeps the client's own level from ruling out old protocol versions.
    return test::run(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), version, "-CAfile",
         identity("ca.pem").string(), "-verify_return_error", "-ign_eof", "-cipher", "DEFAULT:@SECLEVEL=0"},
        options);
}

}  // namespace

TEST(BridgeTLS, ProtocolVersionsWithOpensslSClient) {
    Host host = startHost("localhost.p12");
    ASSERT_TRUE(host.https);
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        const auto r = sClient(*host.https, version);
        EXPECT_EQ(r.exitCode, 0) << version << r.err;
        EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << version;
        EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << version;
        EXPECT_NE(r.out.find("Velmora bridge"), std::string::npos) << version;
    }
    // The same call with an older version must fail in the handshake: a non-zero exit and no HTTP
    // answer at all.
    const auto old = sClient(*host.https, "-tls1_1");
    EXPECT_NE(old.exitCode, 0);
    EXPECT_EQ(old.out.find("HTTP/1.1"), std::string::npos);
    EXPECT_NE(host.process->errors().find("Velmora server replica (https) on https://" + kPortalHost + ":" +
                                          std::to_string(*host.https)),
              std::string::npos);
}

TEST(BridgeTLS, CurlReachesHelloByThePortalName) {
    Host host = startHost("localhost.p12");
    ASSERT_TRUE(host.https);
    const std::string port = std::to_string(*host.https);
    // --resolve maps the portal's name to loopback without DNS, while curl still checks the
    // certificate against that name and sends it as Host. The request carries an Origin instead of
    // the marker, and the answer must echo that origin.
    const auto r = curl({"--cacert", identity("ca.pem").string(), "--resolve", kPortalHost + ":" + port + ":127.0.0.1",
                         "-H", "Origin: https://portal.gov.example", "https://" + kPortalHost + ":" + port + "/hello"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(statusOf(r.out), 200);
    EXPECT_NE(r.out.find("Access-Control-Allow-Origin: https://portal.gov.example\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(r.out), "Velmora bridge");
    // The same name on the HTTP listener, and a rebound name on HTTPS.
    const std::string httpPort = std::to_string(host.http);
    const auto plain = curl({"--resolve", kPortalHost + ":" + httpPort + ":127.0.0.1", "-H", "velmora: " + kMarker,
                             "http://" + kPortalHost + ":" + httpPort + "/hello"});
    EXPECT_EQ(statusOf(plain.out), 200);
    // The URL says localhost, so the TLS name check passes; only the Host header is foreign. The
    // 403 thus comes from the HTTP layer, even though the marker is present.
    const auto rebound =
        curl({"--cacert", identity("ca.pem").string(), "--resolve", "localhost:" + port + ":127.0.0.1", "-H",
              "Host: evil.test:" + port, "-H", "velmora: " + kMarker, "https://localhost:" + port + "/hello"});
    EXPECT_EQ(statusOf(rebound.out), 403);
}

TEST(BridgeTLS, PlainHTTPToTheTLSPortGetsNoAnswer) {
    Host host = startHost("localhost.p12");
    ASSERT_TRUE(host.https);
    bridgetest::Client client(*host.https);
    client.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*host.https) + "\r\nvelmora: " + kMarker +
                "\r\n\r\n");
    bool closed = false;
    const std::string got = client.readAll(std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    // Some bytes may come back, such as a TLS alert, so the test rules out an HTTP answer rather
    // than demanding silence.
    EXPECT_EQ(got.find("HTTP/"), std::string::npos);
}

TEST(BridgeTLS, IdentityFiles) {
    {
        Host legacy = startHost("localhost-legacy.p12");
        ASSERT_TRUE(legacy.https) << "an identity with the older algorithms opens";
        EXPECT_EQ(sClient(*legacy.https, "-tls1_2").exitCode, 0);
    }
    for (const char* broken : {"wrong-password.p12", "random.p12"}) {
        SCOPED_TRACE(broken);
        Host host = startHost(broken);
        EXPECT_EQ(host.https, std::nullopt) << "HTTP serves alone";
        EXPECT_NE(host.process->errors().find("WARNING: could not load the TLS identity — https listener disabled"),
                  std::string::npos);
        // The same broken file with --require-https: instead of a warning and plain HTTP, the host
        // ends with status 1.
        Background required({BRIDGEHOST_PATH, "--identity", identity(broken).string(), "--require-https"},
                            {{"KAVRO_TLS_P12_PASSWORD", kPassword}});
        EXPECT_EQ(required.wait(), 1);
        EXPECT_EQ(required.errors(), "error: The TLS identity (localhost.p12) cannot be opened.\n");
    }
    Background missing({BRIDGEHOST_PATH, "--require-https"});
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_EQ(missing.errors(), "error: The HTTPS listener needs a TLS identity (localhost.p12).\n");
    // A password that is not of the identity password's form is not used.
    Host wrongForm = startHost("localhost.p12", {}, "short");
    // The identity file is the good one; "short" has 5 characters where 50 are required, so the
    // password's form alone turns HTTPS off.
    EXPECT_EQ(wrongForm.https, std::nullopt);
    EXPECT_NE(wrongForm.process->errors().find("KAVRO_TLS_P12_PASSWORD is not 50 letters and digits"),
              std::string::npos);
}

TEST(BridgeTLS, TheIdentitySearchPrefersKAVRO_TLS_P12AndSkipsWhatIsNotAFile) {
    const auto found = [](const std::optional<std::string>& value) {
        test::ScopedEnv env("KAVRO_TLS_P12", value ? value->c_str() : nullptr);
        // Points the data folder at nothing, so an identity in the real user's folder cannot be
        // found in place of the one under test.
        test::ScopedEnv data("XDG_DATA_HOME", "/nonexistent");
        return VelmoraServer::defaultTLSP12();
    };
    EXPECT_EQ(found(identity("localhost.p12").string()), test::readFile(identity("localhost.p12")));
    EXPECT_EQ(found(identity("missing.p12").string()), std::nullopt);
    EXPECT_EQ(found(std::string(VELMORA_BRIDGE_IDENTITIES)), std::nullopt) << "a folder is not read";
    // /dev/zero can be opened but has no end, so the check for a regular file has to come before
    // any attempt to read it whole.
    EXPECT_EQ(found(std::string("/dev/zero")), std::nullopt) << "only regular files";
}
