/*
 * The native layer: flat C functions over PC/SC lite and OpenSSL 3.
 *
 * Nothing above this layer touches PC/SC or OpenSSL types. Return conventions
 * differ by family and are part of each function's contract:
 *   - PC/SC wrappers return PC/SC lite's status unchanged (0 = success);
 *   - most cryptographic functions return 0 for success and -1 for failure;
 *   - the digests return 1 for success, 0 for failure;
 *   - c_rsa_verify_digest and c_file_rsa_wrap return 1 or 0;
 *   - the TLS constructors return NULL on failure.
 * No function logs, and secret intermediate values are wiped before release.
 */
#ifndef VELMORA_CPCSC_H
#define VELMORA_CPCSC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A verdict (a signature check, a point check) that a caller must not ignore. */
#if defined(__GNUC__)
#define C_VERDICT __attribute__((warn_unused_result))
#else
#define C_VERDICT
#endif

/* ---- Smart-card functions ------------------------------------------------ */
/*
 * Thin wrappers over PC/SC lite. Handles are 64-bit values owned by the caller
 * and passed by pointer (0 = none); lengths are 32-bit, in: capacity, out:
 * bytes produced. Every wrapper returns PC/SC's status unchanged.
 *
 * Constants callers pass: scope 0 (user); share mode 1 (exclusive), 2 (shared);
 * preferred protocols 3 (T=0 or T=1); disposition 0 (leave the card);
 * initialisation 1 (reset). Event-state bits: 0x20 card present, 0x200 mute;
 * the upper 16 bits carry PC/SC lite's event counter.
 */

/* 1: the build carries the PC/SC back end; touches nothing. */
int32_t c_scard_available(void);
/* 1: the build carries the OpenSSL back end; touches nothing. */
int32_t c_openssl_available(void);

int64_t c_scard_establish(uint32_t scope, int64_t *context);
/* All groups; the length written is PC/SC's multi-string length (final extra NUL included). */
int64_t c_scard_list_readers(const int64_t *context, char *buffer, uint32_t *length);
int64_t c_scard_connect(const int64_t *context, const char *reader, uint32_t share_mode,
                        uint32_t preferred_protocols, int64_t *card, uint32_t *active_protocol);
int64_t c_scard_reconnect(const int64_t *card, uint32_t share_mode, uint32_t preferred_protocols,
                          uint32_t initialization, uint32_t *active_protocol);
/*
 * A transaction gives this connection the card alone (SCardBeginTransaction): other connections'
 * commands wait until it ends (SCardEndTransaction, with a disposition as for disconnect).
 */
int64_t c_scard_begin_transaction(const int64_t *card);
int64_t c_scard_end_transaction(const int64_t *card, uint32_t disposition);
/* The handle variables are not changed by these two. */
int64_t c_scard_disconnect(const int64_t *card, uint32_t disposition);
int64_t c_scard_release(const int64_t *context);
/*
 * protocol: the connection's active protocol (1 = T=0, 2 = T=1, 4 = raw); the
 * send PCI is chosen from it, any other value sends with the T=1 PCI.
 */
int64_t c_scard_transmit(const int64_t *card, uint32_t protocol, const uint8_t *command,
                         uint32_t command_length, uint8_t *response, uint32_t *response_length);
/* One query with timeout 0; the event state is 0 when the query fails. */
int64_t c_scard_reader_state(const int64_t *context, const char *reader, uint32_t *event_state);
/*
 * The same query; copies min(ATR length capped at 33, capacity) bytes when a
 * card is present, else writes length 0.
 */
int64_t c_scard_reader_atr(const int64_t *context, const char *reader, uint8_t *atr, uint32_t *length);

/* ---- AES-256 and CMAC ------------------------------------------------------ */

/* Block-encryption callback: (key, key length, 16 input bytes, 16-byte output) -> 0 on success. */
typedef int32_t (*c_block_encrypt_fn)(const uint8_t *key, int32_t key_length, const uint8_t *input,
                                      uint8_t *output);

int32_t c_aes256_ecb_encrypt(const uint8_t *key, int32_t key_length, const uint8_t *input, uint8_t *output);
int32_t c_aes256_cbc_encrypt(const uint8_t *key, int32_t key_length, const uint8_t *iv, const uint8_t *input,
                             uint32_t input_length, uint8_t *output, uint32_t *output_length);
