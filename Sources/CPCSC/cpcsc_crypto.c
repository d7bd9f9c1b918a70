/*
 * Wrappers around OpenSSL for checking RSA signatures, P-256 keys and key agreement, HKDF and HMAC
 * with SHA-256, AES-256-GCM and random bytes. Null pointers and lengths are checked before library
 * objects are created, and functions that own several objects release them at one exit label,
 * relying on free calls that accept null. The signature check returns 1 for a match and 0
 * otherwise, while the other exported functions return 0 for success and -1 for failure. The P-256
 * functions build their own group for each call and share the helpers that decode and encode
 * scalars and points.
 */
#include "cpcsc.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* Several OpenSSL calls used below take an int length, so anything larger is refused before the
   cast. */
#define MAX_LENGTH ((size_t)INT32_MAX)

/* OpenSSL wants a valid pointer even for zero-length input. */
static const uint8_t empty_input[1] = {0};
#define NONEMPTY(p) ((p) != NULL ? (const void *)(p) : (const void *)empty_input)

/* ---- RSA PKCS#1 v1.5 signature check ----------------------------------------- */

static const uint8_t sha1_prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                        0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
static const uint8_t sha256_prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

/* Undoes the signature with the certificate's public key and compares the result with the block
   expected for this digest. The certificate serves only as a carrier for the key: its dates, chain
   and usage play no part in the verdict. */
int32_t c_rsa_verify_digest(const uint8_t *certificate, size_t certificate_length, const uint8_t *digest,
                            size_t digest_length, const uint8_t *signature, size_t signature_length) {
    /* Every length but 20 picks the SHA-256 prefix here; the length check below turns away
       anything other than 20 or 32 before the prefix is used. */
    const uint8_t *prefix = digest_length == 20 ? sha1_prefix : sha256_prefix;
    size_t prefix_length = digest_length == 20 ? sizeof sha1_prefix : sizeof sha256_prefix;
    const unsigned char *p = certificate;
    X509 *cert = NULL;
    EVP_PKEY *key;
    EVP_PKEY_CTX *ctx = NULL;
    uint8_t *recovered = NULL;
    size_t recovered_length = signature_length;
    int32_t verdict = 0;

    if (certificate == NULL || digest == NULL || signature == NULL) return 0;
    if (digest_length != 20 && digest_length != 32) return 0;
    if (certificate_length == 0 || certificate_length > LONG_MAX) return 0;

    cert = d2i_X509(NULL, &p, (long)certificate_length);
    if (cert == NULL) goto done;
    /* This is a borrowed reference, so key is not freed and must not be used after cert is
       released. */
    key = X509_get0_pubkey(cert);
    if (key == NULL || !EVP_PKEY_is_a(key, "RSA")) goto done;
    /* A signature is exactly as long as the modulus, 256 bytes for a 2048-bit key. That also makes
       signature_length enough room for the recovered data. */
    if (EVP_PKEY_get_size(key) <= 0 || (size_t)EVP_PKEY_get_size(key) != signature_length) goto done;

    recovered = malloc(signature_length);
    ctx = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
    if (recovered == NULL || ctx == NULL) goto done;
    if (EVP_PKEY_verify_recover_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)
        goto done;
    /* recovered_length goes in as the buffer's capacity and comes back as the length left once the
       padding is stripped. */
    if (EVP_PKEY_verify_recover(ctx, recovered, &recovered_length, signature, signature_length) != 1)
        goto done;

    /* The whole recovered block must match: 15 + 20 = 35 bytes for a 20-byte digest, 19 + 32 = 51
       for a 32-byte one. Comparing against a fixed encoding, not parsing it, leaves no room for
       extra bytes or another way of writing the same structure. */
    verdict = recovered_length == prefix_length + digest_length &&
              memcmp(recovered, prefix, prefix_length) == 0 &&
              memcmp(recovered + prefix_length, digest, digest_length) == 0;

done:
    ERR_clear_error();
    free(recovered);
    EVP_PKEY_CTX_free(ctx);
    X509_free(cert);
    return verdict;
}

/* ---- P-256 --------------------------------------------------------------------- */

#define P256_SCALAR 32
/* One prefix byte followed by the 32-byte x coordinate. */
#define P256_POINT 33
#define P256_MAX_DRAWS 8

/* The caller owns the group and must free it; the result is null on failure. */
static EC_GROUP *p256_group(void) { return EC_GROUP_new_by_curve_name_ex(NULL, NULL, NID_X9_62_prime256v1); }

/* Compressed encoding in exactly 33 bytes. */
static int encode_point(const EC_GROUP *group, const EC_POINT *point, uint8_t *out, BN_CTX *bn) {
    return EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, out, P256_POINT, bn) == P256_POINT;
}

