// Alone in its file: a test program may define this function itself, and then the linker never
// takes this one from the library.
#include "core/CardError.hpp"
#include "core/CosmoXCard.hpp"

#include <cpcsc.h>

namespace velmora::detail {

void authenticationRandom(std::uint8_t* buffer, std::size_t length) {
    if (c_random_bytes(buffer, length) != 0) throw CardError::signFailed("no random source");
}

}  // namespace velmora::detail
