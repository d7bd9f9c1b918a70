// The card commands, run on the card directly (one process, one command; no gateway lock). Each
// returns its exit status.
#pragma once

#include "core/CardTransport.hpp"
#include "core/CosmoXCard.hpp"
#include "core/SecureBytes.hpp"

#include <functional>
#include <memory>
#include <string>

namespace orlenda {

// A shared PC/SC connection to the chosen reader; refuses a recognised USB token when recognition is
// on. A command holds it in one card frame (velmora::CardFrame) from here to its end.
std::shared_ptr<velmora::CardTransport> openCard();

// Prints the connecting line, opens the card in one frame, authenticates and reads the PIN. An empty
// PIN ends the command with status 1 while the card is open; otherwise the body runs on the
// authenticated card and its status is returned. The card is disconnected either way.
int withAuthenticatedCard(const std::string& connecting,
                          const std::function<int(velmora::CosmoXCard& card, const velmora::SecureString& pin)>& body);

int runReaders();
int runCert();
int runSign();
int runSignHex();
int runCMSForHash();

}  // namespace orlenda