/* A compressed point on the curve, other than the point at infinity. */
static EC_POINT *decode_point(const EC_GROUP *group, const uint8_t *bytes, BN_CTX *bn) {
    EC_POINT *point;
    /* The prefix test turns away the uncompressed form (0x04) and the encoding of infinity (0x00).
       After it, 33 bytes are read from the pointer, so the caller must guarantee that many. */
    if (bytes == NULL || (bytes[0] != 0x02 && bytes[0] != 0x03)) return NULL;
    point = EC_POINT_new(group);
    if (point == NULL) return NULL;
    if (EC_POINT_oct2point(group, point, bytes, P256_POINT, bn) != 1 ||
        EC_POINT_is_on_curve(group, point, bn) != 1 || EC_POINT_is_at_infinity(group, point)) {
        EC_POINT_free(point);
        return NULL;
    }
    return point;
}

/* A private scalar in [1, n-1], flagged for constant-time use. */
static BIGNUM *decode_scalar(const EC_GROUP *group, const uint8_t *bytes) {
    BIGNUM *scalar;
    if (bytes == NULL) return NULL;
    scalar = BN_secure_new();
    if (scalar == NULL) return NULL;
    BN_set_flags(scalar, BN_FLG_CONSTTIME);
    /* Values outside the range are refused, not reduced: otherwise n + 1 would act as a second
       spelling of the scalar 1. */
    if (BN_bin2bn(bytes, P256_SCALAR, scalar) == NULL || BN_is_zero(scalar) ||
        BN_cmp(scalar, EC_GROUP_get0_order(group)) >= 0) {
        BN_clear_free(scalar);
        return NULL;
    }
    return scalar;
}

static int public_of(const EC_GROUP *group, const BIGNUM *scalar, uint8_t *public_out, BN_CTX *bn) {
    int ok;
    EC_POINT *point = EC_POINT_new(group);
    if (point == NULL) return 0;
    /* The scalar goes in the generator's slot, so the result is scalar times G. In c_p256_agree
       that slot is null and the peer's point is multiplied instead. */
    ok = EC_POINT_mul(group, point, scalar, NULL, NULL, bn) == 1 && !EC_POINT_is_at_infinity(group, point) &&
         encode_point(group, point, public_out, bn);
    EC_POINT_clear_free(point);
    return ok;
}

/* Draws a private scalar, writes it as 32 bytes, then derives the 33-byte compressed public point
   from it. */
int32_t c_p256_generate(uint8_t *private_out, uint8_t *public_out) {
    EC_GROUP *group = NULL;
    BN_CTX *bn = NULL;
    BIGNUM *scalar = NULL;
    int32_t status = -1;
    int drawn = 0;

    if (private_out == NULL || public_out == NULL) return -1;
    group = p256_group();
    bn = BN_CTX_secure_new();
    scalar = BN_secure_new();
    if (group == NULL || bn == NULL || scalar == NULL) goto done;
    BN_set_flags(scalar, BN_FLG_CONSTTIME);
    /* A draw lies below the group order, and the zero test narrows that to [1, n-1]. Failed or
       zero draws are repeated, but only up to the limit, so a broken random source ends in an
       error and not an endless loop. */
    for (int draw = 0; draw < P256_MAX_DRAWS && !drawn; ++draw)
        drawn = BN_priv_rand_range_ex(scalar, EC_GROUP_get0_order(group), 0, bn) == 1 && !BN_is_zero(scalar);
    if (!drawn) goto done;
    /* The padded form fills all 32 bytes with leading zeros where needed; a plain conversion would
       shorten a scalar whose top byte is zero. */
    if (BN_bn2binpad(scalar, private_out, P256_SCALAR) != P256_SCALAR) goto done;
    if (!public_of(group, scalar, public_out, bn)) {
        /* The private half is already in the caller's buffer, so it is wiped to keep a failed call
           from handing out half a key pair. */
        OPENSSL_cleanse(private_out, P256_SCALAR);
        goto done;
    }
    status = 0;

done:
    BN_clear_free(scalar);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
    return status;
}

int32_t c_p256_public(const uint8_t *private_scalar, uint8_t *public_out) {
    EC_GROUP *group = NULL;
    BN_CTX *bn = NULL;
    BIGNUM *scalar = NULL;
    int32_t status = -1;

    if (private_scalar == NULL || public_out == NULL) return -1;
    group = p256_group();
    bn = BN_CTX_secure_new();
    if (group == NULL || bn == NULL) goto done;
    /* decode_scalar applies the same range that c_p256_generate draws from, so a generated key is
       accepted here and gives the same public point. */
    scalar = decode_scalar(group, private_scalar);
    if (scalar == NULL) goto done;
    if (public_of(group, scalar, public_out, bn)) status = 0;

done:
    BN_clear_free(scalar);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
    return status;
}

/* Returns 0 for a usable point and -1 otherwise, so the result must not be read as a boolean. It
   applies the same test that c_p256_agree makes on its peer. */
