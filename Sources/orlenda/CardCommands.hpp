// The card commands, run on the card directly (one process, one command; no gateway lock).
#pragma once

#include "core/CosmoXCard.hpp"

#include <memory>

namespace orlenda {

// A card application over a shared PC/SC connection to the chosen reader; refuses a recognised USB
// token when recognition is on.
std::unique_ptr<velmora::CosmoXCard> openCard();

[[noreturn]] void runReaders();
[[noreturn]] void runCert();
[[noreturn]] void runSign();
[[noreturn]] void runSignHex();
[[noreturn]] void runCMSForHash();

}  // namespace orlenda
