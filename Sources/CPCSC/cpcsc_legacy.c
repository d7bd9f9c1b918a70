#include "cpcsc_private.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <pthread.h>
#include <stddef.h>

static pthread_once_t legacy_once = PTHREAD_ONCE_INIT;
static OSSL_LIB_CTX *legacy_ctx;

/* The context and its providers stay loaded until the process ends. */
static void legacy_init(void) {
    OSSL_LIB_CTX *ctx = OSSL_LIB_CTX_new();
    if (ctx == NULL) return;
    if (OSSL_PROVIDER_load(ctx, "legacy") == NULL || OSSL_PROVIDER_load(ctx, "default") == NULL) {
        /* Freeing the context also unloads whatever was loaded into it. */
        OSSL_LIB_CTX_free(ctx);
        return;
    }
    legacy_ctx = ctx;
}

OSSL_LIB_CTX *cpcsc_legacy_libctx(void) {
    if (pthread_once(&legacy_once, legacy_init) != 0) return NULL;
    return legacy_ctx;
}