int32_t c_p256_valid_point(const uint8_t *point) {
    EC_GROUP *group = NULL;
    BN_CTX *bn = NULL;
    EC_POINT *decoded = NULL;
    int32_t status = -1;

    if (point == NULL) return -1;
    group = p256_group();
    bn = BN_CTX_new();
    if (group != NULL && bn != NULL) decoded = decode_point(group, point, bn);
    if (decoded != NULL) status = 0;
    EC_POINT_free(decoded);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
    ERR_clear_error();
    return status;
}

/* Elliptic-curve Diffie-Hellman: both sides reach the same point because a(bG) equals b(aG). The
   output is the raw 32-byte x coordinate, with no hash or key derivation applied. */
int32_t c_p256_agree(const uint8_t *private_scalar, const uint8_t *peer_point, uint8_t *output) {
    EC_GROUP *group = NULL;
    BN_CTX *bn = NULL;
    BIGNUM *scalar = NULL, *x = NULL;
    EC_POINT *peer = NULL, *product = NULL;
    int32_t status = -1;

    if (private_scalar == NULL || peer_point == NULL || output == NULL) return -1;
    group = p256_group();
    bn = BN_CTX_secure_new();
    if (group == NULL || bn == NULL) goto done;
    scalar = decode_scalar(group, private_scalar);
    /* A peer point that is off the curve comes back null, so the private scalar is never
       multiplied with it. */
    peer = decode_point(group, peer_point, bn);
    product = EC_POINT_new(group);
    x = BN_secure_new();
    if (scalar == NULL || peer == NULL || product == NULL || x == NULL) goto done;
    if (EC_POINT_mul(group, product, NULL, peer, scalar, bn) != 1 || EC_POINT_is_at_infinity(group, product))
        goto done;
    if (EC_POINT_get_affine_coordinates(group, product, x, NULL, bn) != 1) goto done;
    /* Fixed width matters here too: if one side dropped a leading zero byte, the two would derive
       different keys from the same secret. */
    if (BN_bn2binpad(x, output, P256_SCALAR) != P256_SCALAR) goto done;
    status = 0;

done:
    BN_clear_free(x);
    EC_POINT_clear_free(product);
    EC_POINT_free(peer);
    BN_clear_free(scalar);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
    ERR_clear_error();
    return status;
}

/* ---- HKDF-SHA256 and HMAC-SHA256 --------------------------------------------- */

int32_t c_hkdf_sha256(const uint8_t *ikm, size_t ikm_length, const uint8_t *salt, size_t salt_length,
                      const uint8_t *info, size_t info_length, uint8_t *output, size_t output_length) {
    EVP_KDF *kdf;
    EVP_KDF_CTX *ctx = NULL;
    OSSL_PARAM params[5];
    int32_t status = -1;

    if (ikm_length > MAX_LENGTH || salt_length > MAX_LENGTH || info_length > MAX_LENGTH) return -1;
    if ((ikm == NULL && ikm_length > 0) || (salt == NULL && salt_length > 0) ||
        (info == NULL && info_length > 0))
        return -1;
    if (output == NULL) return -1;

    kdf = EVP_KDF_fetch(NULL, OSSL_KDF_NAME_HKDF, NULL);
    if (kdf != NULL) ctx = EVP_KDF_CTX_new(kdf);
    /* The context keeps its own reference to the algorithm, so this one can be dropped at once,
       even when creating the context failed. */
    EVP_KDF_free(kdf);
    if (ctx == NULL) goto done;
    /* No mode is given, so HKDF runs its default extract and expand steps together. */
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char *)"SHA256", 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void *)NONEMPTY(ikm), ikm_length);
    params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, (void *)NONEMPTY(salt), salt_length);
    params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, (void *)NONEMPTY(info), info_length);
    params[4] = OSSL_PARAM_construct_end();
    /* HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes; a longer request fails here. */
    if (EVP_KDF_derive(ctx, output, output_length, params) == 1) status = 0;

done:
    EVP_KDF_CTX_free(ctx); /* the provider wipes its copy of the key material */
    ERR_clear_error();
    return status;
}

int32_t c_hmac_sha256(const uint8_t *key, size_t key_length, const uint8_t *data, size_t data_length,
                      uint8_t *output) {
    size_t produced = 0;
    if (key_length > MAX_LENGTH || output == NULL) return -1;
    if ((key == NULL && key_length > 0) || (data == NULL && data_length > 0)) return -1;
    /* The call returns null on failure. The size 32 is the room the caller must provide at output,
       and a tag of any other length counts as an error. */
    if (EVP_Q_mac(NULL, "HMAC", NULL, "SHA256", NULL, NONEMPTY(key), key_length, NONEMPTY(data), data_length,
                  output, 32, &produced) == NULL ||
        produced != 32) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}

