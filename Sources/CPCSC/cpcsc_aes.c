/*
 * AES-256 over OpenSSL's EVP layer in three forms: one raw block, CBC over whole blocks, and CMAC.
 * The ECB and CBC entry points check their arguments and then share one helper that creates and
 * frees the cipher context. CMAC does its own chaining around a block-encrypt callback, so the
 * same code runs with the ECB routine here or with one the caller supplies. Nothing is kept
 * between calls, and a nonzero return means failure.
 */
#include "cpcsc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string.h>

#define AES_BLOCK 16
#define AES256_KEY 32

/*
 * One update over the whole input and the final step, padding off. The
 * produced length is stored in every case; callers trust the output only
 * when 0 comes back.
 */
static int32_t aes_core(const EVP_CIPHER *cipher, int encrypt, const uint8_t *key, const uint8_t *iv,
                        const uint8_t *input, int input_length, uint8_t *output, int *output_length) {
    static const uint8_t empty = 0;
    int update_length = 0, final_length = 0;
    int ok = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) return -1;
    /* Without padding, 32 bytes in give 32 bytes out, and the final step fails if a partial block
       is left over. Empty input is passed as the address of a static byte, so a null pointer does
       not reach the update call. */
    if (EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt, NULL) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, output, &update_length, input_length > 0 ? input : &empty, input_length) == 1) {
        ok = EVP_CipherFinal_ex(ctx, output + update_length, &final_length) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    *output_length = update_length + final_length;
    return ok ? 0 : -1;
}

int32_t c_aes256_ecb_encrypt(const uint8_t *key, int32_t key_length, const uint8_t *input, uint8_t *output) {
    int written = 0;
    /* No buffer sizes are passed, so the caller must provide 16 readable bytes at input and 16
       writable bytes at output. */
    if (key_length != AES256_KEY || key == NULL || input == NULL || output == NULL) return -1;
    return aes_core(EVP_aes_256_ecb(), 1, key, NULL, input, AES_BLOCK, output, &written);
}

static int32_t aes256_cbc(int encrypt, const uint8_t *key, int32_t key_length, const uint8_t *iv,
                          const uint8_t *input, uint32_t input_length, uint8_t *output,
                          uint32_t *output_length) {
    int written = 0;
    int32_t status;
    if (key_length != AES256_KEY || key == NULL || iv == NULL) return -1;
    /* Whole blocks are required because no padding is added. The upper bound keeps the later cast
       to int from going negative; the largest length accepted is 0x7FFFFFF0. */
    if (input_length % AES_BLOCK != 0 || input_length >= 0x80000000u) return -1;
    if (input == NULL && input_length > 0) return -1;
    /* *output_length holds the capacity on entry and the bytes written on return. A rejected
       argument leaves it unchanged, while a cipher failure overwrites it. */
    if (output == NULL || output_length == NULL || *output_length < input_length) return -1;
    status = aes_core(EVP_aes_256_cbc(), encrypt, key, iv, input, (int)input_length, output, &written);
    *output_length = (uint32_t)written;
    return status;
}

int32_t c_aes256_cbc_encrypt(const uint8_t *key, int32_t key_length, const uint8_t *iv, const uint8_t *input,
                             uint32_t input_length, uint8_t *output, uint32_t *output_length) {
    return aes256_cbc(1, key, key_length, iv, input, input_length, output, output_length);
}

int32_t c_aes256_cbc_decrypt(const uint8_t *key, int32_t key_length, const uint8_t *iv, const uint8_t *input,
                             uint32_t input_length, uint8_t *output, uint32_t *output_length) {
    return aes256_cbc(0, key, key_length, iv, input, input_length, output, output_length);
}

