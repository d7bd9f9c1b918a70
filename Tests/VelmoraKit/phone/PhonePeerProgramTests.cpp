// The phone_peer test program's command line and output, against the minimal phone of these tests
// over a socket pair: what a scripted phone in another language relies on.
#include "core/Base64.hpp"
#include "core/BlockingQueue.hpp"
#include "core/SocketIO.hpp"
#include "phone/PhoneSignerPairingOffer.hpp"
#include "phone/PhoneSignerRecordLink.hpp"

#include "VelmoraKit/phone/SessionPeers.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

using namespace velmora;
using namespace velmora::test;
using M = PhoneSignerMessage;
using Code = PhoneSignerFailureCode;

namespace {

// Two of the tests append 32 bytes to these 19, which gives the 51-byte DigestInfo that they pass
// in hex after --sign.
const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// phone_peer on one end of a socket pair (as its fd 3); this end is a record link for the phone.
class PeerProcess {
public:
    // Starts the program, then two threads: reader_ feeds what arrives on the socket to the record
    // link, and lines_ turns the program's standard output into queued lines. A test can so talk
    // over link() and read line() without either stream blocking the other.
    explicit PeerProcess(const std::vector<std::string>& arguments) {
        int sockets[2], out[2];
        // Close-on-exec keeps this end of the pair and the pipe's reading end out of the executed
        // program, which should hold only its own ends.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("socketpair");
        std::vector<std::string> argv = {VELMORA_PHONE_PEER, "--fd", "3"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;  // made before the fork: the child only calls what is safe there
        // The pointers lead into argv's strings, so argv must not change from here until the fork.
        // The null added last is the end mark that execv requires.
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        pid_ = ::fork();
        // Only a failed execv reaches _exit(127), which exitStatus() then returns as 127. _exit
        // also skips the exit handlers and buffered output that the child copied from the test
        // process.
        if (pid_ == 0) {
            ::dup2(sockets[1], 3);  // dup2 clears close-on-exec on the copy
            ::dup2(out[1], 1);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(sockets[1]);
        ::close(out[1]);
        // The parent has just closed its copies of the child's ends. If it kept the pipe's writing
        // end, the read in lines_ would never return 0 after the program exits, and the
        // destructor's join would hang.
        fd_ = sockets[0];
        out_ = out[0];
        // Writing to a socket whose other end has gone can raise SIGPIPE, which by default ends
        // the whole test process. Ignored, it leaves a failed write that can be reported as an
        // exception.
        ignoreSIGPIPEOnce();
        // Closing the link shuts the socket down but leaves the descriptor open: reader_ may be
        // blocked in read on it, and shutdown makes that read return. The destructor closes the
        // number after both joins.
        link_ = std::make_shared<PhoneSignerRecordLink>(
            [fd = fd_](ByteView bytes, std::stop_token) {
                if (!sendAll(fd, bytes)) throw std::runtime_error("write");
            },
            [fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
        reader_ = std::thread([this] {
            std::uint8_t buffer[4096];
            ssize_t n;
            while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) link_->received(ByteView(buffer, std::size_t(n)));
            link_->close();
        });
        // A read may end in the middle of a line or hold several, so pending keeps the unfinished
        // tail: after {"a":1}, a newline and {"b", the first object is pushed and {"b" waits for
        // more. A tail that never gets its newline is dropped.
        lines_ = std::thread([this] {
            std::string pending;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(out_, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, std::size_t(n));
                for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                    output.push(pending.substr(0, at));
                    pending.erase(0, at + 1);
                }
            }
            // Marks the end of the output, so that line() fails the test instead of waiting for a
            // line that cannot come.
            output.finish();
        });
    }
    // The order matters. Closing the link ends the program's input, so a program still waiting for
    // the phone can exit and be reaped. Its exit ends the output that lines_ reads, and the
    // descriptors go last because the threads use them.
    ~PeerProcess() {
        link_->close();
        (void)exitStatus();
        reader_.join();
        lines_.join();
        ::close(fd_);
        ::close(out_);
    }

    std::shared_ptr<PhoneSignerLink> link() const { return link_; }
    // Takes the next line in printed order, waiting if needed. When the output has ended it
    // records a failure and returns a null value, so the test continues to its own comparison.
    nlohmann::json line() {
        auto text = output.next();
        EXPECT_TRUE(text) << "phone_peer printed nothing more";
        return text ? nlohmann::json::parse(*text) : nlohmann::json();
    }
    // Waits for the program once and keeps the result, since a reaped process cannot be waited for
    // again and the destructor calls this too. An end by signal gives 128 plus its number, for
    // example 137 for signal 9.
    int exitStatus() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return status_;
    }
    BlockingQueue<std::string> output;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int fd_ = -1, out_ = -1;
    std::shared_ptr<PhoneSignerRecordLink> link_;
    std::thread reader_, lines_;
};

// The program is started with this computer key, so the phone played by the test can name its
// public key in advance as a known computer.
struct Bench {
    TempDir dir;
    PhoneSignerIdentityKey computer;
    Bytes certificate = readFile(cms::pki("holder.der"));
    std::string identityHex() const { return hexString(computer.rawRepresentation()); }
};

}  // namespace

