// A scripted PC/SC for the unit tests: the unit-test program defines the PC/SC lite functions itself,
// so the native layer and the transport above it run unchanged (and under the sanitizers) against a
// script of expected calls and their answers. A call the script does not expect next fails the test.
#pragma once

#include "core/Bytes.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace velmora::test {

// Status codes of PC/SC lite the tests script.
inline constexpr std::int64_t kSCardSuccess = 0;
inline constexpr std::int64_t kSCardNoService = 0x8010001D;
inline constexpr std::int64_t kSCardNoSmartcard = 0x8010000C;
inline constexpr std::int64_t kSCardSharingViolation = 0x8010000B;
inline constexpr std::int64_t kSCardResetCard = 0x80100068;
inline constexpr std::int64_t kSCardRemovedCard = 0x80100069;

struct SCardCall {
    // "establish", "release", "list", "state <reader>", "connect <reader>", "reconnect", "begin", "end",
    // "disconnect", "transmit <command in hex>" ("transmit *" answers any command through `card`).
    std::string call;
    std::int64_t status = kSCardSuccess;
    Bytes answer;               // list: the multi-string; transmit: the response; state: the ATR
    std::uint32_t events = 0;   // state: the event-state word
    std::uint32_t atrSize = 0;  // state: the ATR length PC/SC reports (0: the answer's length)

    SCardCall(std::string call, std::int64_t status = kSCardSuccess, Bytes answer = {}, std::uint32_t events = 0,
              std::uint32_t atrSize = 0)
        : call(std::move(call)), status(status), answer(std::move(answer)), events(events), atrSize(atrSize) {}
};

class FakeSCard {
public:
    // The one script of this program; every test starts it afresh and checks it is used up.
    static FakeSCard& script();
    // Clears the script and the record of calls.
    void reset();
    void expect(SCardCall call) { expected_.push_back(std::move(call)); }
    // The calls made so far, by their script names.
    const std::deque<std::string>& calls() const { return calls_; }
    bool done() const { return expected_.empty(); }
    // Answers "transmit *" steps: a card behind the reader.
    std::function<Bytes(ByteView)> card;

    // Used by the PC/SC functions: the next step, which must be `call` (else the test fails).
    SCardCall next(const std::string& call);

private:
    std::deque<SCardCall> expected_;
    std::deque<std::string> calls_;
};

}  // namespace velmora::test
