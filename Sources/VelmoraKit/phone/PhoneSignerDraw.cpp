// Alone in its file: a test program may define this function itself, and then the linker never
// takes this one from the library.
#include "phone/PhoneSignerECKey.hpp"

#include <cpcsc.h>

namespace velmora::detail {

void phoneSignerDraw(PhoneSignerDraw what, std::span<std::uint8_t> out) {
    if (what == PhoneSignerDraw::keyScalar) {
        std::uint8_t point[33];
        if (out.size() != 32 || c_p256_generate(out.data(), point) != 0)
            phoneSignerFatal("P-256 key generation failed");
        return;
    }
    if (c_random_bytes(out.data(), out.size()) != 0) phoneSignerFatal("the random source failed");
}

}  // namespace velmora::detail
