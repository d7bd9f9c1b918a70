/*
 * Parses a CMS structure and encodes it again as DER, either reporting the size needed or filling
 * the caller's buffer.
 */
#include "cpcsc.h"

#include <openssl/cms.h>
#include <openssl/err.h>

#include <limits.h>
#include <string.h>

/* ---- CMS re-encoding ------------------------------------------------------------ */

int32_t c_cms_to_der(const uint8_t *input, size_t input_length, uint8_t *output, size_t *output_length) {
    const unsigned char *p = input;
    CMS_ContentInfo *cms = NULL;
    unsigned char *der = NULL;
    int der_length;
    int32_t status = -1;

    if (input == NULL || output_length == NULL) return -1;
    if (input_length == 0 || input_length > (size_t)INT32_MAX) return -1;

    cms = d2i_CMS_ContentInfo(NULL, &p, (long)input_length);
    if (cms == NULL) goto done;
    /* Starting from a null der makes OpenSSL allocate the buffer, which is released at done. */
    der_length = i2d_CMS_ContentInfo(cms, &der);
    if (der_length <= 0 || der == NULL) goto done;
    /* A null output is a size query. Otherwise *output_length is the capacity, and a buffer that
       is too small gives -1 with the length unchanged. */
    if (output == NULL) {
        *output_length = (size_t)der_length;
        status = 0;
    } else if (*output_length >= (size_t)der_length) {
        memcpy(output, der, (size_t)der_length);
        *output_length = (size_t)der_length;
        status = 0;
    }

done:
    ERR_clear_error();
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    return status;
}
