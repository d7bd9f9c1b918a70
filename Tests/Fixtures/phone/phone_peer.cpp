// The computer's side of the phone signer as a test program, for a scripted phone on the other end
// of a stream socket: one record link over the socket on --fd (closing the link shuts the socket
// down; the end of the stream closes the link), one JSON object per line on standard output.
//
//   phone_peer --fd N open --identity HEX --phone-key HEX --name TEXT [--sign DIGESTINFO_HEX --cert FILE]
//   phone_peer --fd N pair --identity HEX --name TEXT
//
// open prints {"event":"session","phoneName":...,"certificate":BASE64|null}, then with --sign
// {"signature":HEX}; pair prints {"event":"url","url":...}, one {"event":"code","phone":...,
// "code":...,"attemptsLeft":N|null} per showing of the code, then the session line with "phoneKey"
// (hex). Exit status 0; on failure 1, with a last line naming the error by type and case, such as
// {"error":"PhoneSignerFailure.wrongCode","attemptsLeft":0} (and "remaining" for CardError.wrongPIN).
// Options may come before or after the mode. Hex is read in either case and written upper-case.
#include "phone_peer_phone.hpp"

#include "core/Base64.hpp"
#include "core/Bytes.hpp"
#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "core/SocketIO.hpp"
#include "phone/PhoneSignerComputerPairing.hpp"
#include "phone/PhoneSignerComputerSession.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"
#include "phone/PhoneSignerMessage.hpp"
#include "phone/PhoneSignerRecordLink.hpp"
#include "phone/PhoneSignerRecordStream.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;

