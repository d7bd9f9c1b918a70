// The card commands, run on the card directly (one process, one command; no gateway lock). Each
// returns its exit status.
#pragma once

#include "core/CardTransport.hpp"

#include <memory>

namespace orlenda {

// A shared PC/SC connection to the chosen reader; refuses a recognised USB token when recognition is
// on. A command holds it in one card frame (velmora::CardFrame) from here to its end.
std::shared_ptr<velmora::CardTransport> openCard();

int runReaders();
int runCert();
int runSign();
int runSignHex();
int runCMSForHash();

}  // namespace orlenda
