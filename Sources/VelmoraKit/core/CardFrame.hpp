// One card frame: the card application over an open transport that holds the card for itself (one
// PC/SC transaction) from the frame's start to its end, so that no other program can slip commands
// between authentication, PIN verification and signature. Ending the frame, by return or by error,
// ends the transaction and disconnects; other connections' commands wait until then.
#pragma once

#include "core/CardTransport.hpp"
#include "core/CosmoXCard.hpp"

#include <memory>

namespace velmora {

class CardFrame {
public:
    // Begins the transaction. When that fails the transport is disconnected and the error passes
    // through (CardError::cardChanged for a card reset or removed since it was connected).
    explicit CardFrame(std::shared_ptr<CardTransport> transport);
    ~CardFrame();
    CardFrame(const CardFrame&) = delete;
    CardFrame& operator=(const CardFrame&) = delete;

    CosmoXCard& card() noexcept { return card_; }

private:
    std::shared_ptr<CardTransport> transport_;
    CosmoXCard card_;
};

}  // namespace velmora