/* ---- AES-256-GCM ----------------------------------------------------------------- */

#define GCM_NONCE 12
#define GCM_TAG 16

/* Initialises in two passes: the cipher first, so that the nonce length can be set, then the key
   and nonce. The caller owns the returned context. */
static EVP_CIPHER_CTX *gcm_start(int encrypt, const uint8_t *key, const uint8_t *nonce) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == NULL) return NULL;
    if (EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), NULL, NULL, encrypt, NULL) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE, NULL) != 1 ||
        EVP_CipherInit_ex2(ctx, NULL, key, nonce, encrypt, NULL) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return NULL;
    }
    return ctx;
}

/* Writes the ciphertext followed by the 16-byte tag, so output needs plaintext_length + 16 bytes:
   100 bytes in take 116 out. A nonce must not be used twice with the same key, since GCM loses
   both secrecy and authenticity then; this function keeps no record of nonces. */
int32_t c_aes256_gcm_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_length,
                          const uint8_t *plaintext, size_t plaintext_length, uint8_t *output) {
    EVP_CIPHER_CTX *ctx;
    int length = 0, final_length = 0;
    int32_t status = -1;

    if (key == NULL || nonce == NULL || output == NULL) return -1;
    if (aad_length > MAX_LENGTH || plaintext_length > MAX_LENGTH) return -1;
    if ((aad == NULL && aad_length > 0) || (plaintext == NULL && plaintext_length > 0)) return -1;

    ctx = gcm_start(1, key, nonce);
    if (ctx == NULL) goto done;
    /* A null output marks the data as authenticated only. It has to go in before any plaintext. */
    if (aad_length > 0 && EVP_EncryptUpdate(ctx, NULL, &length, aad, (int)aad_length) != 1) goto done;
    /* The call above stored the AAD size in length. Without the reset, 20 bytes of AAD and an
       empty plaintext would point the final step at output + 20 and fail the length check. */
    length = 0;
    if (plaintext_length > 0 &&
        EVP_EncryptUpdate(ctx, output, &length, plaintext, (int)plaintext_length) != 1)
        goto done;
    if (EVP_EncryptFinal_ex(ctx, output + length, &final_length) != 1) goto done;
    if ((size_t)length + (size_t)final_length != plaintext_length) goto done;
    /* The tag exists only once the final step has run. */
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG, output + plaintext_length) != 1) goto done;
    status = 0;

done:
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return status;
}

int32_t c_aes256_gcm_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_length,
                          const uint8_t *input, size_t input_length, uint8_t *output) {
    EVP_CIPHER_CTX *ctx;
    uint8_t tag[GCM_TAG], scratch[GCM_TAG];
    size_t ciphertext_length = 0;
    int length = 0, final_length = 0;
    int32_t status = -1;

    if (key == NULL || nonce == NULL || input == NULL) return -1;
    if (input_length < GCM_TAG || input_length > MAX_LENGTH || aad_length > MAX_LENGTH) return -1;
    if (aad == NULL && aad_length > 0) return -1;
    /* The input is ciphertext followed by the tag, so 16 bytes mean an empty message, for which
       output may be null. */
    ciphertext_length = input_length - GCM_TAG;
    if (output == NULL && ciphertext_length > 0) return -1;

    ctx = gcm_start(0, key, nonce);
    if (ctx == NULL) goto done;
    memcpy(tag, input + ciphertext_length, GCM_TAG);
    /* The expected tag has to be set before the final step, which compares it with the computed
       one. */
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG, tag) != 1) goto done;
    if (aad_length > 0 && EVP_DecryptUpdate(ctx, NULL, &length, aad, (int)aad_length) != 1) goto done;
    length = 0;
    /* Plaintext reaches output before the tag has been checked, so the caller must not use it
       until 0 is returned. */
    if (ciphertext_length > 0 && EVP_DecryptUpdate(ctx, output, &length, input, (int)ciphertext_length) != 1)
        goto done;
    /* Nothing is left to write at the end of GCM; the final step only checks the tag. */
    if (EVP_DecryptFinal_ex(ctx, scratch, &final_length) != 1) goto done;
    status = 0;

done:
    /* Plaintext whose tag did not verify is nobody's to read. */
    if (status != 0 && ciphertext_length > 0) OPENSSL_cleanse(output, ciphertext_length);
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return status;
}

/* ---- Random bytes ------------------------------------------------------------------ */

int32_t c_random_bytes(uint8_t *buffer, size_t length) {
    if (length > MAX_LENGTH || (buffer == NULL && length > 0)) return -1;
    /* A zero-length request succeeds without touching the buffer, which may then be null. */
    if (length == 0) return 0;
    if (RAND_bytes(buffer, (int)length) != 1) {
        ERR_clear_error();
        return -1;
    }
    return 0;
}
