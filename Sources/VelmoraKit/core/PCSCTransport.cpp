/*
 * Connects to a smart card reader through PC/SC and exchanges command and response bytes with the
 * card. The constructor establishes a context, chooses a reader and connects; transmit then uses
 * the card handle and the negotiated protocol, and disconnect undoes it all in reverse order. The
 * transaction flag decides whether a card reset or removal during transmit is reported as a
 * changed card or as one that does not respond. Reader queries without a connection run on
 * short-lived contexts of their own and return empty results instead of throwing when none can be
 * established.
 */
#include "core/PCSCTransport.hpp"

#include "core/CardError.hpp"
#include "core/VmLog.hpp"

#include <cpcsc.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint32_t kUserScope = 0;
constexpr std::uint32_t kExclusive = 1;
constexpr std::uint32_t kShared = 2;
constexpr std::uint32_t kAnyProtocol = 3;  // T=0 or T=1
constexpr std::uint32_t kLeaveCard = 0;
constexpr std::uint32_t kResetCard = 1;
constexpr std::uint32_t kPresent = 0x20;
constexpr std::uint32_t kMute = 0x200;
constexpr std::uint32_t kListCapacity = 4096;
constexpr std::uint32_t kReceiveCapacity = 65536;
constexpr std::uint32_t kATRCapacity = 40;
constexpr std::int64_t kResetCardStatus = 0x80100068;    // SCARD_W_RESET_CARD
constexpr std::int64_t kRemovedCardStatus = 0x80100069;  // SCARD_W_REMOVED_CARD

std::string statusText(std::int64_t status) {
    char text[24];
    // The mask keeps eight digits even if the status was sign-extended to 64 bits.
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(status) & 0xFFFFFFFFull);
    return text;
}

// The status is kept with the error and logged for whoever debugs; the message stays the Part's.
void logFailure(const std::string& what, std::int64_t status) {
    VmLog::debug("PC/SC: " + what + " failed: " + statusText(status));
}

// After either status, nothing negotiated with the earlier card can be relied on, so callers
// report a changed card rather than a silent one.
bool cardWasReplaced(std::int64_t status) { return status == kResetCardStatus || status == kRemovedCardStatus; }

// A context for one static query, released when it goes out of scope.
class TemporaryContext {
public:
    TemporaryContext() { ok_ = c_scard_establish(kUserScope, &ctx_) == 0; }
    ~TemporaryContext() {
        // Only an established context is released; after a failure there is none.
        if (ok_) c_scard_release(&ctx_);
    }
    TemporaryContext(const TemporaryContext&) = delete;
    TemporaryContext& operator=(const TemporaryContext&) = delete;
    bool ok() const noexcept { return ok_; }
    const std::int64_t* handle() const noexcept { return &ctx_; }

private:
    std::int64_t ctx_ = 0;
    bool ok_ = false;
};

// The multi-string reader list, or nothing when the listing fails or is empty.
std::optional<std::vector<char>> listReaders(const std::int64_t* ctx) {
    std::vector<char> buffer(kListCapacity, '\0');
    // Passed in as the buffer's capacity and read back as the length of the list.
    std::uint32_t length = kListCapacity;
    // A list shorter than two characters has no room for a name and its terminator.
    if (c_scard_list_readers(ctx, buffer.data(), &length) != 0 || length < 2) return std::nullopt;
    // The clamp keeps a larger reported length from growing the buffer past what was provided for
    // the call.
    buffer.resize(std::min(length, kListCapacity));
    return buffer;
}

