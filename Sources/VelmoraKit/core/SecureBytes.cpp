/*
 * Wipes memory through OPENSSL_cleanse, skipping null pointers and zero lengths.
 */
#include "core/SecureBytes.hpp"

#include <openssl/crypto.h>

namespace velmora {

void secureWipe(void* data, std::size_t length) noexcept {
    if (data != nullptr && length > 0) OPENSSL_cleanse(data, length);
}

}  // namespace velmora
