// Card transport over the PC/SC service, with the reader-level queries the programs and the card
// gateway need. One object owns one PC/SC context and at most one card handle; it has no lock and is
// used by one thread at a time. The static queries open and close their own context.
#pragma once

#include "core/CardTransport.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class PCSCTransport : public CardTransport {
public:
    struct ReaderState {
        std::string name;
        bool cardPresent = false;  // event-state bit 0x20
        bool mute = false;         // bit 0x200: a card is inserted but does not answer
        int eventCount = 0;        // the event-state word >> 16
        bool operator==(const ReaderState&) const = default;
    };

    // Opens a connection in shared mode, or exclusive mode when asked. Without a reader name the
    // first reader holding a responsive card is used, else the first listed reader. A given name is
    // used unchecked, so an unknown reader fails at connect. Throws CardError: noReader when no
    // context can be established or no reader is listed, noCard when the connect fails (no card,
    // reader unknown or busy, exclusive access refused), each with the PC/SC status when there is
    // one. A failed constructor leaves nothing open.
    explicit PCSCTransport(std::optional<std::string> readerName = std::nullopt, bool exclusive = false);
    ~PCSCTransport() override;

    std::string readerName() const final { return readerName_; }
    // The negotiated protocol (1 = T=0, 2 = T=1).
    std::uint32_t activeProtocol() const noexcept { return activeProtocol_; }

    // The ATR of the card in this reader, read through this transport's context.
    std::optional<Bytes> atr() const final;
    // Throws CardError::cardNotResponding on a PC/SC failure or a response shorter than 2 bytes
    // (cardChanged for a card reset or removed during a transaction); status words are not interpreted.
    // PC/SC failures carry their status (CardError::pcscStatus) and are logged at debug level.
    Bytes transmit(ByteView apdu) final;
    // One PC/SC transaction: other connections' commands wait until it ends. A card reset or removed
    // since the connection was opened is CardError::cardChanged.
    void beginTransaction() final;
    void endTransaction() noexcept final;
    // Reconnects the held card with a card reset. Throws CardError::cardNotResponding.
    void reset();
    // Ends a transaction still held, leaves the card in place and releases the card handle and the context.
    void disconnect() noexcept final;

    // All reader names in PC/SC's order; empty when the service or the listing fails.
    static std::vector<std::string> readerNames();
    // One entry per reader in PC/SC's order; a reader whose query fails shows no card.
    static std::vector<ReaderState> readerStates();
    static bool isServiceAvailable();
    // The ATR of the card in the named reader, through a temporary context.
    static std::optional<Bytes> atr(const std::string& reader);

private:
    std::string readerName_;
    std::uint32_t activeProtocol_ = 0;
    std::int64_t ctx_ = 0;
    std::int64_t hCard_ = 0;
    std::uint32_t shareMode_ = 2;
    bool inTransaction_ = false;
};

// Factories that open a PCSCTransport in shared mode.
namespace CardTransports {

std::unique_ptr<CardTransport> connectDefault();
std::unique_ptr<CardTransport> connect(std::optional<std::string> reader);
// Readers holding a card that is present and not mute, in PC/SC's order.
std::vector<std::string> readersWithCards();
// The same choice over states already read.
std::vector<std::string> readersWithCards(const std::vector<PCSCTransport::ReaderState>& states);

}  // namespace CardTransports

}  // namespace velmora
