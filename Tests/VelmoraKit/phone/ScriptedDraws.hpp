// The phone signer's draw seam as the replay program defines it: scripted draws first, in order and
// of the scripted kind; once the script is used up, real draws, each kept for the caller to read.
#pragma once

#include "phone/PhoneSignerECKey.hpp"

#include <utility>
#include <vector>

namespace velmora::test {

using Draw = std::pair<detail::PhoneSignerDraw, Bytes>;

void scriptDraws(const std::vector<Draw>& draws);
std::size_t pendingDraws();
// The real draws made since the last call, and forgets them.
std::vector<Draw> takeRealDraws();

}  // namespace velmora::test
