// The phone's end of a phone-signer session: answers a computer's first record, proves this phone,
// completes a new pairing through the code the user types, then serves the computer's signing
// requests until the link ends. No program of the system calls it: it is library interface for a
// phone application, which calls `serve` once for every link a computer opens to it.
#pragma once

#include "core/Clock.hpp"
#include "phone/PhoneSignerIdentityKey.hpp"
#include "phone/PhoneSignerLink.hpp"
#include "phone/PhoneSignerPairingOffer.hpp"
#include "phone/PhoneSignerPeer.hpp"
#include "phone/PhoneSignerPhoneHost.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace velmora::PhoneSignerPhoneSession {

// One whole session over `link`, in the caller's thread. `computers` are the computers paired
// earlier; `pairing` the offer the user scanned, when the phone is pairing. Returns normally when the
// session ended in order (the link closed, the pairing abandoned, a hello of another protocol
// version); throws otherwise: PhoneSignerHandshakeFailure (after sending the refusal 0x0F when the
// first record could not be answered; malformed for a sign before hello; authenticationFailed for a
// pairing nonce that does not check), the channel's and the decoder's failures for a record that
// does not open or decode, the link's failure when no first record came, CancellationError when
// `stop` is requested. The link is closed before it returns. A signing request still running and the
// forwarding of identity changes are cancelled at the end and not waited for. The handshake
// watchdogs (10 s) run on `clock` (the system clock when none is given).
void serve(const std::shared_ptr<PhoneSignerLink>& link, const PhoneSignerIdentityKey& identity,
           const std::vector<PhoneSignerPeer>& computers, const std::optional<PhoneSignerPairingOffer>& pairing,
           const PhoneSignerPhoneHost& host, std::stop_token stop = {}, std::shared_ptr<Clock> clock = nullptr);

}  // namespace velmora::PhoneSignerPhoneSession
