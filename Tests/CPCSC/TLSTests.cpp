// TLS server contexts from PKCS#12 identities, driven by `openssl s_client` over loopback.
#include "CPCSC/CryptoPeers.hpp"

#include "cpcsc.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace velmora::test {
namespace {

// These tests check a TLS server built through the C API from PKCS#12 identities against a real
// `openssl s_client`. The suite setup makes a CA, a leaf and two identity files once with the
// openssl tool, and the tests share them. Each handshake test loads an identity, starts a
// one-connection listener whose thread accepts and answers, runs the client to its end, and joins
// the thread before looking at the outcome. The remaining tests feed unusable identities and null
// handles to the API and need no network.
constexpr int kDeadlineMs = 30000;

// The flags are set in the order the connection advances, so connected without handshake means TCP
// was accepted but TLS was refused. If no client turns up in time, nothing here changes from its
// default.
struct ServerOutcome {
    bool connected = false;
    bool handshake = false;
    std::string received;
};

// One TLS connection on an ephemeral loopback port: answers the first line with "pong".
class OneShotServer {
public:
    // The server context is borrowed: the caller must keep it alive until the thread has been
    // joined. The tests do so by declaring the Server before the listener, so it is destroyed
    // after it.
    explicit OneShotServer(c_tls_server* server) : server_(server) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t length = sizeof addr;
        // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back
        // into addr. The socket is already listening before the thread starts, so a client may
        // connect at once, even before accept4 runs.
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listenFd_, 1) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        // After finish() the thread is no longer joinable, so this join matters only when a test
        // leaves early. The descriptor is closed after the join because serve() polls and accepts
        // on it.
        if (thread_.joinable()) thread_.join();
        if (listenFd_ >= 0) close(listenFd_);
    }

    int port() const { return port_; }
    // Joining first makes outcome_ readable without a lock, since the thread that writes it has
    // ended. Call it once at most: a second join on the same thread would throw.
    const ServerOutcome& finish() {
        thread_.join();
        return outcome_;
    }

private:
    void serve() {
        pollfd p{listenFd_, POLLIN, 0};
        // Waiting with a limit lets the thread end, and the join return, even if the client never
        // connects.
        if (poll(&p, 1, kDeadlineMs) != 1) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        outcome_.connected = true;
        // 30000 / 1000 gives 30 whole seconds. The limit applies to each blocking receive or send,
        // not to the whole conversation.
        timeval timeout{kDeadlineMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        c_tls_session* session = c_tls_accept(server_, fd);
        if (session != nullptr) {
            outcome_.handshake = true;
            uint8_t buffer[256];
            // A record may carry only part of the line, so chunks are added until a newline has
            // arrived. A result of zero or less ends the loop with whatever was received, and the
            // test's comparison then shows the difference.
            while (outcome_.received.find('\n') == std::string::npos) {
                int32_t n = c_tls_read(session, buffer, sizeof buffer);
                if (n <= 0) break;
                outcome_.received.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
            }
            const char reply[] = "pong\n";
            // sizeof counts the terminating NUL, so 6 - 1 = 5 bytes go out.
            c_tls_write(session, reinterpret_cast<const uint8_t*>(reply), sizeof reply - 1);
            c_tls_close(session);
        }
        // Reached after a failed handshake as well, so the client sees the end of the stream
        // instead of waiting.
        close(fd);
    }

    c_tls_server* server_;
    int listenFd_ = -1;
    int port_ = 0;
    ServerOutcome outcome_;
    std::thread thread_;
};

struct ServerDeleter {
    void operator()(c_tls_server* s) const { c_tls_server_free(s); }
};
using Server = std::unique_ptr<c_tls_server, ServerDeleter>;

