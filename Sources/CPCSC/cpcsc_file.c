/*
 * Password-based key derivation, padded AES-CBC, RSA wrapping of a 16-byte key, a filesystem type
 * check and decryption under older password schemes. The PKCS#12 derivation serves both
 * c_file_password_key and two of the three older schemes; the third uses PBKDF1. Where a function
 * takes output_length, it holds the capacity on entry and the size produced on success. The
 * decrypting functions wipe the whole output when they fail. Wrapping and the filesystem check
 * return 1 for yes and 0 for no, while the other exported functions return 0 or -1.
 */
#include "cpcsc.h"
#include "cpcsc_private.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string.h>
#include <sys/vfs.h>

#define MAX_PASSWORD 4096
/* 64 MiB, which also keeps the casts of input lengths to int within range. */
#define FILE_INPUT_MAX ((size_t)64 * 1024 * 1024)
#define KDF_BLOCK 64 /* the input block size v of SHA-1 and SHA-256 */
#define PASSWORD_KEY_ITERATIONS 65537

/*
 * The PKCS#12 key derivation (RFC 7292, appendix B.2): n bytes for purpose
 * `id` from a BMP password and a salt. Every intermediate buffer is wiped.
 */
static int pkcs12_kdf(const char *digest_name, const uint8_t *password, size_t password_length,
                      const uint8_t *salt, size_t salt_length, uint8_t id, uint32_t iterations, uint8_t *out,
                      size_t n) {
    EVP_MD *md = EVP_MD_fetch(NULL, digest_name, NULL);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint8_t a[EVP_MAX_MD_SIZE], b[KDF_BLOCK];
    /* Rounded up to whole 64-byte blocks: a 16-byte salt fills 64 bytes and a 65-byte one 128. An
       empty salt or password adds no block. */
    size_t s_length = salt_length == 0 ? 0 : KDF_BLOCK * ((salt_length + KDF_BLOCK - 1) / KDF_BLOCK);
    size_t p_length = password_length == 0 ? 0 : KDF_BLOCK * ((password_length + KDF_BLOCK - 1) / KDF_BLOCK);
    size_t i_length = s_length + p_length, total = KDF_BLOCK + i_length, u, k;
    uint8_t *dsp = OPENSSL_malloc(total); /* D || S || P, where S || P is I */
    uint8_t *ip;
    int ok = 0;

    if (md == NULL || ctx == NULL || dsp == NULL || EVP_MD_get_size(md) <= 0) goto done;
    u = (size_t)EVP_MD_get_size(md);
    /* The first block is the purpose byte repeated, so the same password and salt give unrelated
       output for a key (1) and an IV (2). */
    memset(dsp, id, KDF_BLOCK);
    ip = dsp + KDF_BLOCK;
    /* Salt and password are repeated until their blocks are full. With an empty one the loop does
       not run, so the remainder by zero is never evaluated. */
    for (k = 0; k < s_length; ++k) ip[k] = salt[k % salt_length];
    for (k = 0; k < p_length; ++k) ip[s_length + k] = password[k % password_length];

    for (;;) {
        /* Output comes in pieces of one hash: 24 bytes from SHA-1 take 20 from the first round and
           4 from the second. */
        size_t take = n < u ? n : u;
        if (EVP_DigestInit_ex2(ctx, md, NULL) != 1 || EVP_DigestUpdate(ctx, dsp, total) != 1 ||
            EVP_DigestFinal_ex(ctx, a, NULL) != 1)
            goto done;
        /* Counting starts at 1 because the hash over D, S and P above is already the first
           iteration. */
        for (uint32_t r = 1; r < iterations; ++r)
            if (EVP_DigestInit_ex2(ctx, md, NULL) != 1 || EVP_DigestUpdate(ctx, a, u) != 1 ||
                EVP_DigestFinal_ex(ctx, a, NULL) != 1)
                goto done;
        memcpy(out, a, take);
        out += take;
        n -= take;
        if (n == 0) break;
        /* Each 64-byte block of I becomes (I_j + B + 1) mod 2^512, B being A repeated. */
        for (k = 0; k < KDF_BLOCK; ++k) b[k] = a[k % u];
        for (size_t j = 0; j < i_length; j += KDF_BLOCK) {
            /* Starting the carry at 1 supplies the + 1, and bytes are added from last to first
               because the block is a big-endian number. For bytes 0xFF and 0x01 the sum is 257:
               0x01 is stored and 1 is carried. A carry out of the first byte is dropped, which
               gives the modulus. */
            unsigned carry = 1;
            for (size_t m = KDF_BLOCK; m-- > 0;) {
                carry += (unsigned)ip[j + m] + b[m];
                ip[j + m] = (uint8_t)carry;
                carry >>= 8;
            }
        }
    }
    ok = 1;

done:
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    OPENSSL_clear_free(dsp, total);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return ok;
}

