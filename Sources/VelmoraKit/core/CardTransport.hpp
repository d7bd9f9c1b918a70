// One open connection to one card in one reader, able to exchange raw APDUs. The PC/SC transport
// implements it; hosts may supply their own (a contactless reader, a test double).
#pragma once

#include "core/Bytes.hpp"

#include <optional>
#include <string>

namespace velmora {

class CardTransport {
public:
    CardTransport() = default;
    CardTransport(const CardTransport&) = delete;
    CardTransport& operator=(const CardTransport&) = delete;
    virtual ~CardTransport();

    // The reader the connection uses.
    virtual std::string readerName() const = 0;
    // The card's answer-to-reset; nothing unless the transport knows it.
    virtual std::optional<Bytes> atr() const;
    // One command APDU; returns the whole response including SW1 SW2, or throws.
    virtual Bytes transmit(ByteView apdu) = 0;
    // Ends the connection. Safe to call more than once.
    virtual void disconnect() noexcept = 0;

    // Takes the card for this connection alone until endTransaction (a PC/SC transaction): commands
    // of other connections wait meanwhile. A transport without such a notion does nothing. Throws
    // CardError (cardChanged when the card was reset or removed since the connection was opened).
    virtual void beginTransaction();
    // Releases the card again; nothing when no transaction is held.
    virtual void endTransaction() noexcept;
};

}  // namespace velmora
