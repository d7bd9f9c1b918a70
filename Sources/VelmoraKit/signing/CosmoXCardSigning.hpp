// The card application's one-call PDF signing. It lives with the signers it drives, so the card
// application itself knows nothing of documents.
#pragma once

#include "core/Bytes.hpp"
#include "core/CosmoXCard.hpp"

#include <string_view>

namespace velmora {

// Signs a whole PDF (PAdES-T, invisible) on a connected card: authenticates again, reads the
// certificate and verifies the PIN only when the document has been laid out. Leaves the card connected.
Bytes signPDF(CosmoXCard& card, ByteView pdf, std::string_view pin);

}  // namespace velmora
