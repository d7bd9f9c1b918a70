// The transport a host hands the bridge for a contactless card it reaches itself, able to hear why
// a card operation on it failed (so the host can tell its user or drop the card).
#pragma once

#include "core/CardTransport.hpp"

#include <exception>

namespace velmora {

class ContactlessBridgeTransport : public CardTransport {
public:
    // Called once when a card operation on this transport fails, before it is disconnected.
    virtual void reportFailure(const std::exception_ptr& error) noexcept = 0;
};

}  // namespace velmora
