// Certificate-encrypted files against `openssl cms -encrypt/-decrypt`: files made here open with
// openssl and the recipient's key, openssl's files open here (the content key unwrapped by
// `openssl pkeyutl`), and the forms outside this format fail as they should.
#include "protection/CertificateFileProtection.hpp"
#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"
#include "protection/ProtectedFileIO.hpp"
#include "protection/ProtectionASN1.hpp"

#include "CPCSC/CryptoPeers.hpp"

#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velmora {
namespace {

using Kind = FileProtectionError::Kind;
using Policy = CertificateRecipientPolicy;
using test::unhex;

using test::failureOf;

// The helpers pass data to openssl through files with fixed names in one shared directory, and
// each call overwrites what the last one left. Results are therefore read back into memory before
// the next call. The code under test gets DER certificates, openssl gets the PEM copies.
class CertificateFileProtectionTest : public ::testing::Test {
protected:
    // Recipients made by openssl: name -> (key, certificate).
    static void SetUpTestSuite() {
        dir = std::make_unique<test::TempDir>();
        // Makes a self-signed certificate and its key, then a DER copy of the certificate. The
        // extra options go last and carry the key usage that sets the recipients apart.
        const auto req = [](const std::string& name, const std::string& key, const std::vector<std::string>& extra) {
            std::vector<std::string> argv{"openssl", "req",
                                          "-x509",   "-newkey",
                                          key,       "-nodes",
                                          "-keyout", path(name + ".key"),
                                          "-out",    path(name + ".pem"),
                                          "-subj",   "/O=Velmora tests/CN=" + name,
                                          "-days",   "30"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            test::runChecked(argv);
            test::runChecked(
                {"openssl", "x509", "-in", path(name + ".pem"), "-outform", "DER", "-out", path(name + ".der")});
        };
        const std::vector<std::string> encipher = {"-addext", "keyUsage=critical,keyEncipherment"};
        req("recipient", "rsa:2048", encipher);
        req("other", "rsa:2048", encipher);
        // Differs from the first two in three ways that must not matter: a 4096-bit key, a key
        // usage that is not critical, and a second usage beside keyEncipherment.
        req("large", "rsa:4096", {"-addext", "keyUsage=keyEncipherment,dataEncipherment"});
        // An RSA key long enough for the format, but without keyEncipherment. Only the policy for
        // the card's public key can accept it.
        req("signer", "rsa:2048", {"-addext", "keyUsage=critical,digitalSignature,nonRepudiation"});
        req("small", "rsa:1024", encipher);
        req("ec", "ec", {"-pkeyopt", "ec_paramgen_curve:P-256", "-addext", "keyUsage=keyAgreement"});
        // Version 1, no extensions at all.
        test::runChecked({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path("bare.key"),
                          "-subj", "/CN=bare", "-out", path("bare.csr")});
        // Signing the request with its own key gives a certificate that says nothing about key
        // usage, a different case from "signer", which states a usage without keyEncipherment.
        test::runChecked({"openssl", "x509", "-req", "-in", path("bare.csr"), "-signkey", path("bare.key"), "-out",
                          path("bare.pem"), "-days", "30"});
        test::runChecked({"openssl", "x509", "-in", path("bare.pem"), "-outform", "DER", "-out", path("bare.der")});
    }
    static void TearDownTestSuite() { dir.reset(); }

    static std::string path(const std::string& name) { return (dir->path() / name).string(); }
    static Bytes cert(const std::string& name) { return test::readFile(dir->path() / (name + ".der")); }

    // `openssl cms -encrypt` of the plaintext for the recipients, with the options.
    static Bytes opensslEncrypt(const Bytes& plaintext, const std::vector<std::string>& recipients,
                                const std::vector<std::string>& options) {
        test::writeFile(dir->path() / "plain.bin", plaintext);
        std::vector<std::string> argv{"openssl", "cms", "-encrypt",        "-binary", "-outform",
                                      "DER",     "-in", path("plain.bin"), "-out",    path("cms.der")};
        // A -keyopt applies to the -recip before it.
        for (const std::string& r : recipients) argv.insert(argv.end(), {"-recip", path(r + ".pem")});
        // The options follow the recipients, so a -keyopt among them counts for the last recipient
        // only.
        argv.insert(argv.end(), options.begin(), options.end());
        test::runChecked(argv);
        return test::readFile(dir->path() / "cms.der");
    }
    // `openssl cms -decrypt` with the recipient's key; nothing when openssl refuses.
    static std::optional<Bytes> opensslDecrypt(const Bytes& file, const std::string& recipient) {
        test::writeFile(dir->path() / "in.der", file);
        const test::ProcessResult r =
            test::run({"openssl", "cms", "-decrypt", "-binary", "-inform", "DER", "-in", path("in.der"), "-recip",
                       path(recipient + ".pem"), "-inkey", path(recipient + ".key"), "-out", path("out.bin")});
        // A refusal comes back as an empty optional and not as empty bytes. The difference counts
        // because an empty plaintext is among the inputs, and a refused file must not pass for it.
        if (r.exitCode != 0) return std::nullopt;
        return test::readFile(dir->path() / "out.bin");
    }
    // The recipient's private key as the unwrap step, run by openssl; counts its calls.
    static CertificateFileProtection::Unwrap unwrapWith(const std::string& recipient, int* calls) {
        // The name is captured by value, as the function outlives this call. The counter is only
        // pointed to, so it must live as long as the function is used; null means no counting.
        return [recipient, calls](ByteView encryptedKey) {
            if (calls) ++*calls;
            test::writeFile(dir->path() / "key.enc", Bytes(encryptedKey.begin(), encryptedKey.end()));
            // The padding is named outright, since the content key is wrapped with PKCS#1 v1.5 and
            // the unwrap step must return the bare key.
            test::runChecked({"openssl", "pkeyutl", "-decrypt", "-inkey", path(recipient + ".key"), "-pkeyopt",
                              "rsa_padding_mode:pkcs1", "-in", path("key.enc"), "-out", path("key.bin")});
            const Bytes key = test::readFile(dir->path() / "key.bin");
            return SecureBytes(key.begin(), key.end());
        };
    }

    static std::unique_ptr<test::TempDir> dir;
};
std::unique_ptr<test::TempDir> CertificateFileProtectionTest::dir;

const std::vector<Bytes>& plaintexts() {
    // The lengths are chosen for CBC padding, which always adds 1 to 16 bytes. Empty input gives
    // one full block of padding, 1 byte gets 15 more, and 16 bytes grow to 32. 100,003 bytes are
    // 6,250 blocks and 3 bytes, so 13 are added; at that size the DER lengths need several bytes
    // too.
    static const std::vector<Bytes> list = {{}, test::bytesOf("x"), test::counting(16, 3), test::counting(100'003, 9)};
    return list;
}

TEST_F(CertificateFileProtectionTest, FilesWrittenHereDecryptWithOpenSSL) {
    struct Case {
        const char* recipient;
        Policy policy;
    };
    // The last two recipients can only be used under cardPublicKey, so the rows cover both
    // policies from encryption through to decryption.
    for (const Case& c :
         {Case{"recipient", Policy::encryptionCertificate}, Case{"large", Policy::encryptionCertificate},
          Case{"signer", Policy::cardPublicKey}, Case{"bare", Policy::cardPublicKey}})
        for (const Bytes& plaintext : plaintexts()) {
            SCOPED_TRACE(std::string(c.recipient) + ", " + std::to_string(plaintext.size()) + " bytes");
            const Bytes file = CertificateFileProtection::encrypt(plaintext, cert(c.recipient), c.policy);
            // The comparison is with an optional, so a refusal by openssl fails here even when the
            // plaintext is empty.
            EXPECT_EQ(opensslDecrypt(file, c.recipient), plaintext);
            EXPECT_FALSE(opensslDecrypt(file, "other")) << "another key must not open it";
            int calls = 0;
            EXPECT_EQ(
                CertificateFileProtection::decrypt(file, cert(c.recipient), c.policy, unwrapWith(c.recipient, &calls)),
                plaintext);
            // Each call of the unwrap step stands for a private-key operation on the card, so
            // opening a file may take just one.
            EXPECT_EQ(calls, 1);
        }
}

TEST_F(CertificateFileProtectionTest, TheRecipientIsTheCertificatesIssuerAndSerialByteForByte) {
    // The 4096-bit recipient makes the encrypted key 512 bytes long, which is the last number in
    // the expected line.
    const Bytes file =
        CertificateFileProtection::encrypt(test::bytesOf("data"), cert("large"), Policy::encryptionCertificate);
    test::writeFile(dir->path() / "check.der", file);
    const std::string out = test::python(
        "import sys\n"
        "from asn1crypto import cms, x509\n"
        "ci = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())\n"
        "c = x509.Certificate.load(open(sys.argv[2], 'rb').read())\n"
        "env = ci['content']\n"
        "ri = env['recipient_infos'][0].chosen\n"
        "rid = ri['rid'].chosen\n"
        "alg = env['encrypted_content_info']['content_encryption_algorithm']\n"
        "print(ci['content_type'].native, env['version'].native, len(env['recipient_infos']), ri['version'].native,\n"
        "      rid['issuer'].dump() == c['tbs_certificate']['issuer'].dump(),\n"
        "      rid['serial_number'].native == c.serial_number, ri['key_encryption_algorithm']['algorithm'].native,\n"
        "      alg['algorithm'].native, len(alg['parameters'].native), len(ri['encrypted_key'].native))\n",
        {(dir->path() / "check.der").string(), path("large.der")});
    // The two True values compare the file with the certificate: the issuer by its encoded bytes,
    // so that a name encoded anew with other string types would show, and the serial number by
    // value. The 16 is the length of the initialisation vector.
    EXPECT_EQ(out, "enveloped_data v0 1 v0 True True rsaes_pkcs1v15 aes128_cbc 16 512\n");
}

TEST_F(CertificateFileProtectionTest, OpenSSLFilesDecryptHere) {
    struct Case {
        const char* name;
        std::vector<std::string> recipients;
        std::vector<std::string> options;
    };
    // With -stream openssl writes indefinite lengths and may cut the content into pieces, so these
    // rows need a reader that takes more than strict DER. The matching recipient stands last in
    // one list and first in another, so its position cannot decide.
    const Case cases[] = {
        {"one recipient", {"recipient"}, {"-aes128"}},
        {"streamed", {"recipient"}, {"-aes128", "-stream"}},
        {"several recipients", {"other", "large", "recipient"}, {"-aes128"}},
        {"several, streamed", {"recipient", "other"}, {"-aes128", "-stream"}},
    };
    for (const Case& c : cases)
        for (const Bytes& plaintext : plaintexts()) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(plaintext.size()) + " bytes");
            const Bytes file = opensslEncrypt(plaintext, c.recipients, c.options);
            int calls = 0;
            EXPECT_EQ(CertificateFileProtection::decrypt(file, cert("recipient"), Policy::encryptionCertificate,
                                                         unwrapWith("recipient", &calls)),
                      plaintext);
            // With three recipients there is still one call: the entry is chosen by the
            // certificate, not by trying each in turn.
            EXPECT_EQ(calls, 1);
        }

    // The same EnvelopedData without its ContentInfo.
    const Bytes file = opensslEncrypt(test::bytesOf("unwrapped"), {"recipient"}, {"-aes128"});
    // The second child of the outer sequence is the explicit tag, and its only child is the
    // EnvelopedData. Its encoded bytes include their own header, so they form a complete file.
    const ProtectionASN1 root = ProtectionASN1::parse(file);
    EXPECT_EQ(CertificateFileProtection::decrypt(root.children[1].children[0].encoded, cert("recipient"),
                                                 Policy::encryptionCertificate, unwrapWith("recipient", nullptr)),
              test::bytesOf("unwrapped"));
}

TEST_F(CertificateFileProtectionTest, FormsOutsideThisFormatFail) {
    const Bytes plaintext = test::bytesOf("refused");
    std::vector<std::string> many;
    // 32 entries for "other" and one for "recipient" make 33. The right entry is there, so the
    // refusal cannot be for want of one.
    for (int i = 0; i < 32; ++i) many.push_back("other");
    many.push_back("recipient");
    struct Case {
        const char* name;
        Bytes file;
        Kind failure;
    };
    // The two kinds tell the user different things. invalidFormat means that no key would help,
    // because the file has a form not taken here. cannotDecrypt means that the form is fine but no
    // entry belongs to this certificate.
    const Case cases[] = {
        {"the default 3DES", opensslEncrypt(plaintext, {"recipient"}, {}), Kind::invalidFormat},
        {"AES-256", opensslEncrypt(plaintext, {"recipient"}, {"-aes256"}), Kind::invalidFormat},
        {"subject key identifier", opensslEncrypt(plaintext, {"recipient"}, {"-aes128", "-keyid"}),
         Kind::invalidFormat},
        {"RSA-OAEP", opensslEncrypt(plaintext, {"recipient"}, {"-aes128", "-keyopt", "rsa_padding_mode:oaep"}),
         Kind::invalidFormat},
        {"33 recipients", opensslEncrypt(plaintext, many, {"-aes128"}), Kind::invalidFormat},
        {"the same certificate twice", opensslEncrypt(plaintext, {"recipient", "recipient"}, {"-aes128"}),
         Kind::invalidFormat},
        {"another recipient only", opensslEncrypt(plaintext, {"other"}, {"-aes128"}), Kind::cannotDecrypt},
        {"not DER", test::bytesOf("%PDF-1.7\n"), Kind::invalidFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter starts anew for each row and must stay at 0, which shows that the form and
        // the recipient are checked before the unwrap step runs.
        int calls = 0;
        EXPECT_EQ(failureOf([&] {
                      (void)CertificateFileProtection::decrypt(c.file, cert("recipient"), Policy::encryptionCertificate,
                                                               unwrapWith("recipient", &calls));
                  }),
                  c.failure);
        EXPECT_EQ(calls, 0) << "the card is never asked for a file it cannot open";
    }

    // What the unwrap step returns must be an AES-128 key; its own errors pass through unchanged.
    const Bytes good = opensslEncrypt(plaintext, {"recipient"}, {"-aes128"});
    // 32 bytes would do for AES-256, but the file says AES-128 and needs 16. The file itself is
    // fine, hence cannotDecrypt and not invalidFormat.
    EXPECT_EQ(failureOf([&] {
                  (void)CertificateFileProtection::decrypt(good, cert("recipient"), Policy::encryptionCertificate,
                                                           [](ByteView) { return SecureBytes(32, 1); });
              }),
              Kind::cannotDecrypt);
    // A plain runtime_error stands in for a failure of the card. The caller has to see it as it
    // was thrown, so that a card problem is not reported as a problem of the file.
    EXPECT_THROW(
        (void)CertificateFileProtection::decrypt(good, cert("recipient"), Policy::encryptionCertificate,
                                                 [](ByteView) -> SecureBytes { throw std::runtime_error("card"); }),
        std::runtime_error);
}

TEST_F(CertificateFileProtectionTest, RecipientPolicies) {
    struct Case {
        const char* certificate;
        bool asEncryptionCertificate;
        bool asCardPublicKey;
    };
    // "signer" and "bare" lack a stated keyEncipherment, which only the first policy asks for.
    // "small" has too short a key and "ec" no RSA key, so both policies refuse them.
    const Case cases[] = {
        {"recipient", true, true}, {"large", true, true},   {"signer", false, true},
        {"bare", false, true},     {"small", false, false}, {"ec", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        const auto passes = [&](Policy p) {
            // failureOf gives an empty result when nothing is thrown, so its negation means that
            // the certificate was accepted.
            return !failureOf([&] { CertificateFileProtection::validateRecipient(cert(c.certificate), p); });
        };
        EXPECT_EQ(passes(Policy::encryptionCertificate), c.asEncryptionCertificate);
        EXPECT_EQ(passes(Policy::cardPublicKey), c.asCardPublicKey);
        // encrypt has to apply the same check by itself, as a caller may not have validated first.
        // An empty plaintext is allowed, so the failure comes from the certificate.
        if (!c.asEncryptionCertificate) {
            EXPECT_EQ(failureOf([&] {
                          (void)CertificateFileProtection::encrypt({}, cert(c.certificate),
                                                                   Policy::encryptionCertificate);
                      }),
                      Kind::invalidFormat);
        }
    }
    // In bytes: 4096 bits divided by 8.
    EXPECT_EQ(CertificateFileProtection::rsaModulusLength(cert("large")), 512u);
    EXPECT_EQ(
        failureOf([] { CertificateFileProtection::validateRecipient(Bytes(65'537, 0x30), Policy::cardPublicKey); }),
        Kind::invalidFormat);
    // One byte over the limit of the password format, which holds for certificate files as well.
    // Too much plaintext is reported as tooLarge, while the oversized certificate above counts as
    // a bad format.
    EXPECT_EQ(failureOf([&] {
                  (void)CertificateFileProtection::encrypt(Bytes(PasswordFileProtection::maximumSize + 1),
                                                           cert("recipient"), Policy::encryptionCertificate);
              }),
              Kind::tooLarge);
}

TEST_F(CertificateFileProtectionTest, TellsCertificateFilesFromPasswordFiles) {
    // The probe has three outcomes: true for a certificate file, false for a password file, and an
    // exception for anything else. The last loop depends on the third, so false must not be read
    // as "not a certificate file".
    const auto kindOf = [&](const Bytes& bytes) {
        test::writeFile(dir->path() / "probe", bytes);
        return ProtectedFileIO::usesRecipientCertificate(dir->path() / "probe");
    };
    const Bytes enveloped =
        CertificateFileProtection::encrypt(test::bytesOf("a"), cert("recipient"), Policy::encryptionCertificate);
    EXPECT_TRUE(kindOf(enveloped));
    // Without the outer ContentInfo there is no content type to go by, so the EnvelopedData has to
    // be told from its own structure.
    EXPECT_TRUE(kindOf(ProtectionASN1::parse(enveloped).children[1].children[0].encoded));
    EXPECT_FALSE(
        kindOf(PasswordFileProtection::encrypt(test::bytesOf("a"), "pw", PasswordEncryptionAlgorithm::aes256)));
    // The older format's two shapes.
    Bytes info = unhex("06092A864886F70D010701 3000 8000");
    Bytes body = unhex("020100");
    append(body, ProtectionASN1::encode(0x30, info));
    const Bytes encryptedData = ProtectionASN1::encode(0x30, body);
    // The second shape puts the first one, under an explicit tag, behind a content type of its own
    // that ends in 06 where the inner one ends in 01.
    Bytes wrapped = unhex("06092A864886F70D010706");
    append(wrapped, ProtectionASN1::encode(0xA0, encryptedData));
    EXPECT_FALSE(kindOf(encryptedData));
    EXPECT_FALSE(kindOf(ProtectionASN1::encode(0x30, wrapped)));
    // The first input is not DER at all. The second is a well-formed sequence whose identifier
    // breaks off before the part that tells the content types apart. The third is a valid element,
    // but an empty octet string and not a sequence.
    for (const Bytes& other :
         {test::bytesOf("%PDF-1.4\n%\xE2\xE3\n"), unhex("3009 06072A864886F70D01"), unhex("0400")}) {
        EXPECT_EQ(failureOf([&] { (void)kindOf(other); }), Kind::invalidFormat);
    }
}

}  // namespace
}  // namespace velmora