int32_t c_file_password_key(const uint8_t *password, size_t password_length, const uint8_t *salt,
                            uint8_t *key, size_t key_length) {
    /* The password is BMP text with two bytes per unit, so an odd length cannot be valid. */
    if (password_length % 2 != 0 || password_length > MAX_PASSWORD) return -1;
    if (key_length != 16 && key_length != 24 && key_length != 32) return -1;
    if ((password == NULL && password_length > 0) || salt == NULL || key == NULL) return -1;
    /* The salt length is fixed, so salt must point to 16 readable bytes. One SHA-256 output covers
       every allowed key size, so for the same password and salt a 16-byte key equals the start of
       the 32-byte one. */
    if (!pkcs12_kdf("SHA256", password, password_length, salt, 16, 1, PASSWORD_KEY_ITERATIONS, key,
                    key_length)) {
        OPENSSL_cleanse(key, key_length);
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int32_t c_file_aes_cbc(int32_t encrypt, const uint8_t *key, size_t key_length, const uint8_t *iv,
                       const uint8_t *input, size_t input_length, uint8_t *output, size_t *output_length) {
    static const uint8_t empty = 0;
    const EVP_CIPHER *cipher = NULL;
    EVP_CIPHER_CTX *ctx = NULL;
    int update_length = 0, final_length = 0;
    size_t capacity;

    if (output == NULL || output_length == NULL) return -1;
    /* Saved because *output_length is overwritten, while the failure path must still wipe the
       whole buffer. The stated capacity must therefore not exceed the real one. */
    capacity = *output_length;
    switch (key_length) {
        case 32: cipher = EVP_aes_256_cbc(); break;
        case 24: cipher = EVP_aes_192_cbc(); break;
        case 16: cipher = EVP_aes_128_cbc(); break;
        default: goto fail;
    }
    if ((encrypt != 0 && encrypt != 1) || key == NULL || iv == NULL || (input == NULL && input_length > 0))
        goto fail;
    /* Padding always adds 1 to 16 bytes, so encrypting 32 bytes writes 48; the same room is
       demanded for decryption. Testing the limit first keeps the addition from wrapping. */
    if (input_length > FILE_INPUT_MAX || capacity < input_length + 16) goto fail;

    ctx = EVP_CIPHER_CTX_new();
    /* Padding stays on, as is OpenSSL's default, so the input to encryption may have any length
       within the limit. */
    if (ctx == NULL || EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt, NULL) != 1 ||
        EVP_CipherUpdate(ctx, output, &update_length, input_length > 0 ? input : &empty, (int)input_length) !=
            1 ||
        EVP_CipherFinal_ex(ctx, output + update_length, &final_length) != 1)
        goto fail;
    EVP_CIPHER_CTX_free(ctx);
    *output_length = (size_t)update_length + (size_t)final_length;
    return 0;

fail:
    /* A wrong key shows up here as a padding failure; leave nothing of it behind. */
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(output, capacity);
    *output_length = 0;
    ERR_clear_error();
    return -1;
}

int32_t c_file_rsa_wrap(const uint8_t *certificate, size_t certificate_length, const uint8_t *key,
                        size_t key_length, uint8_t *output, size_t *output_length) {
    const unsigned char *p = certificate;
    X509 *cert = NULL;
    EVP_PKEY *public_key;
    EVP_PKEY_CTX *ctx = NULL;
    size_t written;
    int bits;
    int32_t status = 0;

    if (certificate == NULL || certificate_length == 0 || certificate_length >= 65537) return 0;
    if (key == NULL || key_length != 16 || output == NULL || output_length == NULL) return 0;

    cert = d2i_X509(NULL, &p, (long)certificate_length);
    if (cert == NULL) goto done;
    public_key = X509_get0_pubkey(cert);
    if (public_key == NULL || !EVP_PKEY_is_a(public_key, "RSA")) goto done;
    bits = EVP_PKEY_get_bits(public_key);
    /* Within these bounds the wrapped key takes between 256 and 1024 bytes. */
    if (bits < 2048 || bits > 8192) goto done;
    ctx = EVP_PKEY_CTX_new_from_pkey(NULL, public_key, NULL);
    if (ctx == NULL || EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1)
        goto done;
    /* Passes the capacity in, so OpenSSL can refuse a buffer that is too small. The caller's
       length changes only on success. */
    written = *output_length;
    if (EVP_PKEY_encrypt(ctx, output, &written, key, key_length) != 1) goto done;
    *output_length = written;
    status = 1;

done:
    EVP_PKEY_CTX_free(ctx);
    X509_free(cert);
    ERR_clear_error();
    return status;
}

/* Compares the filesystem type of an open descriptor with a fixed list. An unlisted type and a
   failed query both give 0, so a new filesystem has to be added to the list to be accepted. */
int32_t c_file_local_volume(int fd) {
    static const unsigned long accepted[] = {
        0xEF53,     /* ext2, ext3, ext4 */
        0x01021994, /* tmpfs */
        0x2FC12FC1, /* ZFS */
        0x58465342, /* XFS */
        0x9123683E, /* Btrfs */
        0xF2F52010, /* F2FS */
    };
    struct statfs st;
    if (fstatfs(fd, &st) != 0) return 0;
    for (size_t i = 0; i < sizeof accepted / sizeof accepted[0]; ++i)
        if ((unsigned long)st.f_type == accepted[i]) return 1;
    return 0;
}

/* ---- Older password-protected CMS ------------------------------------------------ */

#define LEGACY_SALT_MAX 64
#define LEGACY_ITERATIONS_MAX 1000000u
#define DES_BLOCK 8

/* PBKDF1 with MD5 (RFC 8018): DES key in out[0..7], IV in out[8..15]. */
static int pbkdf1_md5(const uint8_t *password, size_t password_length, const uint8_t *salt,
                      uint32_t iterations, uint8_t out[16]) {
    EVP_MD *md = EVP_MD_fetch(NULL, "MD5", NULL);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    /* The password is hashed before the salt, of which exactly 8 bytes are read. For an empty
       password, out merely stands in as a non-null pointer with length 0. */
    int ok = md != NULL && ctx != NULL && EVP_DigestInit_ex2(ctx, md, NULL) == 1 &&
             EVP_DigestUpdate(ctx, password_length > 0 ? password : out, password_length) == 1 &&
             EVP_DigestUpdate(ctx, salt, 8) == 1 && EVP_DigestFinal_ex(ctx, out, NULL) == 1;
    /* The hash above was round one; each further round hashes the previous 16 bytes in place. */
    for (uint32_t r = 1; ok && r < iterations; ++r)
        ok = EVP_DigestInit_ex2(ctx, md, NULL) == 1 && EVP_DigestUpdate(ctx, out, 16) == 1 &&
             EVP_DigestFinal_ex(ctx, out, NULL) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return ok;
}

/* DES and RC2 come only from this layer's own context, never the process-wide one. */
static EVP_CIPHER *legacy_cipher(const char *name) {
    /* The result is null when the context or the algorithm is unavailable; decrypt_raw turns that
       into a failure. The caller frees the cipher. */
    OSSL_LIB_CTX *libctx = cpcsc_legacy_libctx();
    return libctx != NULL ? EVP_CIPHER_fetch(libctx, name, NULL) : NULL;
}

/* Decrypts whole blocks without touching the padding; the caller checks it. */
static int decrypt_raw(EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, const uint8_t *input,
                       size_t input_length, uint8_t *output) {
    EVP_CIPHER_CTX *ctx = cipher != NULL ? EVP_CIPHER_CTX_new() : NULL;
    int update_length = 0, final_length = 0;
    /* Each step runs only if the one before it succeeded, and a null context from a missing cipher
       stops the chain at once. */
    int ok = ctx != NULL && EVP_DecryptInit_ex2(ctx, cipher, key, iv, NULL) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
             EVP_DecryptUpdate(ctx, output, &update_length, input, (int)input_length) == 1 &&
             EVP_DecryptFinal_ex(ctx, output + update_length, &final_length) == 1 &&
             (size_t)update_length + (size_t)final_length == input_length;
    EVP_CIPHER_CTX_free(ctx); /* wipes the key schedule */
    return ok;
}

/* Scheme 1 is three-key DES and scheme 3 is 40-bit RC2, both with the PKCS#12 derivation over
   SHA-1; scheme 2 is single DES with PBKDF1 over MD5. */
int32_t c_file_legacy_decrypt(int32_t scheme, const uint8_t *password, size_t password_length,
                              const uint8_t *salt, size_t salt_length, uint32_t iterations,
                              const uint8_t *input, size_t input_length, uint8_t *output,
                              size_t *output_length) {
    uint8_t key[24], iv[DES_BLOCK], derived[16], ascii[MAX_PASSWORD / 2];
    EVP_CIPHER *cipher = NULL;
    size_t capacity, ascii_length = 0, padding;
    int ok = 0;

    if (output == NULL || output_length == NULL) return -1;
    capacity = *output_length;
    if (password_length > MAX_PASSWORD || password_length % 2 != 0 ||
        (password == NULL && password_length > 0))
        goto fail;
    if (scheme < 1 || scheme > 3 || salt == NULL || salt_length < 1 || salt_length > LEGACY_SALT_MAX)
        goto fail;
    if (iterations < 1 || iterations > LEGACY_ITERATIONS_MAX) goto fail;
    /* At least one whole block is required, so the last output byte read for the padding check
       exists. */
    if (input == NULL || input_length == 0 || input_length % DES_BLOCK != 0 || input_length > FILE_INPUT_MAX)
        goto fail;
    /* Decryption only removes bytes, so the input length is enough room. */
    if (capacity < input_length) goto fail;

    if (scheme == 2) {
        /* The BMP text carries the encoder's terminating NUL, which PBES1 does not
         * hash; an empty input is taken as the empty password. */
        size_t units = password_length / 2;
        /* pbkdf1_md5 reads a fixed 8 bytes of salt. */
        if (salt_length != 8) goto fail;
        /* The last unit is dropped: bytes 00 61 00 62 00 00 are three units, of which two remain
           and become 61 62. */
        if (units > 0) --units;
        for (size_t u = 0; u < units; ++u) {
            /* Only ASCII can be narrowed to one byte here, so any other character fails the call. */
            if (password[2 * u] != 0 || password[2 * u + 1] >= 0x80) goto fail;
            ascii[ascii_length++] = password[2 * u + 1];
        }
        if (!pbkdf1_md5(ascii, ascii_length, salt, iterations, derived)) goto fail;
        cipher = legacy_cipher("DES-CBC");
        ok = decrypt_raw(cipher, derived, derived + 8, input, input_length, output);
    } else {
        size_t key_length = scheme == 1 ? 24 : 5;
        /* Key and IV come from two runs that differ in the purpose byte. Unlike scheme 2, the
           password is used whole, including any terminating NUL. */
        if (!pkcs12_kdf("SHA1", password, password_length, salt, salt_length, 1, iterations, key,
                        key_length) ||
            !pkcs12_kdf("SHA1", password, password_length, salt, salt_length, 2, iterations, iv, DES_BLOCK))
            goto fail;
        if (scheme == 1)
            cipher = EVP_CIPHER_fetch(NULL, "DES-EDE3-CBC", NULL);
        else
            cipher = legacy_cipher("RC2-40-CBC"); /* 5-byte key, 40 effective bits */
        ok = decrypt_raw(cipher, key, iv, input, input_length, output);
    }
    if (!ok) goto fail;

    /* The last byte gives the padding length, 1 to 8, and every padding byte must repeat it: 16
       bytes ending in 03 03 03 leave 13. Wrong passwords usually fail here, but a chance match is
       possible, so success does not prove the password right. */
    padding = output[input_length - 1];
    if (padding < 1 || padding > DES_BLOCK) goto fail;
    for (size_t k = input_length - padding; k < input_length; ++k)
        if (output[k] != padding) goto fail;
    *output_length = input_length - padding;
    ok = 1;
    goto done;

fail:
    ok = 0;
    /* Clears the full capacity, because decrypted blocks may already be in output when the padding
       turns out wrong; control then falls through to the shared cleanup. */
    OPENSSL_cleanse(output, capacity);
    *output_length = 0;

done:
    /* Both branches end here, so all four buffers are wiped whichever scheme ran. */
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    OPENSSL_cleanse(derived, sizeof derived);
    OPENSSL_cleanse(ascii, sizeof ascii);
    EVP_CIPHER_free(cipher);
    ERR_clear_error();
    return ok ? 0 : -1;
}
