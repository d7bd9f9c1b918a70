// What the sessions and the pairing controller see of a connection to a phone: whole records. The
// front end that owns the radio makes one PhoneSignerRecordLink per connected phone; tests put a
// loopback or a local socket underneath.
#pragma once

#include "core/Bytes.hpp"

#include <stop_token>

namespace velmora {

class PhoneSignerLink {
public:
    virtual ~PhoneSignerLink() = default;

    // Hands one record to the other side. One sender at a time: concurrent sends may interleave.
    virtual void send(ByteView record, std::stop_token stop = {}) = 0;
    // The next whole record. Once the link is closed, records already received come first, then
    // PhoneSignerLinkFailure::closed; CancellationError at once when `stop` is requested.
    virtual Bytes receive(std::stop_token stop = {}) = 0;
    // Idempotent; never fails.
    virtual void close() noexcept = 0;
};

class PhoneSignerCarrierLink : public PhoneSignerLink {
public:
    virtual bool isOpen() const = 0;
};

}  // namespace velmora
