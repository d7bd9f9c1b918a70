// bridgehost: a small program that embeds VelmoraServer the way a host does, for tests driven from
// outside (a browser, a native client, curl). See README.md for its options and its line protocol.
#include "bridge/BridgeOriginPolicy.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/OneShot.hpp"
#include "core/VmLog.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

using namespace velmora;

namespace {

// The program runs one VelmoraServer and lets another process steer it by lines on standard input,
// with answers and server events as lines on standard output. Options are parsed first, then the
// server is created, its callbacks are set, and it is started. After that the main loop reads
// commands: open creates a session whose job blocks on a one-shot outcome, and finish or fail
// resolves that outcome by session id. This mutex keeps lines whole when callbacks and the main
// loop write at the same time.
std::mutex outputLock;

// The flush is needed because standard output is usually a pipe here and would be buffered in
// blocks, leaving the driver waiting for a line already written. The lock is not recursive, so
// don't call this while holding outputLock.
void emit(const std::string& line) {
    std::scoped_lock guard(outputLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// No value means the file could not be opened; an empty file gives empty bytes, so callers can
// tell the two apart.
std::optional<Bytes> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Status 2 marks bad options or unreadable input files, while main returns 1 when the server does
// not start.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bridgehost: %s\n", message.c_str());
    std::exit(2);
}

std::uint16_t port(const std::string& text) {
    const unsigned long value = std::stoul(text);
    // Without this check the cast would wrap: 65536 would become port 0.
    if (value > 65535) fail("port out of range: " + text);
    return static_cast<std::uint16_t>(value);
}

nlohmann::json optionalText(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

// The raw PKCS#1 v1.5 signature of a DigestInfo with an RSA key in a PEM file: a remote card in software.
Bytes signDigestInfo(const std::string& keyFile, ByteView digestInfo) {
    FILE* file = std::fopen(keyFile.c_str(), "r");
    if (!file) throw std::runtime_error("cannot read " + keyFile);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) throw std::runtime_error("not a private key: " + keyFile);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // The key size is the largest signature possible, 256 bytes for a 2048-bit RSA key. The length
    // goes in as the buffer's capacity and comes back as the bytes written, to which the result is
    // cut below.
    Bytes signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t length = signature.size();
    // No digest is set on the context, so OpenSSL pads the given bytes and signs them as they are;
    // the caller's DigestInfo must already be complete. The chain stops at the first failing step,
    // and a null context counts as one.
    const bool ok = context && EVP_PKEY_sign_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_sign(context, signature.data(), &length, digestInfo.data(), digestInfo.size()) == 1;
    // Both objects are released before the result is checked, so the throw below leaks neither.
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("the remote card's key cannot sign");
    signature.resize(length);
    return signature;
}

struct Outcome {
    bool ok = true;
    std::string text;
};

}  // namespace

int main(int argc, char** argv) {
    // Log lines go to standard error, which keeps standard output for the line protocol. The
    // newline is added first so that each line leaves in one write.
    VmLog::setSink([](VmLog::Level, std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stderr);
    });

