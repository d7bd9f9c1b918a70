// Arbitrary bytes through the whole PDF signer with a software key (an RSA key and a self-signed
// certificate made at start): every refusal is a CardError that never reached the key, and every
// signed file is the input followed by an update that the cross-reference reader reads back, with
// the new signature field last in the form's /Fields.
#include "core/CardError.hpp"
#include "core/VmLog.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/PDFSyntax.hpp"
#include "signing/PDFXref.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace velmora;

namespace {

struct SoftwareKey {
    EVP_PKEY* key = nullptr;
    Bytes certificate;

    SoftwareKey() {
        key = EVP_RSA_gen(2048);
        X509* x = X509_new();
        if (key == nullptr || x == nullptr) std::abort();
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz Signer"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        if (X509_sign(x, key, EVP_sha256()) <= 0) std::abort();
        const int length = i2d_X509(x, nullptr);
        certificate.resize(static_cast<std::size_t>(length));
        unsigned char* out = certificate.data();
        i2d_X509(x, &out);
        X509_free(x);
    }

    Bytes sign(ByteView digestInfo) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        std::size_t length = 0;
        if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_sign(ctx, nullptr, &length, digestInfo.data(), digestInfo.size()) <= 0)
            std::abort();
        Bytes signature(length);
        if (EVP_PKEY_sign(ctx, signature.data(), &length, digestInfo.data(), digestInfo.size()) <= 0) std::abort();
        EVP_PKEY_CTX_free(ctx);
        signature.resize(length);
        return signature;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SoftwareKey software = [] {
        VmLog::setSink({});
        return SoftwareKey();
    }();
    // A time-stamp attribute made beforehand: the CMS builder embeds it as given.
    static const Bytes stamp = {0x30, 0x14, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01,
                                0x09, 0x10, 0x02, 0x0E, 0x31, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00};
    const ByteView input(data, size);
    bool signedOnce = false;
    Bytes out;
    try {
        out = PAdESSigner().signPDF(input, software.certificate, stamp, std::nullopt, [&](ByteView digestInfo) {
            if (signedOnce || digestInfo.size() != 51) std::abort();
            signedOnce = true;
            return software.sign(digestInfo);
        });
    } catch (const CardError&) {
        if (signedOnce) std::abort();  // every refusal comes before the key
        return 0;
    }
    if (!signedOnce || out.size() <= size || std::memcmp(out.data(), data, size) != 0) std::abort();

    // The signed file reads back: its newest catalog names a form whose last field is the new one.
    try {
        const PDFXref xref(textOf(out));
        auto root = xref.trailer().get("/Root");
        auto catalog = root ? xref.dictionary(*PDFSyntax::reference(*root)) : std::nullopt;
        auto form =
            catalog && catalog->get("/AcroForm") ? xref.resolveDictionary(*catalog->get("/AcroForm")) : std::nullopt;
        auto fields = form && form->get("/Fields") ? xref.resolve(*form->get("/Fields")) : std::nullopt;
        auto items = fields ? PDFSyntax::array(*fields) : std::nullopt;
        if (!items || items->empty()) std::abort();
        auto field = xref.resolveDictionary(items->back());
        if (!field || PDFSyntax::name(field->get("/FT").value_or("")) != "/Sig") std::abort();
    } catch (const CardError&) {
        std::abort();
    }
    return 0;
}
