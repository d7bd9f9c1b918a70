/* Helpers shared by the native layer's source files; not part of its interface. */
#ifndef VELMORA_CPCSC_PRIVATE_H
#define VELMORA_CPCSC_PRIVATE_H

#include <openssl/types.h>

/*
 * A library context of this layer's own with OpenSSL's "legacy" and "default"
 * providers, for the few older algorithms it must still read (DES, RC2).
 * Created once on first use; the process-wide default context is never
 * changed. NULL when the providers cannot be loaded.
 */
OSSL_LIB_CTX *cpcsc_legacy_libctx(void);

#endif
