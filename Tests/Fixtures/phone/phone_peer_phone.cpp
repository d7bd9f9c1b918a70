// phone_peer's phone mode: the library's phone session with a scripted host, for a scripted computer
// on the other end of a stream socket. One record link over the socket on --fd (closing the link
// shuts the socket down; the end of the stream closes the link), one JSON object per line on
// standard output, each flushed at once.
//
//   phone_peer phone --fd N --identity HEX [--computer HEX]... [--pairing-url URL] --name TEXT
//       [--cert FILE --key FILE] [--code DIGITS]... [--code-stdin] [--hold]
//
// The host's certificate is the DER file --cert (none without it); its sign reports waitingForCard
// and signing and returns `openssl pkeyutl -sign -inkey KEY` over the DigestInfo, or with --hold
// waits until cancelled; its pairing code is the next --code (none when they run out), or with
// --code-stdin the next line of standard input (none at its end). Lines:
// {"event":"connected","name":TEXT|null}, {"event":"codeRequest","attemptsLeft":N|null} (before the
// code is awaited), {"event":"paired","computerKey":HEX,"name":TEXT}, then {"event":"end"} and exit
// status 0, or {"error":"<Type>.<case>"} and exit status 1.
#include "phone_peer_phone.hpp"

#include "core/Bytes.hpp"
#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "core/SocketIO.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"
#include "phone/PhoneSignerMessage.hpp"
#include "phone/PhoneSignerPhoneSession.hpp"
#include "phone/PhoneSignerRecordLink.hpp"
#include "phone/PhoneSignerRecordStream.hpp"

#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::phonepeer {

namespace {

class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::mutex outputLock;

void printLine(const nlohmann::json& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::scoped_lock guard(outputLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

struct Options {
    int fd = -1;
    Bytes identity;
    std::vector<Bytes> computers;
    std::optional<std::string> pairingURL;
    std::optional<std::string> name;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::deque<std::string> codes;
    bool codeStdin = false;
    bool hold = false;
};

Bytes hexArgument(const std::string& text, const char* option) {
    std::optional<Bytes> bytes = strictHex<Bytes>(text);
    if (!bytes || bytes->empty()) throw UsageError(std::string(option) + " takes hex");
    return *bytes;
}

Options parse(int argc, char** argv) {
    Options options;
    bool sawMode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " takes a value");
            return argv[++i];
        };
        if (arg == "phone" && !sawMode) {
            sawMode = true;
        } else if (arg == "--fd") {
            options.fd = std::stoi(value());
        } else if (arg == "--identity") {
            options.identity = hexArgument(value(), "--identity");
        } else if (arg == "--computer") {
            options.computers.push_back(hexArgument(value(), "--computer"));
        } else if (arg == "--pairing-url") {
            options.pairingURL = value();
        } else if (arg == "--name") {
            options.name = value();
        } else if (arg == "--cert") {
            options.cert = value();
        } else if (arg == "--key") {
            options.key = value();
        } else if (arg == "--code") {
            options.codes.push_back(value());
        } else if (arg == "--code-stdin") {
            options.codeStdin = true;
        } else if (arg == "--hold") {
            options.hold = true;
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (options.fd < 0) throw UsageError("--fd is required");
    if (options.identity.empty()) throw UsageError("--identity is required");
    if (!options.name) throw UsageError("--name is required");
    if (options.cert.has_value() != options.key.has_value()) throw UsageError("--cert and --key go together");
    return options;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One line of standard input without its line end; none at the end of the input. The wait ends with
// CancellationError when `stop` is requested.
std::optional<std::string> readLine(std::stop_token stop) {
    int wake[2];
    if (pipe(wake) != 0) throw std::runtime_error("pipe");
    std::stop_callback onStop(stop, [&] { (void)!write(wake[1], "x", 1); });
    std::string line;
    std::optional<std::string> result;
    bool cancelled = false;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            cancelled = true;
            break;
        }
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end of the input: the user gave up
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            result = line;
            break;
        }
        line.push_back(c);
    }
    close(wake[0]);
    close(wake[1]);
    if (cancelled) throw CancellationError();
    return result;
}

// Until cancelled.
[[noreturn]] void holdUntilCancelled(std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    never.wait(guard, stop, [] { return false; });
    throw CancellationError();
}

Bytes opensslSign(const std::string& key, ByteView digestInfo) {
    test::ProcessOptions process;
    process.input.assign(digestInfo.begin(), digestInfo.end());
    const test::ProcessResult result = test::run({"openssl", "pkeyutl", "-sign", "-inkey", key}, process);
    if (result.exitCode != 0) throw CardError::signFailed("openssl pkeyutl -sign failed");
    return bytesOf(result.out);
}

nlohmann::json nameOrNull(const std::optional<PhoneSignerPeer>& peer) {
    return peer ? nlohmann::json(peer->name) : nlohmann::json(nullptr);
}