namespace {

// The program plays the computer in a phone-signer conversation over an inherited socket and
// reports each step as a JSON line. Arguments are parsed and checked before the socket is used;
// then a reader thread feeds incoming bytes to the record link while the main thread opens or
// pairs a session over it. Errors travel as exceptions up to main, which turns them into one last
// line and exit status 1. Bad arguments have this type of their own, so they are reported as usage
// and not as a protocol failure.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An indent of -1 keeps the object on one line. The replace handler puts a substitute character
// for invalid UTF-8, for instance in a name sent by the phone, where the default would throw. The
// flush is required because the program leaves through _Exit, which need not write out buffered
// output.
void printLine(const nlohmann::json& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Bytes strictHex(const std::string& text, const char* option) {
    if (text.size() % 2 != 0) throw UsageError(std::string(option) + " needs an even number of hex digits");
    Bytes out;
    // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74. The odd-length check above keeps i +
    // 1 inside the text, and an empty text gives no bytes.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]), low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) throw UsageError(std::string(option) + " is not hex");
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

// DER as it is, or the first PEM block.
Bytes readCertificate(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("cannot read " + path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    const auto from = text.find(begin), to = text.find(end);
    // Without both markers the file is taken as DER and returned unchanged, so a file that is
    // neither is not rejected here.
    if (from == std::string::npos || to == std::string::npos) return bytesOf(text);
    std::string body;
    // PEM breaks its base64 into lines, so the white space is dropped before decoding.
    for (char c : text.substr(from + begin.size(), to - from - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    auto der = base64Decode(body);
    if (!der) throw UsageError(path + " holds a broken PEM block");
    return *der;
}

// Four random 32-bit values are written as eight upper-case hex digits each, 32 characters in all.
// Zero padding keeps the length fixed: 0x2A becomes 0000002A. The ninth char of the buffer holds
// the terminator.
std::string freshIdentifier() {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08X", random());
        id += part;
    }
    return id;
}

nlohmann::json sessionLine(const PhoneSignerComputerSession& session, bool withKey) {
    nlohmann::json line = {{"event", "session"}, {"phoneName", session.phoneName()}};
    const auto certificate = session.certificate();
    line["certificate"] = certificate ? nlohmann::json(base64Encode(*certificate)) : nlohmann::json(nullptr);
    // The key is printed only after pairing, where the caller learns it; for open it was given on
    // the command line.
    if (withKey) line["phoneKey"] = hexString(session.phoneKey());
    return line;
}

// The switch has no default, so a compiler can warn when a new kind is added without a name here.
// The names are part of the output, and scripts may compare them. The final return covers a value
// outside the listed kinds.
const char* cardErrorCase(CardError::Kind kind) {
    switch (kind) {
        case CardError::Kind::apduError: return "apduError";
        case CardError::Kind::signFailed: return "signFailed";
        case CardError::Kind::wrongPIN: return "wrongPIN";
        case CardError::Kind::noReader: return "noReader";
        case CardError::Kind::noCard: return "noCard";
        case CardError::Kind::cardNotResponding: return "cardNotResponding";
        case CardError::Kind::macVerificationFailed: return "macVerificationFailed";
        case CardError::Kind::pinBlocked: return "pinBlocked";
        case CardError::Kind::cardChanged: return "cardChanged";
    }
    return "signFailed";
}

// Rethrowing lets the catch clauses sort the error by type. The first matching clause wins, so the
// specific types must stay above std::exception; UsageError, for one, derives from it and would
// otherwise lose its own label.
nlohmann::json errorLine(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PhoneSignerFailure& f) {
        return {{"error", std::string("PhoneSignerFailure.") + f.what()},
                {"attemptsLeft", f.attemptsLeft ? nlohmann::json(*f.attemptsLeft) : nlohmann::json(nullptr)}};
    } catch (const CardError& e) {
        nlohmann::json line = {{"error", std::string("CardError.") + cardErrorCase(e.kind())}};
        // The number of tries left is added only for a wrong PIN, so readers must not expect the
        // field on other card errors.
        if (e.kind() == CardError::Kind::wrongPIN) line["remaining"] = e.remaining();
        return line;
    } catch (const PhoneSignerHandshakeFailure& f) {
        return {{"error", std::string("PhoneSignerHandshakeFailure.") + f.what()}};
    } catch (const PhoneSignerLinkFailure& f) {
        return {{"error", std::string("PhoneSignerLinkFailure.") + f.what()}};
    } catch (const PhoneSignerMessage::CodingFailure& f) {
        return {{"error", std::string("PhoneSignerMessage.CodingFailure.") + f.what()}};
    } catch (const PhoneSignerRecordStream::Failure&) {
        return {{"error", "PhoneSignerRecordStream.Failure.oversized"}};
    } catch (const CancellationError&) {
        return {{"error", "CancellationError"}};
    } catch (const UsageError& e) {
        return {{"error", "usage"}, {"message", e.what()}};
    } catch (const std::exception& e) {
        return {{"error", "Error"}, {"message", e.what()}};
    } catch (...) {
        return {{"error", "Error"}};
    }
}

struct Options {
    std::string mode;
    std::map<std::string, std::string> values;

    // The returned reference points into the map, so it is valid only as long as these Options
    // live. Names are looked up with their dashes, as in "--fd".
    const std::string& required(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) throw UsageError(name + " is missing");
        return it->second;
    }
    bool has(const std::string& name) const { return values.count(name) > 0; }
};

// The first argument without leading dashes is the mode and a second one is an error. The argument
// after an option is taken as its value whatever it looks like, and a repeated option keeps its
// last value.
Options parse(int argc, char** argv) {
    static const std::vector<std::string> known = {"--fd", "--identity", "--phone-key", "--name", "--sign", "--cert"};
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (std::find(known.begin(), known.end(), arg) == known.end()) throw UsageError("unknown option " + arg);
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            options.values[arg] = argv[++i];
        } else if (options.mode.empty()) {
            options.mode = arg;
        } else {
            throw UsageError("unexpected argument " + arg);
        }
    }
    // This also catches a command line without any mode, where the string is still empty.
    if (options.mode != "open" && options.mode != "pair") throw UsageError("the mode is open or pair");
    return options;
}

// The record link over the socket, and the thread that feeds it what arrives.
class SocketLink {
public:
    // The link gets two callbacks on the descriptor, one that writes and one that shuts it down. A
    // refused write is turned into an exception, so it reaches the link as a failure instead of a
    // lost record.
    explicit SocketLink(int fd)
        : fd_(fd),
          link_(std::make_shared<PhoneSignerRecordLink>(
              [fd](ByteView bytes, std::stop_token) {
                  if (!sendAll(fd, bytes)) throw std::runtime_error("the socket refused the write");
              },
              [fd] { ::shutdown(fd, SHUT_RDWR); })),
          reader_([this] { read(); }) {}
    // The order matters: closing the link shuts the socket down, which wakes the blocked read with
    // the end of the stream, and only then can the join return. Joining first could wait for as
    // long as the phone keeps the connection open.
    ~SocketLink() {
        link_->close();
        reader_.join();
    }
    const std::shared_ptr<PhoneSignerRecordLink>& link() const { return link_; }

private:
    void read() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            // A signal may interrupt the read without any fault in the stream, so it is tried
            // again. The end of the stream and other errors both leave the loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            link_->received(ByteView(buffer, static_cast<std::size_t>(n)));
        }
        // Closing from this side tells whoever uses the link that no more records will come. The
        // destructor closes it again later, so the link is closed twice on this path.
        link_->close();
    }

    int fd_;
    std::shared_ptr<PhoneSignerRecordLink> link_;
    // Declared last so that it starts after fd_ and link_ are set, because the thread uses both at
    // once. Members are initialised in the order of declaration.
    std::thread reader_;
};

