/*
 * Runs the server side of TLS over sockets that the caller has already accepted. c_tls_server_new
 * turns a PKCS#12 identity into an SSL_CTX, c_tls_accept performs one handshake with it and yields
 * a session, and read, write and close work on that session. Constructors hand ownership to the
 * caller, who releases a server with c_tls_server_free and a session with c_tls_close; the socket
 * stays the caller's throughout. Failed constructors clear OpenSSL's error queue and report only
 * NULL.
 */
#include "cpcsc.h"
#include "cpcsc_private.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <limits.h>
#include <stdlib.h>

struct c_tls_server {
    SSL_CTX *ctx;
};

struct c_tls_session {
    SSL *ssl;
};

/*
 * Decodes and opens a PKCS#12 identity. With a library context, the structure
 * is created bound to it before decoding, so that PKCS12_parse fetches the
 * decryption algorithms of the bags and shrouded keys from that context.
 */
static int parse_identity(const uint8_t *der, size_t length, const char *password, OSSL_LIB_CTX *libctx,
                          EVP_PKEY **key, X509 **cert, STACK_OF(X509) * *chain) {
    /* d2i_PKCS12 advances the pointer it is given, so it works on a copy and der still marks the
       start. */
    const unsigned char *p = der;
    PKCS12 *p12 = NULL;
    int ok;

    /* With a NULL libctx p12 stays NULL and d2i_PKCS12 allocates the structure itself; otherwise
       it fills the one made here and keeps its library context. */
    if (libctx != NULL && (p12 = PKCS12_init_ex(NID_pkcs7_data, libctx, NULL)) == NULL) return 0;
    if (d2i_PKCS12(&p12, &p, (long)length) == NULL) {
        PKCS12_free(p12);
        return 0;
    }
    ok = PKCS12_parse(p12, password, key, cert, chain) == 1;
    PKCS12_free(p12);
    return ok;
}

static void free_identity(EVP_PKEY **key, X509 **cert, STACK_OF(X509) * *chain) {
    EVP_PKEY_free(*key);
    X509_free(*cert);
    sk_X509_pop_free(*chain, X509_free);
    *key = NULL;
    *cert = NULL;
    *chain = NULL;
}

c_tls_server *c_tls_server_new(const uint8_t *pkcs12, size_t pkcs12_length, const char *password) {
    EVP_PKEY *key = NULL;
    X509 *cert = NULL;
    STACK_OF(X509) *chain = NULL;
    SSL_CTX *ctx = NULL;
    c_tls_server *server = NULL;
    int ok;

    /* The upper bound protects the cast to long in parse_identity, where a larger size would turn
       negative. */
    if (pkcs12 == NULL || pkcs12_length == 0 || pkcs12_length > LONG_MAX) return NULL;

    ok = parse_identity(pkcs12, pkcs12_length, password, NULL, &key, &cert, &chain);
    if (!ok) {
        /* Identities protected with older algorithms (RC2, 3DES) open only with
         * the legacy provider, which this layer keeps in its own context. */
        OSSL_LIB_CTX *legacy = cpcsc_legacy_libctx();
        ERR_clear_error();
        /* Resets the three pointers to NULL, so the second attempt starts empty and cannot leak or
           mix in results of the first. */
        free_identity(&key, &cert, &chain);
        ok = legacy != NULL && parse_identity(pkcs12, pkcs12_length, password, legacy, &key, &cert, &chain);
    }
    /* PKCS12_parse can succeed on a file that holds no key or no certificate, so both are checked
       separately. */
    if (!ok || key == NULL || cert == NULL) goto done;

    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == NULL) goto done;
    /* The certificate goes in before the key because SSL_CTX_use_PrivateKey then refuses a key
       that does not belong to it. */
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1)
        goto done;
    /* sk_X509_num gives -1 for a NULL chain, so an identity without extra certificates skips the
       loop. The add1 call takes its own reference, which lets free_identity release the chain
       afterwards. */
    for (int i = 0; i < sk_X509_num(chain); ++i)
        if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) != 1) goto done;

    server = malloc(sizeof *server);
    if (server == NULL) goto done;
    server->ctx = ctx;
    /* Ownership has moved to server; clearing ctx keeps the shared cleanup below from freeing it. */
    ctx = NULL;

done:
    SSL_CTX_free(ctx);
    free_identity(&key, &cert, &chain);
    ERR_clear_error();
    return server;
}

void c_tls_server_free(c_tls_server *server) {
    if (server == NULL) return;
    /* Each SSL holds its own reference to the context, so sessions already accepted go on working
       after this. */
    SSL_CTX_free(server->ctx);
    free(server);
}

c_tls_session *c_tls_accept(c_tls_server *server, int socket_fd) {
    c_tls_session *session;
    SSL *ssl;

    if (server == NULL || socket_fd < 0) return NULL;
    ssl = SSL_new(server->ctx);
    if (ssl == NULL) goto fail;
    /* The handshake runs to its end here, so the socket should be blocking: on a non-blocking one
       SSL_accept may return early, which counts as failure. */
    if (SSL_set_fd(ssl, socket_fd) != 1 || SSL_accept(ssl) != 1) goto fail;
    session = malloc(sizeof *session);
    if (session == NULL) goto fail;
    session->ssl = ssl;
    return session;

fail:
    /* The socket belongs to the caller: SSL_free does not close it. */
    SSL_free(ssl);
    ERR_clear_error();
    return NULL;
}

int32_t c_tls_read(c_tls_session *session, uint8_t *buffer, int32_t capacity) {
    if (session == NULL || buffer == NULL) return -1;
    /* SSL_read's result is passed on: a positive byte count, or 0 or less when nothing was read,
       which includes the peer's orderly close. */
    return SSL_read(session->ssl, buffer, capacity);
}

int32_t c_tls_write(c_tls_session *session, const uint8_t *bytes, int32_t count) {
    if (session == NULL || bytes == NULL) return -1;
    return SSL_write(session->ssl, bytes, count);
}

void c_tls_close(c_tls_session *session) {
    if (session == NULL) return;
    /* Called once, this sends close_notify but does not wait for the peer's answer. The caller
       closes the socket after this function, not before. */
    SSL_shutdown(session->ssl);
    SSL_free(session->ssl);
    free(session);
}