int32_t c_aes256_cbc_decrypt(const uint8_t *key, int32_t key_length, const uint8_t *iv, const uint8_t *input,
                             uint32_t input_length, uint8_t *output, uint32_t *output_length);
int32_t c_aes256_cmac_with_block(const uint8_t *key, int32_t key_length, const uint8_t *message,
                                 uint32_t message_length, uint8_t *output, c_block_encrypt_fn block);
int32_t c_aes256_cmac(const uint8_t *key, int32_t key_length, const uint8_t *message, uint32_t message_length,
                      uint8_t *output);

/* ---- Digests, RSA check, P-256, HKDF, HMAC, AES-GCM, random ----------------- */

int32_t c_sha256(const uint8_t *data, size_t length, uint8_t *output);
int32_t c_sha1(const uint8_t *data, size_t length, uint8_t *output);
C_VERDICT int32_t c_rsa_verify_digest(const uint8_t *certificate, size_t certificate_length,
                                      const uint8_t *digest, size_t digest_length, const uint8_t *signature,
                                      size_t signature_length);
int32_t c_p256_generate(uint8_t *private_out, uint8_t *public_out);
int32_t c_p256_public(const uint8_t *private_scalar, uint8_t *public_out);
C_VERDICT int32_t c_p256_valid_point(const uint8_t *point);
int32_t c_p256_agree(const uint8_t *private_scalar, const uint8_t *peer_point, uint8_t *output);
int32_t c_hkdf_sha256(const uint8_t *ikm, size_t ikm_length, const uint8_t *salt, size_t salt_length,
                      const uint8_t *info, size_t info_length, uint8_t *output, size_t output_length);
int32_t c_hmac_sha256(const uint8_t *key, size_t key_length, const uint8_t *data, size_t data_length,
                      uint8_t *output);
int32_t c_aes256_gcm_seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_length,
                          const uint8_t *plaintext, size_t plaintext_length, uint8_t *output);
int32_t c_aes256_gcm_open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aad_length,
                          const uint8_t *input, size_t input_length, uint8_t *output);
int32_t c_random_bytes(uint8_t *buffer, size_t length);

/* ---- CMS re-encoding ---------------------------------------------------------- */

/*
 * Reads one CMS ContentInfo in BER or DER (indefinite lengths included; bytes after it are
 * ignored) and writes it in DER. With output NULL only the DER length is stored in
 * *output_length; otherwise *output_length is the capacity on entry and the length written on
 * return. 0 on success; -1 for input that is not a ContentInfo, or too little room.
 */
int32_t c_cms_to_der(const uint8_t *input, size_t input_length, uint8_t *output, size_t *output_length);

/* ---- TLS server contexts ---------------------------------------------------- */

typedef struct c_tls_server c_tls_server;
typedef struct c_tls_session c_tls_session;

c_tls_server *c_tls_server_new(const uint8_t *pkcs12, size_t pkcs12_length, const char *password);
void c_tls_server_free(c_tls_server *server);
c_tls_session *c_tls_accept(c_tls_server *server, int socket_fd);
int32_t c_tls_read(c_tls_session *session, uint8_t *buffer, int32_t capacity);
int32_t c_tls_write(c_tls_session *session, const uint8_t *bytes, int32_t count);
void c_tls_close(c_tls_session *session);

/* ---- File cryptography -------------------------------------------------------- */

int32_t c_file_password_key(const uint8_t *password, size_t password_length, const uint8_t *salt,
                            uint8_t *key, size_t key_length);
int32_t c_file_aes_cbc(int32_t encrypt, const uint8_t *key, size_t key_length, const uint8_t *iv,
                       const uint8_t *input, size_t input_length, uint8_t *output, size_t *output_length);
int32_t c_file_rsa_wrap(const uint8_t *certificate, size_t certificate_length, const uint8_t *key,
                        size_t key_length, uint8_t *output, size_t *output_length);
int32_t c_file_local_volume(int fd);
int32_t c_file_legacy_decrypt(int32_t scheme, const uint8_t *password, size_t password_length,
                              const uint8_t *salt, size_t salt_length, uint32_t iterations,
                              const uint8_t *input, size_t input_length, uint8_t *output,
                              size_t *output_length);

#ifdef __cplusplus
}
#endif

#endif