/* Multiplication by x in GF(2^128) over big-endian bytes (CMAC subkey step). */
static void gf128_double(const uint8_t in[AES_BLOCK], uint8_t out[AES_BLOCK]) {
    uint8_t carry = (uint8_t)(in[0] >> 7);
    for (int i = 0; i < AES_BLOCK - 1; ++i) out[i] = (uint8_t)((in[i] << 1) | (in[i + 1] >> 7));
    /* 0u - carry is either zero or all ones, so 0x87 is folded in only when a 1 was shifted out at
       the top. With carry 1, a last byte of 0x01 becomes 0x02 ^ 0x87 = 0x85. */
    out[AES_BLOCK - 1] = (uint8_t)(in[AES_BLOCK - 1] << 1);
    /* Branch-free so the subkeys' top bit does not show in timing. */
    out[AES_BLOCK - 1] ^= (uint8_t)(0x87 & (0u - carry));
}

int32_t c_aes256_cmac_with_block(const uint8_t *key, int32_t key_length, const uint8_t *message,
                                 uint32_t message_length, uint8_t *output, c_block_encrypt_fn block) {
    static const uint8_t zero[AES_BLOCK] = {0};
    uint8_t l[AES_BLOCK], k1[AES_BLOCK], k2[AES_BLOCK], x[AES_BLOCK], last[AES_BLOCK], y[AES_BLOCK];
    size_t blocks, rest, i, j;
    int32_t status;

    if (output == NULL) return -1;
    /* Cleared ahead of the other checks, so a rejected call leaves zeros instead of old bytes. For
       the same reason output must not overlap key or message, which are read later. */
    memset(output, 0, AES_BLOCK);
    if (key_length != AES256_KEY || key == NULL || block == NULL) return -1;
    if (message == NULL && message_length > 0) return -1;

    /* Encrypting the zero block gives l; doubling it once gives k1 and twice gives k2. A nonzero
       status from the callback is returned to the caller as it is. */
    status = block(key, AES256_KEY, zero, l);
    if (status != 0) goto done;
    gf128_double(l, k1);
    gf128_double(k1, k2);

    /* Length 0 counts as one block with rest 0, length 16 as one block with rest 16, and length 20
       as two blocks with rest 4. */
    blocks = message_length == 0 ? 1 : ((size_t)message_length + AES_BLOCK - 1) / AES_BLOCK;
    rest = (size_t)message_length - (blocks - 1) * AES_BLOCK;
    /* A full last block is masked with k1, a padded one with k2. Different masks keep a short
       message from sharing a tag with the full block that equals its padded form. */
    if (rest == AES_BLOCK) {
        for (j = 0; j < AES_BLOCK; ++j) last[j] = (uint8_t)(message[(blocks - 1) * AES_BLOCK + j] ^ k1[j]);
    } else {
        memset(last, 0, AES_BLOCK);
        if (rest > 0) memcpy(last, message + (blocks - 1) * AES_BLOCK, rest);
        /* rest is at most 15 in this branch, so the marker byte fits. */
        last[rest] = 0x80;
        for (j = 0; j < AES_BLOCK; ++j) last[j] ^= k2[j];
    }

    memset(x, 0, AES_BLOCK);
    /* Chains every block but the last, which was already prepared in last. */
    for (i = 0; i + 1 < blocks; ++i) {
        for (j = 0; j < AES_BLOCK; ++j) y[j] = (uint8_t)(x[j] ^ message[i * AES_BLOCK + j]);
        status = block(key, AES256_KEY, y, x);
        if (status != 0) goto done;
    }
    for (j = 0; j < AES_BLOCK; ++j) y[j] = (uint8_t)(x[j] ^ last[j]);
    status = block(key, AES256_KEY, y, output);
    /* The callback may have written part of a block before failing. */
    if (status != 0) memset(output, 0, AES_BLOCK);

done:
    /* These buffers depend on the key, so success and callback failure both pass through here. */
    OPENSSL_cleanse(l, sizeof l);
    OPENSSL_cleanse(k1, sizeof k1);
    OPENSSL_cleanse(k2, sizeof k2);
    OPENSSL_cleanse(x, sizeof x);
    OPENSSL_cleanse(y, sizeof y);
    OPENSSL_cleanse(last, sizeof last);
    return status;
}

int32_t c_aes256_cmac(const uint8_t *key, int32_t key_length, const uint8_t *message, uint32_t message_length,
                      uint8_t *output) {
    return c_aes256_cmac_with_block(key, key_length, message, message_length, output, c_aes256_ecb_encrypt);
}