PhoneSignerPhoneHost makeHost(Options& options) {
    PhoneSignerPhoneHost host;
    host.phoneName = *options.name;
    std::optional<Bytes> certificate;
    if (options.cert) certificate = readFile(*options.cert);
    host.certificate = [certificate](std::stop_token) { return certificate; };
    host.sign = [key = options.key, hold = options.hold](const PhoneSignerSignRequest& request, const PhoneSignerPeer&,
                                                         const PhoneSignerPhoneHost::Progress& progress,
                                                         std::stop_token stop) -> Bytes {
        if (hold) holdUntilCancelled(stop);
        progress(PhoneSignerStage::waitingForCard);
        progress(PhoneSignerStage::signing);
        if (!key) throw CardError::noCard();
        return opensslSign(*key, request.digestInfo);
    };
    auto codes = std::make_shared<std::deque<std::string>>(options.codes);
    auto codesLock = std::make_shared<std::mutex>();
    host.pairingCode = [codes, codesLock, fromStdin = options.codeStdin](
                           const PhoneSignerPeer&, std::optional<int> attemptsLeft,
                           std::stop_token stop) -> std::optional<std::string> {
        printLine({{"event", "codeRequest"},
                   {"attemptsLeft", attemptsLeft ? nlohmann::json(*attemptsLeft) : nlohmann::json(nullptr)}});
        if (fromStdin) return readLine(stop);
        std::scoped_lock guard(*codesLock);
        if (codes->empty()) return std::nullopt;
        std::string code = codes->front();
        codes->pop_front();
        return code;
    };
    host.paired = [](const PhoneSignerPeer& computer, std::stop_token) {
        printLine({{"event", "paired"}, {"computerKey", hexString(computer.key)}, {"name", computer.name}});
    };
    host.connected = [](const std::optional<PhoneSignerPeer>& computer) {
        printLine({{"event", "connected"}, {"name", nameOrNull(computer)}});
    };
    // The phone's card and name never change here: a stream that stays open until the session ends.
    auto changes = std::make_shared<PhoneSignerIdentityChanges>();
    host.identityChanges = [changes] { return changes; };
    return host;
}

// The record link over the socket: a reader thread feeds it; closing it shuts the socket down.
struct SocketLink {
    int fd;
    std::shared_ptr<PhoneSignerRecordLink> link;
    std::thread reader;

    explicit SocketLink(int fd) : fd(fd) {
        link = std::make_shared<PhoneSignerRecordLink>(
            [fd](ByteView bytes, std::stop_token) {
                if (!sendAll(fd, bytes)) throw PhoneSignerLinkFailure::closed();
            },
            [fd] { shutdown(fd, SHUT_RDWR); });
        reader = std::thread([fd, link = link] {
            std::uint8_t buffer[4096];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                link->received(ByteView(buffer, static_cast<std::size_t>(n)));
            }
            link->close();
        });
    }
    ~SocketLink() {
        link->close();
        if (reader.joinable()) reader.join();
    }
};

nlohmann::json errorLine(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PhoneSignerHandshakeFailure& e) {
        return {{"error", std::string("PhoneSignerHandshakeFailure.") + e.what()}};
    } catch (const PhoneSignerLinkFailure& e) {
        return {{"error", std::string("PhoneSignerLinkFailure.") + e.what()}};
    } catch (const PhoneSignerMessage::CodingFailure& e) {
        return {{"error", std::string("PhoneSignerMessage.CodingFailure.") + e.what()}};
    } catch (const PhoneSignerRecordStream::Failure&) {
        return {{"error", "PhoneSignerRecordStream.Failure.oversized"}};
    } catch (const CancellationError&) {
        return {{"error", "CancellationError"}};
    } catch (const UsageError& e) {
        return {{"error", "usage"}, {"message", e.what()}};
    } catch (const std::exception& e) {
        return {{"error", "other"}, {"message", e.what()}};
    } catch (...) {
        return {{"error", "other"}};
    }
}

}  // namespace

bool isPhoneMode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fd") {
            ++i;  // its value
            continue;
        }
        return arg == "phone";
    }
    return false;
}

int runPhoneMode(int argc, char** argv) {
    try {
        Options options = parse(argc, argv);
        ignoreSIGPIPEOnce();
        const PhoneSignerIdentityKey identity = PhoneSignerIdentityKey::fromRawRepresentation(options.identity);
        std::vector<PhoneSignerPeer> computers;
        for (const Bytes& key : options.computers)
            computers.push_back(PhoneSignerPeer{key, "stored", std::chrono::system_clock::now(), std::nullopt});
        std::optional<PhoneSignerPairingOffer> pairing;
        if (options.pairingURL) {
            pairing = PhoneSignerPairingOffer::fromURL(*options.pairingURL);
            if (!pairing) throw UsageError("--pairing-url holds no pairing offer");
        }
        const PhoneSignerPhoneHost host = makeHost(options);
        SocketLink socket(options.fd);
        PhoneSignerPhoneSession::serve(socket.link, identity, computers, pairing, host);
        printLine({{"event", "end"}});
        return 0;
    } catch (...) {
        printLine(errorLine(std::current_exception()));
        return 1;
    }
}

}  // namespace velmora::phonepeer