std::vector<std::string> splitReaderList(const std::vector<char>& list) {
    std::vector<std::string> names;
    std::string current;
    // Each NUL ends a name, and the extra NUL that closes the list finds an empty one and adds
    // nothing: "A\0B\0\0" gives A and B.
    for (char c : list) {
        if (c == '\0') {
            if (!current.empty()) names.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next name
            // is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Keeps a last name that has no terminator.
    if (!current.empty()) names.push_back(std::move(current));
    return names;
}

std::vector<std::string> readerNamesWith(const std::int64_t* ctx) {
    auto list = listReaders(ctx);
    return list ? splitReaderList(*list) : std::vector<std::string>{};
}

std::optional<Bytes> readATR(const std::int64_t* ctx, const std::string& reader) {
    Bytes buffer(kATRCapacity, 0);
    std::uint32_t length = kATRCapacity;
    if (c_scard_reader_atr(ctx, reader.c_str(), buffer.data(), &length) != 0 || length == 0) return std::nullopt;
    buffer.resize(length);
    return buffer;
}

}  // namespace

PCSCTransport::PCSCTransport(std::optional<std::string> readerName, bool exclusive)
    : shareMode_(exclusive ? kExclusive : kShared) {
    // Thrown before the try block, since there is no context to release yet.
    if (const std::int64_t status = c_scard_establish(kUserScope, &ctx_); status != 0) {
        ctx_ = 0;
        logFailure("establishing a context", status);
        throw CardError::noReader(status);
    }
    try {
        if (readerName) {
            // A given name skips the search, so no other reader is tried if its connect fails.
            readerName_ = std::move(*readerName);
        } else if (auto usable = CardTransports::readersWithCards(); !usable.empty()) {
            readerName_ = usable.front();
        } else {
            auto list = listReaders(&ctx_);
            if (!list) {
                VmLog::debug("PC/SC: no reader is listed");
                throw CardError::noReader();
            }
            // Takes the characters up to the first NUL, which is the first name in the list.
            readerName_ = std::string(list->begin(), std::find(list->begin(), list->end(), '\0'));
        }
        VmLog::info("Reader: " + readerName_);
        // Connects into locals; hCard_ stays 0 until the call succeeds, so the cleanup below never
        // disconnects a card that was not connected.
        std::int64_t card = 0;
        std::uint32_t protocol = 0;
        if (const std::int64_t status =
                c_scard_connect(&ctx_, readerName_.c_str(), shareMode_, kAnyProtocol, &card, &protocol);
            status != 0) {
            logFailure("connecting to " + readerName_, status);
            throw CardError::noCard(status);
        }
        hCard_ = card;
        activeProtocol_ = protocol;
        VmLog::info("Connected, protocol: " + std::to_string(activeProtocol_));
    } catch (...) {
        // No destructor runs for a failed constructor: release what is held here.
        disconnect();
        throw;
    }
}

PCSCTransport::~PCSCTransport() { disconnect(); }

std::optional<Bytes> PCSCTransport::atr() const { return readATR(&ctx_, readerName_); }

Bytes PCSCTransport::transmit(ByteView apdu) {
    // The length is narrowed to 32 bits for the call, and a larger one would be cut silently.
    if (apdu.size() > std::numeric_limits<std::uint32_t>::max()) throw CardError::cardNotResponding();
    Bytes command(apdu.begin(), apdu.end());
    Bytes response(kReceiveCapacity, 0);
    std::uint32_t received = kReceiveCapacity;
    auto status = c_scard_transmit(&hCard_, activeProtocol_, command.data(), static_cast<std::uint32_t>(command.size()),
                                   response.data(), &received);
    if (status != 0) {
        logFailure("transmit", status);
        // Within a transaction the card's session state (secure channel, verified PIN) is gone with a
        // reset or a removal, and the card now in the reader may be another.
        if (inTransaction_ && cardWasReplaced(status)) throw CardError::cardChanged(status);
        throw CardError::cardNotResponding(status);
    }
    // Even an empty answer carries two status bytes. The upper bound stops the resize below from
    // adding zeros that the card never sent.
    if (received < 2 || received > kReceiveCapacity) throw CardError::cardNotResponding();
    response.resize(received);
    return response;
}

void PCSCTransport::beginTransaction() {
    // Transactions do not nest: a second begin does nothing, and the first end closes the
    // transaction.
    if (inTransaction_) return;
    const std::int64_t status = c_scard_begin_transaction(&hCard_);
    if (status != 0) {
        logFailure("beginning a transaction", status);
        if (cardWasReplaced(status)) throw CardError::cardChanged(status);
        throw CardError::cardNotResponding(status);
    }
    inTransaction_ = true;
}

void PCSCTransport::endTransaction() noexcept {
    if (!inTransaction_) return;
    // Cleared before the call, so a failed end is logged once and not tried again by disconnect.
    inTransaction_ = false;
    if (const std::int64_t status = c_scard_end_transaction(&hCard_, kLeaveCard); status != 0)
        logFailure("ending a transaction", status);
}

void PCSCTransport::reset() {
    std::uint32_t protocol = 0;
    if (c_scard_reconnect(&hCard_, shareMode_, kAnyProtocol, kResetCard, &protocol) != 0)
        throw CardError::cardNotResponding();
    // The reset negotiates the protocol anew, and transmit must use the new one.
    activeProtocol_ = protocol;
}

// The order matters: the transaction needs the card handle, and the card handle needs the context.
// Zeroing both handles makes a repeated call harmless, as when the destructor follows an explicit
// disconnect.
void PCSCTransport::disconnect() noexcept {
    endTransaction();
    if (hCard_ != 0) {
        c_scard_disconnect(&hCard_, kLeaveCard);
        hCard_ = 0;
    }
    if (ctx_ != 0) {
        c_scard_release(&ctx_);
        ctx_ = 0;
    }
}

std::vector<std::string> PCSCTransport::readerNames() {
    TemporaryContext ctx;
    if (!ctx.ok()) return {};
    return readerNamesWith(ctx.handle());
}

std::vector<PCSCTransport::ReaderState> PCSCTransport::readerStates() {
    TemporaryContext ctx;
    if (!ctx.ok()) return {};
    std::vector<ReaderState> states;
    for (auto& name : readerNamesWith(ctx.handle())) {
        // Starts at zero for each reader, so no bits carry over from the one before.
        std::uint32_t word = 0;
        c_scard_reader_state(ctx.handle(), name.c_str(), &word);
        // A word of 0x00050022 has bit 0x20 but not 0x200: a card is present, not mute, and the
        // event count is 5.
        states.push_back({std::move(name), (word & kPresent) != 0, (word & kMute) != 0, static_cast<int>(word >> 16)});
    }
    return states;
}

// Establishing a context is the whole test; no reader needs to be attached.
bool PCSCTransport::isServiceAvailable() {
    TemporaryContext ctx;
    return ctx.ok();
}

std::optional<Bytes> PCSCTransport::atr(const std::string& reader) {
    TemporaryContext ctx;
    if (!ctx.ok()) return std::nullopt;
    return readATR(ctx.handle(), reader);
}

namespace CardTransports {

// With no name, the constructor chooses the reader.
std::unique_ptr<CardTransport> connectDefault() { return std::make_unique<PCSCTransport>(std::nullopt, false); }

std::unique_ptr<CardTransport> connect(std::optional<std::string> reader) {
    return std::make_unique<PCSCTransport>(std::move(reader), false);
}

std::vector<std::string> readersWithCards() { return readersWithCards(PCSCTransport::readerStates()); }

// Mute cards are left out so that the automatic choice in the constructor prefers a reader whose
// card answers.
std::vector<std::string> readersWithCards(const std::vector<PCSCTransport::ReaderState>& states) {
    std::vector<std::string> names;
    for (const auto& state : states)
        if (state.cardPresent && !state.mute) names.push_back(state.name);
    return names;
}

}  // namespace CardTransports

}  // namespace velmora