class NativeTLS : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test process
        dir_ = std::make_unique<TempDir>();
        auto path = [](const std::string& name) { return (*dir_ / name).string(); };
        // The self-signed CA must exist before the leaf request can be signed with it. The -nodes
        // option leaves the keys unencrypted, so no command stops to ask for a passphrase.
        runChecked({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-subj", "/CN=Velmora Test CA", "-days",
                    "2", "-keyout", path("ca.key"), "-out", path("ca.pem")});
        runChecked({"openssl", "req", "-new", "-nodes", "-newkey", "rsa:2048", "-subj", "/CN=localhost", "-keyout",
                    path("leaf.key"), "-out", path("leaf.csr")});
        runChecked({"openssl", "x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                    "-CAcreateserial", "-days", "2", "-out", path("leaf.pem")});
        std::vector<std::string> exportArgs{"openssl",
                                            "pkcs12",
                                            "-export",
                                            "-inkey",
                                            path("leaf.key"),
                                            "-in",
                                            path("leaf.pem"),
                                            "-certfile",
                                            path("ca.pem"),
                                            "-passout",
                                            "pass:" + std::string(kPassword)};
        // Both files hold the same key and certificates under the same password. They differ only
        // in the encryption: -legacy selects the old PKCS#12 algorithms, which OpenSSL 3 keeps
        // partly in its separate legacy provider.
        auto modern = exportArgs, legacy = exportArgs;
        modern.insert(modern.end(), {"-out", path("modern.p12")});
        legacy.insert(legacy.end(), {"-legacy", "-out", path("legacy.p12")});
        runChecked(modern);
        runChecked(legacy);
        modern_ = readFile(*dir_ / "modern.p12");
        legacy_ = readFile(*dir_ / "legacy.p12");
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static Server load(const Buffer& p12, const char* password) {
        return Server(c_tls_server_new(p12.data(), p12.size(), password));
    }

    // The -ign_eof option keeps s_client connected after its short input has ended, so it can
    // still receive the reply; it leaves when the server closes. Extra options are appended last.
    static ProcessResult connect(int port, const std::vector<std::string>& extra) {
        std::vector<std::string> argv{"openssl",     "s_client",  "-connect", "127.0.0.1:" + std::to_string(port),
                                      "-servername", "localhost", "-ign_eof", "-showcerts"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessOptions options;
        options.input = "ping\n";
        return run(argv, options);
    }

    static constexpr const char* kPassword = "p12 password";
    static inline std::unique_ptr<TempDir> dir_;
    static inline Buffer modern_, legacy_;
};

TEST_F(NativeTLS, HandshakeOverTLS12WithTheWholeChain) {
    Server server = load(modern_, kPassword);
    ASSERT_NE(nullptr, server);
    OneShotServer listener(server.get());
    ProcessResult client = connect(listener.port(), {"-tls1_2"});
    const ServerOutcome& outcome = listener.finish();

    EXPECT_EQ(0, client.exitCode) << client.err;
    EXPECT_TRUE(outcome.handshake);
    EXPECT_EQ("ping\n", outcome.received);
    EXPECT_NE(std::string::npos, client.out.find("pong")) << client.out;
    EXPECT_NE(std::string::npos, client.out.find("Protocol  : TLSv1.2")) << client.out;
    EXPECT_NE(std::string::npos, client.out.find(" 0 s:CN = localhost")) << client.out;
    // Depth 1 in the client's listing is the CA, which shows that the server sends the extra
    // certificate from the PKCS#12 file and not just its own leaf.
    EXPECT_NE(std::string::npos, client.out.find(" 1 s:CN = Velmora Test CA")) << client.out;
}

TEST_F(NativeTLS, RefusesTLS11) {
    Server server = load(modern_, kPassword);
    ASSERT_NE(nullptr, server);
    OneShotServer listener(server.get());
    // Security level 0 lets the client offer TLS 1.1, so the refusal is the server's.
    ProcessResult client = connect(listener.port(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    const ServerOutcome& outcome = listener.finish();

    EXPECT_NE(0, client.exitCode);
    // A connection that was accepted but has no handshake rules out a client that failed before
    // reaching the server.
    EXPECT_TRUE(outcome.connected);
    EXPECT_FALSE(outcome.handshake);
    EXPECT_NE(std::string::npos, (client.out + client.err).find("alert protocol version")) << client.err;
}

TEST_F(NativeTLS, LegacyIdentityLoadsWithoutTouchingTheDefaultContext) {
    Server server = load(legacy_, kPassword);
    ASSERT_NE(nullptr, server);
    // A null context means the process-wide default one. Reading the old algorithms must not have
    // loaded the legacy provider there, where it would affect other OpenSSL users in the process.
    EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));

    OneShotServer listener(server.get());
    ProcessResult client = connect(listener.port(), {"-tls1_2"});
    const ServerOutcome& outcome = listener.finish();
    EXPECT_EQ(0, client.exitCode) << client.err;
    EXPECT_TRUE(outcome.handshake);
    EXPECT_NE(std::string::npos, client.out.find("pong")) << client.out;
}

TEST_F(NativeTLS, UnusableIdentitiesGiveNull) {
    EXPECT_EQ(nullptr, load(modern_, "wrong password"));
    EXPECT_EQ(nullptr, load(legacy_, "wrong password"));
    EXPECT_EQ(nullptr, load(modern_, ""));
    Buffer truncated(modern_.begin(), modern_.begin() + static_cast<std::ptrdiff_t>(modern_.size() / 2));
    EXPECT_EQ(nullptr, load(truncated, kPassword));
    EXPECT_EQ(nullptr, load(bytesOf("not a PKCS#12 file"), kPassword));
    // The last two cases split pointer and length: a null pointer with a length of 10, then a
    // valid pointer with a length of 0.
    EXPECT_EQ(nullptr, c_tls_server_new(nullptr, 10, kPassword));
    EXPECT_EQ(nullptr, c_tls_server_new(modern_.data(), 0, kPassword));
}

TEST_F(NativeTLS, NullSessionsAreHarmless) {
    uint8_t buffer[4] = {0};
    EXPECT_EQ(nullptr, c_tls_accept(nullptr, 0));
    EXPECT_EQ(-1, c_tls_read(nullptr, buffer, 4));
    EXPECT_EQ(-1, c_tls_write(nullptr, buffer, 4));
    c_tls_close(nullptr);
    c_tls_server_free(nullptr);
}

}  // namespace
}  // namespace velmora::test
