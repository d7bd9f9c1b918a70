/*
 * Plays back a script of expected PC/SC calls in place of the real library. Most of the C
 * functions check the handle they get; each one turns its call into a text name, takes the
 * matching step from the one shared script, and hands the step's status and data to the caller. A
 * call that does not match fails the running test but still returns an ordinary error code, so the
 * calling code can unwind. The script has no lock, so calls must not overlap.
 */
#include "VelmoraKit/core/FakeSCard.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <cstring>

namespace velmora::test {

// The C functions receive no object, so they reach the script through this one instance. It lives
// until the program ends, and its steps carry over from test to test until reset() is called.
FakeSCard& FakeSCard::script() {
    static FakeSCard instance;
    return instance;
}

void FakeSCard::reset() {
    expected_.clear();
    calls_.clear();
    card = nullptr;
}

SCardCall FakeSCard::next(const std::string& call) {
    // Recorded before the checks, so calls() also shows a call that the script refused.
    calls_.push_back(call);
    if (expected_.empty()) {
        ADD_FAILURE() << "unexpected PC/SC call: " << call;
        return {call, SCARD_F_INTERNAL_ERROR};
    }
    SCardCall step = expected_.front();
    // The wildcard covers transmits only: "transmit *" accepts "transmit 00B0000010" but not
    // "release".
    const bool anyCommand = step.call == "transmit *" && call.rfind("transmit ", 0) == 0;
    // A mismatch leaves the step at the front, so a later call can still match it and done() stays
    // false until one does.
    if (step.call != call && !anyCommand) {
        ADD_FAILURE() << "PC/SC call " << call << ", expected " << step.call;
        return {call, SCARD_F_INTERNAL_ERROR};
    }
    expected_.pop_front();
    return step;
}

}  // namespace velmora::test

using velmora::test::FakeSCard;

namespace {

// The two values differ and are not zero, so a context passed as a card handle, or a handle that
// was never set, fails the checks below.
constexpr SCARDCONTEXT kContext = 0x1C0;
constexpr SCARDHANDLE kCard = 0xCA4D;

LONG statusOf(const velmora::test::SCardCall& step) { return static_cast<LONG>(step.status); }

}  // namespace

// The PC/SC lite functions the native layer calls, defined by this program (its own definitions
// take precedence over the shared library's).
extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
    const auto step = FakeSCard::script().next("establish");
    *phContext = step.status == 0 ? kContext : 0;
    return statusOf(step);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
    EXPECT_EQ(hContext, kContext);
    return statusOf(FakeSCard::script().next("release"));
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
    EXPECT_EQ(hContext, kContext);
    const auto step = FakeSCard::script().next("list");
    const DWORD length = static_cast<DWORD>(step.answer.size());
    // A null buffer asks only for the size. Each call uses up its own "list" step, so a size query
    // followed by a read needs two steps in the script.
    if (mszReaders != nullptr) {
        if (length > *pcchReaders) return SCARD_E_INSUFFICIENT_BUFFER;
        if (length > 0) std::memcpy(mszReaders, step.answer.data(), length);
    }
    *pcchReaders = length;
    return statusOf(step);
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates, DWORD cReaders) {
    EXPECT_EQ(hContext, kContext);
    EXPECT_EQ(dwTimeout, 0u);
    EXPECT_EQ(cReaders, 1u);
    const auto step = FakeSCard::script().next("state " + std::string(rgReaderStates->szReader));
    EXPECT_EQ(rgReaderStates->dwCurrentState, static_cast<DWORD>(SCARD_STATE_UNAWARE));
    rgReaderStates->dwEventState = step.events;
    // The copy stops at the size of the field, but the reported length may be larger: 33 bytes
    // with an atrSize of 40 report 40. This lets a test check that the caller applies its own
    // limit.
    const std::size_t copied = std::min(step.answer.size(), sizeof rgReaderStates->rgbAtr);
    if (copied > 0) std::memcpy(rgReaderStates->rgbAtr, step.answer.data(), copied);
    rgReaderStates->cbAtr = step.atrSize != 0 ? step.atrSize : static_cast<DWORD>(step.answer.size());
    return statusOf(step);
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD, DWORD dwPreferredProtocols, LPSCARDHANDLE phCard,
                  LPDWORD pdwActiveProtocol) {
    EXPECT_EQ(hContext, kContext);
    EXPECT_EQ(dwPreferredProtocols, static_cast<DWORD>(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    // A successful connect reports T1, and SCardTransmit below then insists on the T1 send header.
    // A failed step sets the handle and the protocol to 0.
    const auto step = FakeSCard::script().next("connect " + std::string(szReader));
    *phCard = step.status == 0 ? kCard : 0;
    *pdwActiveProtocol = step.status == 0 ? SCARD_PROTOCOL_T1 : 0;
    return statusOf(step);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD, DWORD, LPDWORD pdwActiveProtocol) {
    EXPECT_EQ(hCard, kCard);
    *pdwActiveProtocol = SCARD_PROTOCOL_T1;
    return statusOf(FakeSCard::script().next("reconnect"));
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
    EXPECT_EQ(hCard, kCard);
    EXPECT_EQ(dwDisposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    return statusOf(FakeSCard::script().next("disconnect"));
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
    EXPECT_EQ(hCard, kCard);
    return statusOf(FakeSCard::script().next("begin"));
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
    EXPECT_EQ(hCard, kCard);
    EXPECT_EQ(dwDisposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
    return statusOf(FakeSCard::script().next("end"));
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
    EXPECT_EQ(hCard, kCard);
    EXPECT_EQ(pioSendPci->dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    const velmora::ByteView command(pbSendBuffer, cbSendLength);
    FakeSCard& fake = FakeSCard::script();
    // The command bytes are part of the step's name, so a script without the wildcard fixes each
    // byte that is sent.
    const auto step = fake.next("transmit " + velmora::test::hex(command));
    velmora::Bytes answer = step.answer;
    // The card function runs before the status is looked at, so it sees the command even when the
    // step goes on to report a failure. Without a card function the step's own answer is used.
    if (step.call == "transmit *" && fake.card) answer = fake.card(command);
    if (step.status != 0) return statusOf(step);
    // The length holds the buffer's capacity on entry and the number of bytes received on return.
    if (answer.size() > *pcbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!answer.empty()) std::memcpy(pbRecvBuffer, answer.data(), answer.size());
    *pcbRecvLength = static_cast<DWORD>(answer.size());
    return SCARD_S_SUCCESS;
}

}  // extern "C"