int run(const Options& options) {
    int fd = -1;
    // std::stoi reports both a non-number and an overflow with kinds of logic_error. A missing
    // --fd throws UsageError, a runtime_error, which passes this handler and keeps its own
    // message.
    try {
        fd = std::stoi(options.required("--fd"));
    } catch (const std::logic_error&) {
        throw UsageError("--fd needs a descriptor number");
    }
    const auto identity =
        PhoneSignerIdentityKey::fromRawRepresentation(strictHex(options.required("--identity"), "--identity"));
    const std::string name = options.required("--name");
    std::optional<Bytes> digestInfo, certificate;
    // Both or neither must be given, in either mode. The signing step below relies on this when it
    // dereferences the certificate after testing only digestInfo. In pair mode the two are
    // accepted but not read.
    if (options.has("--sign") != options.has("--cert")) throw UsageError("--sign and --cert go together");
    if (options.mode == "open" && options.has("--sign")) {
        digestInfo = strictHex(options.required("--sign"), "--sign");
        certificate = readCertificate(options.required("--cert"));
    }
    const Bytes phoneKey = options.mode == "open" ? strictHex(options.required("--phone-key"), "--phone-key") : Bytes{};

    // This must come before the first write: writing to a socket whose peer has gone would
    // otherwise end the process by signal, with no error line printed.
    ignoreSIGPIPEOnce();
    SocketLink socket(fd);
    std::shared_ptr<PhoneSignerComputerSession> session;
    // The guard refers to the session variable itself, so it sees the session assigned further
    // down, or none if opening failed. Being declared after socket, it is destroyed before it: the
    // session closes while the link and its reader thread still exist, also when an exception
    // leaves the function.
    struct Closed {
        std::shared_ptr<PhoneSignerComputerSession>& session;
        ~Closed() {
            if (session) session->close();
        }
    } closed{session};
    if (options.mode == "open") {
        // Only the phone's public identity is known from the command line, so the other fields
        // stay empty.
        const PhoneSignerPeer phone{phoneKey, "", {}, std::nullopt};
        session = PhoneSignerComputerSession::open(socket.link(), identity, phone, name);
        printLine(sessionLine(*session, false));
        if (digestInfo) {
            // Each request gets two new random identifiers. The certificate is named by the
            // lower-case hex of its SHA-256, while the printed signature is upper-case.
            const PhoneSignerSignRequest request(freshIdentifier(), freshIdentifier(), 0, {"document.pdf"},
                                                 std::nullopt, lowerHexString(sha256(*certificate)), *digestInfo);
            const Bytes signature = session->signAndWait(request, *certificate, {});
            printLine({{"signature", hexString(signature)}});
        }
    } else {
        const PhoneSignerComputerPairing pairing(identity, name);
        // The URL has to be out before pair is called, since the phone at the other end needs it
        // to begin.
        printLine({{"event", "url"}, {"url", pairing.pairing().url()}});
        session =
            PhoneSignerComputerSession::pair(socket.link(), pairing, name, [](const PhoneSignerPairingPrompt& prompt) {
                // Runs once for each prompt, so a code shown again after a wrong entry gives
                // another line. A null attemptsLeft means that the prompt carried no count.
                printLine({{"event", "code"},
                           {"phone", prompt.phoneName},
                           {"code", prompt.code},
                           {"attemptsLeft",
                            prompt.attemptsLeft ? nlohmann::json(*prompt.attemptsLeft) : nlohmann::json(nullptr)}});
            });
        printLine(sessionLine(*session, true));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    try {
        // Phone mode is tested on the raw arguments first, because parse would reject a command
        // line that has neither open nor pair as its mode.
        status = phonepeer::isPhoneMode(argc, argv) ? phonepeer::runPhoneMode(argc, argv) : run(parse(argc, argv));
    } catch (...) {
        printLine(errorLine(std::current_exception()));
        status = 1;
    }
    // The session's receive loop and outbox pump are detached and may still be ending; leave
    // without the exit handlers that tear the crypto library down under them. Every line is flushed.
    std::_Exit(status);
}
