/*
 * Controls software smart cards through Unix sockets and watches the PC/SC readers to see when a
 * change has taken effect. A command travels as one line of JSON over a fresh connection, and the
 * answer must carry a true "ok". Because the PC/SC service notices card changes on its own
 * schedule, code that inserts or removes a card then polls the reader state until it matches. The
 * test fixture builds on both halves: it puts two cards into a known state before a test and
 * restores them afterwards.
 */
#include "Bench.hpp"

#include "core/VmLog.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace velmora::bench {

namespace {

// Index 0 gives card-40001.sock and index 1 gives card-40002.sock.
std::string controlSocket(int index) {
    return std::string(VELMORA_PCSC_STATE_DIR) + "/card-" + std::to_string(40001 + index) + ".sock";
}

// The newline ends a message in both directions, so the line passed in must not contain one. If
// the peer closes, fails or times out, whatever has arrived is returned, possibly nothing, and
// parsing it in request() then throws.
std::string exchangeLine(const std::string& path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused too, because the copy below also needs room
    // for the terminating zero.
    if (path.size() >= sizeof address.sun_path) {
        close(fd);
        throw std::runtime_error("control socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The ten seconds limit each recv call, not the whole answer.
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, so it is saved first for the message.
        int e = errno;
        close(fd);
        throw std::runtime_error("cannot reach the software card at " + path + ": " + std::strerror(e) +
                                 " (is the pcsc fixture running?)");
    }
    std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // whole test process. A stream socket may accept only part of the data, hence the running
        // offset.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("control socket write failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    while (answer.empty() || answer.back() != '\n') {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

}  // namespace

SoftCard::SoftCard(int index) : socket_(controlSocket(index)), reader_(index == 0 ? kReader0 : kReader1) {}

nlohmann::json SoftCard::request(const nlohmann::json& req) const {
    auto answer = nlohmann::json::parse(exchangeLine(socket_, req.dump()));
    // An answer without "ok" counts as a refusal. The failure is recorded before the throw, so the
    // test still fails if a caller catches the exception.
    if (!answer.value("ok", false)) {
        ADD_FAILURE() << "software card refused " << req.dump() << ": " << answer.dump();
        throw std::runtime_error("software card request failed");
    }
    return answer;
}

// Returns the ATR bytes reported by the card, so a caller that passed a profile name learns the
// real value. With inserted false the reader is left empty.
Bytes SoftCard::setATR(const std::string& profileOrHex, bool inserted) const {
    // pcscd reads the ATR when it sees a card arrive, so the old card must be seen gone first.
    remove();
    EXPECT_TRUE(waitForNoCard(reader_));
    auto answer = request({{"cmd", "atr"}, {"atr", profileOrHex}, {"reinsert", false}});
    Bytes atr = bytesFromHex(answer.at("atr").get<std::string>());
    if (inserted) {
        insert();
        EXPECT_TRUE(waitForCard(reader_, atr));
    }
    return atr;
}

void SoftCard::setFile(const std::string& path, ByteView content) const {
    request({{"cmd", "file"}, {"path", path}, {"hex", hexString(content)}});
}

void SoftCard::addFault(const std::string& rule) const { request({{"cmd", "fault"}, {"compact", rule}}); }

nlohmann::json SoftCard::logEntries() const { return request({{"cmd", "log"}}).at("entries"); }

std::vector<Bytes> SoftCard::receivedAPDUs() const {
    std::vector<Bytes> apdus;
    // The answer needs a name: at() returns a reference into it, and looping directly over a
    // temporary could leave that reference dangling.
    const auto answer = request({{"cmd", "log"}, {"apdus_only", true}});
    for (const auto& entry : answer.at("entries"))
        if (entry.contains("cmd")) apdus.push_back(bytesFromHex(entry.at("cmd").get<std::string>()));
    return apdus;
}

// The predicate runs before the clock is checked, so it is tried at least once even with a zero
// deadline.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<PCSCTransport::ReaderState> stateOf(const std::string& reader) {
    for (auto& state : PCSCTransport::readerStates())
        if (state.name == reader) return state;
    return std::nullopt;
}

::testing::AssertionResult waitForCard(const std::string& reader, std::optional<Bytes> atr) {
    bool ok = waitUntil([&] {
        auto state = stateOf(reader);
        if (!state || !state->cardPresent || state->mute) return false;
        // Without a requested ATR, any card that is present and not mute will do. With one, a
        // missing current ATR compares unequal and polling goes on.
        return !atr || PCSCTransport::atr(reader) == atr;
    });
    if (ok) return ::testing::AssertionSuccess();
    auto shown = PCSCTransport::atr(reader);
    return ::testing::AssertionFailure() << reader << " shows no card" << (atr ? " with ATR " + hexString(*atr) : "")
                                         << " (ATR now: " << (shown ? hexString(*shown) : "none") << ")";
}

::testing::AssertionResult waitForNoCard(const std::string& reader) {
    if (waitUntil([&] {
            auto state = stateOf(reader);
            // An unlisted reader does not count as empty, so a wrong reader name ends in a
            // timeout.
            return state && !state->cardPresent;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << reader << " still shows a card";
}

void SoftCard::addSecureFault(const std::string& rule) const {
    request({{"cmd", "handler"}, {"name", "secure"}, {"op", "fault"}, {"compact", rule}});
}

void SoftCard::setPINRemaining(int remaining) const {
    request({{"cmd", "handler"}, {"name", "secure"}, {"op", "pin"}, {"tries", 3}, {"remaining", remaining}});
}

nlohmann::json SoftCard::secureStatus() const {
    return request({{"cmd", "handler"}, {"name", "secure"}, {"op", "status"}});
}

void SoftCard::resetSecureHalf() const {
    request({{"cmd", "handler"}, {"name", "secure"}, {"op", "clear_faults"}});
    setPINRemaining(3);
    // The encryption key, certificate and directory set as the fixture started the card.
    request({{"cmd", "handler"}, {"name", "secure"}, {"op", "encryption"}, {"reset", true}});
}

std::vector<std::string> SoftCard::plainCommands() const {
    std::vector<std::string> out;
    const nlohmann::json entries = logEntries();
    for (const auto& e : entries)
        if (e.contains("plain") && e["plain"].is_string()) out.push_back(e["plain"].get<std::string>());
    return out;
}

namespace {
// The host side of the bench needs the same secure-messaging settings as the cards.
const bool smConfigured = [] {
    // The final 0 keeps a value already set in the environment.
    setenv("KAVRO_SM_MASTER", VELMORA_TEST_SM_MASTER, 0);
    setenv("KAVRO_SM_HOST_SERIAL", VELMORA_TEST_SM_HOST_SERIAL, 0);
    return true;
}();
}  // namespace

void PcscTest::SetUp() {
    VmLog::setSink({});
    ASSERT_TRUE(waitUntil([] { return PCSCTransport::isServiceAvailable(); })) << "pcscd does not answer";
    for (const auto* card : {&card0, &card1}) {
        card->clearFaults();
        card->setChunk(0);
        card->resetSecureHalf();
    }
    card1.setATR("eid", false);
    eidATR = card0.setATR("eid");
    ASSERT_TRUE(waitForCard(kReader0, eidATR));
    ASSERT_TRUE(waitForNoCard(kReader1));
    // Cleared last, so that entries logged during the setup above do not show up in a test's
    // results.
    card0.clearLog();
    card1.clearLog();
}

// Later tests (of this bench or another) find the cards as the fixture started them: the e-ID
// profile holding the test holder's certificate in the first reader, no card in the second.
void PcscTest::TearDown() {
    VmLog::setSink(defaultLogSink);
    try {
        for (const auto* card : {&card0, &card1}) {
            card->clearFaults();
            card->setChunk(0);
            card->resetSecureHalf();
            card->request({{"cmd", "file"},
                           {"path", "GENERIC/0001"},
                           {"from", std::string(VELMORA_TEST_PKI_DIR) + "/holder.der"}});
        }
        if (auto state = stateOf(kReader1); state && state->cardPresent) card1.setATR("eid", false);
        // A missing ATR also differs from eidATR, so a card the test removed is put back. An
        // unchanged card skips the slow removal and reinsertion.
        if (PCSCTransport::atr(kReader0) != eidATR) card0.setATR("eid");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "could not restore the bench: " << e.what();
    }
}

}  // namespace velmora::bench