    std::optional<std::string> policyFile, identityFile, authorize, eventsFile, remoteKey;
    std::optional<Bytes> remoteCertificate;
    std::uint16_t httpPort = 0, httpsPort = 0;
    bool requireHTTPS = false, fileSystemRoutes = false, legacy = false;
    std::optional<std::vector<SigningService::CertificateSummary>> demo;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Taking a value moves i onto it, so the loop goes on after it: with the option at
        // argv[3], the value is argv[4] and parsing resumes at argv[5]. This is also why argv[i]
        // in the error messages below names the file just taken.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(option + " needs a value");
            return argv[++i];
        };
        if (option == "--policy")
            policyFile = value();
        else if (option == "--http-port")
            httpPort = port(value());
        else if (option == "--https-port")
            httpsPort = port(value());
        else if (option == "--identity")
            identityFile = value();
        else if (option == "--require-https")
            requireHTTPS = true;
        else if (option == "--demo-certificate") {
            const auto der = readFile(value());
            if (!der) fail("cannot read " + std::string(argv[i]));
            // The list stays absent unless the option is given, and every repetition of the option
            // adds one more certificate to it.
            if (!demo) demo.emplace();
            demo->emplace_back(*der);
        } else if (option == "--file-system-routes")
            fileSystemRoutes = true;
        else if (option == "--legacy")
            legacy = true;
        else if (option == "--authorize") {
            authorize = value();
            if (*authorize != "allow" && *authorize != "deny") fail("--authorize takes allow or deny");
        } else if (option == "--remote-card") {
            // This option takes two values, the certificate file and then the key file. Both are
            // set or the program has exited, so the code below may dereference remoteKey after
            // testing only remoteCertificate.
            remoteCertificate = readFile(value());
            if (!remoteCertificate) fail("cannot read " + std::string(argv[i]));
            remoteKey = value();
        } else if (option == "--events")
            eventsFile = value();
        else
            fail("unknown option " + option);
    }

    BridgeOriginPolicy policy = BridgeOriginPolicy::vendorDefault();
    if (policyFile) {
        const auto text = readFile(*policyFile);
        if (!text) fail("cannot read " + *policyFile);
        policy = BridgeOriginPolicy::fromPropertiesText(std::string(text->begin(), text->end()));
    }
    std::optional<Bytes> identity;
    if (identityFile) {
        identity = readFile(*identityFile);
        if (!identity) fail("cannot read " + *identityFile);
    }

    auto server = VelmoraServer::create(policy, identity, httpPort, httpsPort, fileSystemRoutes, legacy, demo);
    std::shared_ptr<std::ofstream> events;
    // The stream is shared because the callback is a copyable function object and an ofstream
    // cannot be copied. Append mode keeps the lines of earlier runs.
    if (eventsFile) events = std::make_shared<std::ofstream>(*eventsFile, std::ios::app);
    server->onEvent = [events](const BridgeEvent& e) {
        const std::string line = nlohmann::json{
            {"origin", optionalText(e.origin)},
            {"method", e.method},
            {"path", e.path},
            {"status", e.status}}.dump();
        if (events) {
            // The file is written under the same lock as standard output. The other branch must
            // not take it, because emit locks it itself.
            std::scoped_lock guard(outputLock);
            *events << line << std::endl;
        } else {
            emit("event " + line);
        }
    };
    if (authorize) {
        const bool allow = *authorize == "allow";
        server->authorize = [allow](const BridgeRequest& r) {
            emit("authorize " + nlohmann::json{{"origin", optionalText(r.origin)},
                                               {"operation", BridgeRequest::rawValue(r.operation)},
                                               {"documentCount", r.documentCount()}}
                                    .dump());
            return allow ? BridgeDecision::allow() : BridgeDecision::deny();
        };
    }

    if (remoteCertificate) {
        // The certificate and the key's path are copied into the callback. The key file is opened
        // anew for each signature, so a missing or bad key shows up only when something is signed.
        server->remoteCard = [certificate = *remoteCertificate, key = *remoteKey] {
            return std::optional<VelmoraServer::RemoteCard>(
                VelmoraServer::RemoteCard{SigningService::CertificateSummary(certificate),
                                          [key](ByteView digestInfo, const BridgeRequest&, const std::string&) {
                                              return signDigestInfo(key, digestInfo);
                                          }});
        };
    }

    // The ports are asked from the server, so this must run after a successful start. A dash
    // stands in the HTTPS place when that listener is not running.
    const auto announce = [&] {
        emit("ready http=" + std::to_string(server->httpPort()) +
             " https=" + (server->httpsRunning() ? std::to_string(server->httpsPort()) : std::string("-")));
    };
    try {
        server->start(requireHTTPS);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    announce();

    std::mutex lock;  // guards outcomes
    std::map<std::string, std::shared_ptr<OneShot<Outcome>>> outcomes;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "open") {
            // A failed extraction at the end of the line leaves the string untouched, so the
            // default prefix holds when the command names only an origin.
            std::string origin, prefix = "/sign/data/PKCS11/";
            words >> origin >> prefix;
            auto outcome = std::make_shared<OneShot<Outcome>>();
            // The job holds the server weakly, so a job still waiting for its outcome does not
            // keep the server alive.
            std::weak_ptr<VelmoraServer> weak = server;
            VelmoraServer::Job job = [outcome, weak](const std::string&, VelmoraServer::Session& session) {
                // The job blocks here until finish or fail names its session, or until standard
                // input ends.
                const Outcome done = outcome->wait();
                auto self = weak.lock();
                if (done.ok || !self) {
                    session.payload = done.text;
                    return;
                }
                // The failure is recorded against a request, and the job has none of its own, so
                // it builds one for signData with the other fields empty.
                const BridgeRequest request(std::nullopt, BridgeRequest::Operation::signData, std::nullopt, {},
                                            std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
                self->recordJobFailure(session, std::make_exception_ptr(std::runtime_error(done.text)), request,
                                       VelmoraServer::AnswerForm::json);
            };
            // The session is opened on the server's queue, and sync returns its result, so the
            // lambda may use the locals by reference.
            const Bytes created = server->queue().sync(
                [&] { return server->openBridgeSession(origin, job, server->ownOrigin(false), prefix); });
            const std::string text(created.begin(), created.end());
            // The marker is 11 characters long, so idAt lands on the id itself: from "sessionId:
            // ab12" followed by CRLF, the id is ab12.
            const auto idAt = text.find("sessionId: ") + 11;
            const std::string id = text.substr(idAt, text.find("\r\n", idAt) - idAt);
            {
                std::scoped_lock guard(lock);
                outcomes[id] = outcome;
            }
            emit("session " + id + " " + server->ownOrigin(false) + prefix + id);
        } else if (command == "finish" || command == "fail") {
            std::string id, rest;
            words >> id;
            // Skipping the blanks first and then reading to the end keeps spaces inside the text:
            // "finish ab12 two words" gives id ab12 and rest "two words". Without a text, rest
            // stays empty.
            std::getline(words >> std::ws, rest);
            std::shared_ptr<OneShot<Outcome>> outcome;
            {
                std::scoped_lock guard(lock);
                if (auto it = outcomes.find(id); it != outcomes.end()) {
                    outcome = it->second;
                    // Removing the entry means each outcome is resolved once; a second finish for
                    // the same id is answered with unknown. The job still has its own shared
                    // pointer.
                    outcomes.erase(it);
                }
            }
            if (outcome) outcome->resolve(Outcome{command == "finish", rest});
            emit(outcome ? "done " + id : "unknown " + id);
        } else if (command == "stop") {
            server->stop();
            emit("stopped");
        } else if (command == "start") {
            // Unlike at program start, a failure here is reported as a line and the loop goes on,
            // so the driver can try again.
            try {
                server->start(requireHTTPS);
                announce();
            } catch (const std::exception& e) {
                emit(std::string("error ") + e.what());
            }
        } else if (!command.empty()) {
            emit("unknown command " + command);
        }
    }
    // End of input: unblock waiting jobs, then leave.
    {
        std::scoped_lock guard(lock);
        // This comes before the stop below, so that no job is still waiting for an outcome nobody
        // can send any more.
        for (auto& [id, outcome] : outcomes) outcome->resolve(Outcome{false, "host closed"});
    }
    server->stop();
    return 0;
}
