/*
 * Hashes a whole buffer in one call with SHA-256 or SHA-1; empty data may be a null pointer, and
 * output must have room for 32 or 20 bytes respectively.
 */
#include "cpcsc.h"

#include <openssl/evp.h>

/* One-shot digests keep OpenSSL's convention: 1 on success, 0 on failure. */
static int32_t digest(const EVP_MD *md, const uint8_t *data, size_t length, uint8_t *output) {
    static const uint8_t empty = 0;
    if (output == NULL || (data == NULL && length > 0)) return 0;
    return EVP_Digest(length > 0 ? data : &empty, length, output, NULL, md, NULL) == 1 ? 1 : 0;
}

int32_t c_sha256(const uint8_t *data, size_t length, uint8_t *output) {
    return digest(EVP_sha256(), data, length, output);
}

int32_t c_sha1(const uint8_t *data, size_t length, uint8_t *output) {
    return digest(EVP_sha1(), data, length, output);
}
