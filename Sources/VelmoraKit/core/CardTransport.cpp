/*
 * Supplies the defaults a transport inherits when it has no ATR or transactions.
 */
#include "core/CardTransport.hpp"

namespace velmora {

CardTransport::~CardTransport() = default;

std::optional<Bytes> CardTransport::atr() const { return std::nullopt; }

void CardTransport::beginTransaction() {}

void CardTransport::endTransaction() noexcept {}

}  // namespace velmora