TEST(PhonePeerProgram, OpensAndSignsWhatOpensslVerifies) {
    Bench bench;
    Bytes digestInfo = sha256Prefix;
    append(digestInfo, sha256(bytesOf("document")));
    {
        // Bad usage is refused before anything is sent.
        PeerProcess usage({"open", "--name", "Laptop"});
        EXPECT_EQ(usage.line()["error"], "usage");
        EXPECT_EQ(usage.exitStatus(), 1);
    }
    // Made without a link, only for its identity: the public key must be on the command line
    // before the process and its link exist. The session below takes over the same identity before
    // it answers the offer.
    TestPhone real(nullptr);
    PeerProcess open({"open", "--identity", bench.identityHex(), "--phone-key", hexString(real.identity.publicKey()),
                      "--name", "Laptop", "--sign", hexString(digestInfo), "--cert", cms::pki("holder.pem").string()});
    TestPhone session(open.link());
    session.identity = real.identity;
    session.answerOffer({bench.computer.publicKey()});
    EXPECT_EQ(session.receive(), M::hello("Laptop", 1));
    session.send(M::identity(bench.certificate, "Pixel"));
    EXPECT_EQ(open.line(),
              nlohmann::json(
                  {{"event", "session"}, {"phoneName", "Pixel"}, {"certificate", base64Encode(bench.certificate)}}));
    const M sign = session.receive();
    // The pointer leads into sign, which therefore has to stay a named variable for as long as
    // request is used.
    const auto* request = std::get_if<M::Sign>(&sign.value);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->request.digestInfo, digestInfo);
    EXPECT_TRUE(request->request.isWellFormed());
    const Bytes signature = cms::softwareSign(bench.dir, digestInfo);
    // Progress prints no line: the next one read below is already the signature.
    session.send(M::progress(request->request.id, PhoneSignerStage::signing));
    session.send(M::signature(request->request.id, signature, bench.certificate));
    const auto line = open.line();
    EXPECT_EQ(line, nlohmann::json({{"signature", hexString(signature)}}));
    EXPECT_EQ(open.exitStatus(), 0);
    // openssl agrees that the signature printed is over the DigestInfo given.
    writeFile(bench.dir / "di.bin", digestInfo);
    writeFile(bench.dir / "sig.bin", unhex(line["signature"].get<std::string>()));
    // No digest is named, so openssl takes the 51 bytes as they are and does not hash them again.
    runChecked({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", cms::pki("holder.pem").string(), "-pkeyopt",
                "rsa_padding_mode:pkcs1", "-in", (bench.dir / "di.bin").string(), "-sigfile",
                (bench.dir / "sig.bin").string()});
}

