/*
 * Pairs beginning and ending the card transaction with the object's lifetime.
 */
#include "core/CardFrame.hpp"

#include "core/CardError.hpp"

namespace velmora {

CardFrame::CardFrame(std::shared_ptr<CardTransport> transport) : transport_(std::move(transport)), card_(transport_) {
    if (!transport_) throw CardError::noCard();
    try {
        transport_->beginTransaction();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the disconnect must happen
        // here.
        card_.disconnect();
        throw;
    }
}

CardFrame::~CardFrame() {
    transport_->endTransaction();
    card_.disconnect();
}

}  // namespace velmora
