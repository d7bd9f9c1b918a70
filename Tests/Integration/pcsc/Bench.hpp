// The card bench: a private pcscd with the virtual reader driver and one software card per reader,
// started by the CTest fixture (Tests/cmake/pcsc.cmake). Tests steer the cards through their control
// sockets and wait for what pcscd reports with a deadline.
#pragma once

#include "core/Bytes.hpp"
#include "core/PCSCTransport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench {

inline const std::string kReader0 = "Virtual PCD 00 00";
inline const std::string kReader1 = "Virtual PCD 00 01";

// How long pcscd may take to notice a change in a reader.
constexpr std::chrono::seconds kDeadline{20};

// The control channel of one software card (a Unix socket, one JSON object per line each way).
class SoftCard {
public:
    explicit SoftCard(int index);

    // One request; fails the test (and throws) when the answer is not ok.
    nlohmann::json request(const nlohmann::json& req) const;

    void insert() const { request({{"cmd", "insert"}}); }
    void remove() const { request({{"cmd", "remove"}}); }
    // Takes the card out, waits until pcscd sees the reader empty, switches to an ATR profile (or an
    // ATR in hex) and, when asked, inserts the card again and waits until pcscd shows that ATR.
    // Returns the ATR.
    Bytes setATR(const std::string& profileOrHex, bool inserted = true) const;
    void setFile(const std::string& path, ByteView content) const;
    // A fault rule in the compact form, e.g. "sw:6A82@00A40204020001".
    void addFault(const std::string& rule) const;
    void clearFaults() const { request({{"cmd", "clear-faults"}}); }
    void setChunk(int size) const { request({{"cmd", "chunk"}, {"size", size}}); }
    void clearLog() const { request({{"cmd", "clear-log"}}); }
    // The command APDUs the card received since the last clearLog, in order.
    std::vector<Bytes> receivedAPDUs() const;
    // The raw log entries (for events other than APDUs).
    nlohmann::json logEntries() const;

    // The secure half: its fault rules (matched against the unwrapped command), the PIN tries left,
    // and its status; resetSecureHalf clears faults, restores three tries and the encryption side
    // (key, certificate, directory set) the card started with.
    void addSecureFault(const std::string& rule) const;
    void setPINRemaining(int remaining) const;
    nlohmann::json secureStatus() const;
    void resetSecureHalf() const;
    // The unwrapped command APDUs (hex, PIN hidden) the card received since the last clearLog.
    std::vector<std::string> plainCommands() const;

    const std::string& reader() const { return reader_; }

private:
    std::string socket_;
    std::string reader_;
};

// Polls until the predicate holds or the deadline passes; returns the last verdict.
bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = kDeadline);

std::optional<PCSCTransport::ReaderState> stateOf(const std::string& reader);
// Waits until pcscd shows the reader with a card (and, when given, this ATR) or without one.
::testing::AssertionResult waitForCard(const std::string& reader, std::optional<Bytes> atr = std::nullopt);
::testing::AssertionResult waitForNoCard(const std::string& reader);

// Every test starts from the same bench: the e-ID profile in the first reader, no card in the second,
// no faults, no chunking, a clear log; and leaves the bench as the fixture started it.
class PcscTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SoftCard card0{0};
    SoftCard card1{1};
    Bytes eidATR;
};

}  // namespace velmora::bench