TEST(PhonePeerProgram, FailuresAreTheLastLine) {
    Bench bench;
    Bytes digestInfo = sha256Prefix;
    // Any 32 bytes will do in place of a hash, because no signature is made in this test.
    append(digestInfo, Bytes(32, 0x11));
    const PhoneSignerIdentityKey phoneIdentity;
    const auto openArgs = [&](bool sign) {
        std::vector<std::string> args = {
            "open",   "--identity", bench.identityHex(), "--phone-key", hexString(phoneIdentity.publicKey()),
            "--name", "Laptop"};
        if (sign) args.insert(args.end(), {"--sign", hexString(digestInfo), "--cert", cms::pki("holder.der").string()});
        return args;
    };
    {
        PeerProcess peer(openArgs(false));
        (void)peer.link()->receive();
        // This single byte takes the place of the handshake answer, so no session line comes
        // before the error.
        peer.link()->send(Bytes{0x0F});
        EXPECT_EQ(peer.line(), nlohmann::json({{"error", "PhoneSignerHandshakeFailure.unknownPeer"}}));
        EXPECT_EQ(peer.exitStatus(), 1);
    }
    // The three shapes of an error line: a wrong PIN carries its count as remaining, a failure
    // without a count prints attemptsLeft as null, and a declined request becomes a plain
    // cancellation with no count.
    const std::vector<std::pair<PhoneSignerFailure, nlohmann::json>> failures = {
        {{Code::wrongPIN, 2}, {{"error", "CardError.wrongPIN"}, {"remaining", 2}}},
        {{Code::noCard}, {{"error", "PhoneSignerFailure.noCard"}, {"attemptsLeft", nullptr}}},
        {{Code::declined}, {{"error", "CancellationError"}}},
    };
    for (const auto& [failure, expected] : failures) {
        PeerProcess peer(openArgs(true));
        TestPhone phone(peer.link());
        phone.identity = phoneIdentity;
        phone.answerOffer({bench.computer.publicKey()});
        (void)phone.receive();
        phone.send(M::identity(std::nullopt, "Pixel"));
        EXPECT_EQ(peer.line()["certificate"], nullptr);
        const M sign = phone.receive();
        // The id comes from the request just received, as the program chose it and the failure has
        // to name it.
        phone.send(M::failure(std::get<M::Sign>(sign.value).request.id, failure));
        EXPECT_EQ(peer.line(), expected);
        EXPECT_EQ(peer.exitStatus(), 1);
    }
}

TEST(PhonePeerProgram, PairsByTheCodeItShows) {
    Bench bench;
    // Two wrong codes leave one attempt, and the right code then pairs. A third wrong one ends the
    // program with an error.
    for (const int wrong : {2, 3}) {
        SCOPED_TRACE(wrong);
        PeerProcess peer({"pair", "--identity", bench.identityHex(), "--name", "Laptop"});
        const auto url = peer.line();
        ASSERT_EQ(url["event"], "url");
        const auto scanned = PhoneSignerPairingOffer::fromURL(url["url"].get<std::string>());
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scanned->computerKey, bench.computer.publicKey());
        TestPhone phone(peer.link());
        phone.answerPairing(*scanned, "Pixel");
        EXPECT_EQ(phone.receive(), M::pair("Laptop"));
        auto shown = peer.line();
        EXPECT_EQ(shown["event"], "code");
        EXPECT_EQ(shown["phone"], "Pixel");
        EXPECT_EQ(shown["attemptsLeft"], nullptr);
        const std::string code = shown["code"];
        // Differs from the code shown even when that happens to be 000000.
        const std::string other = code == "000000" ? "000001" : "000000";
        for (int i = 0; i < wrong; ++i) {
            phone.send(M::pairingCode(other));
            // For i = 0, 1, 2 the phone is told 2, 1 and 0 attempts left. After the first two the
            // program shows the same code again with that count; after the third it prints the
            // error line instead.
            EXPECT_EQ(phone.receive(), M::failure("pair", PhoneSignerFailure(Code::wrongCode, 2 - i)));
            if (i < 2) {
                EXPECT_EQ(
                    peer.line(),
                    nlohmann::json({{"event", "code"}, {"phone", "Pixel"}, {"code", code}, {"attemptsLeft", 2 - i}}));
            }
        }
        if (wrong == 3) {
            EXPECT_EQ(peer.line(), nlohmann::json({{"error", "PhoneSignerFailure.wrongCode"}, {"attemptsLeft", 0}}));
            EXPECT_EQ(peer.exitStatus(), 1);
            continue;
        }
        phone.send(M::pairingCode(code));
        const M paired = phone.receive();
        ASSERT_TRUE(std::get<M::Paired>(paired.value).nonce);
        phone.send(M::paired(std::nullopt));
        (void)phone.receive();
        phone.send(M::identity(std::nullopt, "Pixel"));
        // Unlike the session line of open, this one carries phoneKey, in the same hex form that
        // open takes after --phone-key.
        EXPECT_EQ(peer.line(), nlohmann::json({{"event", "session"},
                                               {"phoneName", "Pixel"},
                                               {"certificate", nullptr},
                                               {"phoneKey", hexString(phone.identity.publicKey())}}));
        EXPECT_EQ(peer.exitStatus(), 0);
    }
}
