// The older CMS password format, from `openssl pkcs12 -export` files of the three certificate PBEs
// (cut out with asn1crypto), bare, wrapped, chunked and in indefinite-length form; what it decrypts to
// is checked by asn1crypto as the SafeContents holding the exported certificate.
#include "protection/FileProtectionError.hpp"
#include "protection/PasswordFileProtection.hpp"
#include "protection/ProtectionASN1.hpp"

#include "CPCSC/CryptoPeers.hpp"

#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace velmora {
namespace {

using Kind = FileProtectionError::Kind;
using test::unhex;

using test::failureOf;

const char* const kASCII = "older secret";
const char* const kNonASCII = "p\xC3\xA4sswo\xCC\x88rd \xE2\x82\xAC";  // ä, o + combining diaeresis, €
const char* const kPBEs[] = {"pbe-sha1-3des", "pbe-sha1-rc2-40", "pbe-md5-des"};
const char* const kForms[] = {"wrapped", "bare", "chunked", "octets", "ber"};

class LegacyPasswordFormat : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<test::TempDir>();
        for (const auto& [folder, password] : {std::pair{"ascii", kASCII}, std::pair{"unicode", kNonASCII}})
            test::runChecked({"/usr/bin/python3", test::fixture("protection/legacy_files.py").string(),
                              (dir->path() / folder).string(), password});
    }
    static void TearDownTestSuite() { dir.reset(); }

    static Bytes file(const std::string& folder, const std::string& name) {
        return test::readFile(dir->path() / folder / name);
    }
    // asn1crypto's verdict on what came out.
    static bool holdsCertificate(const Bytes& plain, const std::string& folder) {
        test::writeFile(dir->path() / "plain.der", plain);
        return test::run({"/usr/bin/python3", test::fixture("protection/safecontents_holds.py").string(),
                          (dir->path() / "plain.der").string(), (dir->path() / folder / "cert.der").string()})
                   .exitCode == 0;
    }

    static std::unique_ptr<test::TempDir> dir;
};
std::unique_ptr<test::TempDir> LegacyPasswordFormat::dir;

TEST_F(LegacyPasswordFormat, EveryOpenSSLSchemeAndFormDecryptsToTheSafeContents) {
    for (const char* pbe : kPBEs)
        for (const char* form : kForms) {
            SCOPED_TRACE(std::string(pbe) + "." + form);
            const Bytes bytes = file("ascii", std::string(pbe) + "." + form + ".der");
            Bytes plain;
            ASSERT_NO_THROW(plain = PasswordFileProtection::decrypt(bytes, kASCII));
            EXPECT_TRUE(holdsCertificate(plain, "ascii"));
        }
    // A wrong password fails the padding check, or (about once in 256) passes it with garbage.
    for (const char* pbe : kPBEs) {
        SCOPED_TRACE(pbe);
        try {
            const Bytes garbage =
                PasswordFileProtection::decrypt(file("ascii", std::string(pbe) + ".wrapped.der"), "older secreT");
            EXPECT_FALSE(holdsCertificate(garbage, "ascii"));
        } catch (const FileProtectionError& e) {
            EXPECT_EQ(e.kind(), Kind::cannotDecrypt);
        }
    }
}

TEST_F(LegacyPasswordFormat, PKCS12SchemesTakeUnicodePasswordsAndPBES1OnlyASCII) {
    for (const char* pbe : {"pbe-sha1-3des", "pbe-sha1-rc2-40"}) {
        SCOPED_TRACE(pbe);
        const Bytes plain =
            PasswordFileProtection::decrypt(file("unicode", std::string(pbe) + ".wrapped.der"), kNonASCII);
        EXPECT_TRUE(holdsCertificate(plain, "unicode"));
    }
    // PBES1 hashes the password's bytes, which this format defines only for ASCII.
    EXPECT_EQ(failureOf([&] {
                  (void)PasswordFileProtection::decrypt(file("unicode", "pbe-md5-des.wrapped.der"), kNonASCII);
              }),
              Kind::cannotDecrypt);
}

// An EncryptedData rebuilt from the openssl file's parts, with one part changed.
struct Parts {
    Bytes version = unhex("020100");
    Bytes contentType;
    Bytes oid;
    Bytes salt;
    Bytes iterations;
    Bytes content;  // the whole encryptedContent element
    Bytes extra;    // appended to the EncryptedData (unprotected attributes)

    Bytes encode() const {
        Bytes parameters = ProtectionASN1::encode(0x04, salt);
        append(parameters, iterations);
        Bytes algorithm = oid;
        append(algorithm, ProtectionASN1::encode(0x30, parameters));
        Bytes info = contentType;
        append(info, ProtectionASN1::encode(0x30, algorithm));
        append(info, content);
        Bytes body = version;
        append(body, ProtectionASN1::encode(0x30, info));
        append(body, extra);
        return ProtectionASN1::encode(0x30, body);
    }
};

Parts partsOf(const Bytes& bare) {
    const ProtectionASN1 root = ProtectionASN1::parse(bare);
    const ProtectionASN1& info = root.children.at(1);
    const ProtectionASN1& algorithm = info.children.at(1);
    Parts p;
    p.contentType = info.children[0].encoded;
    p.oid = algorithm.children[0].encoded;
    p.salt = algorithm.children.at(1).children.at(0).content;
    p.iterations = algorithm.children.at(1).children.at(1).encoded;
    p.content = ProtectionASN1::encode(0x80, info.children.at(2).content);
    return p;
}

TEST_F(LegacyPasswordFormat, RefusesStructuresOutsideTheFormat) {
    const Parts good = partsOf(file("ascii", "pbe-sha1-3des.bare.der"));
    ASSERT_NO_THROW((void)PasswordFileProtection::decrypt(good.encode(), kASCII));
    const Bytes cipher = ProtectionASN1::parse(good.content).content;

    struct Case {
        const char* name;
        std::function<void(Parts&)> change;
        Kind failure;
    };
    const Case cases[] = {
        {"version 1", [](Parts& p) { p.version = unhex("020101"); }, Kind::invalidFormat},
        {"version 00 00", [](Parts& p) { p.version = unhex("02020000"); }, Kind::invalidFormat},
        {"unprotected attributes", [](Parts& p) { p.extra = unhex("A100"); }, Kind::invalidFormat},
        {"iterations 0", [](Parts& p) { p.iterations = unhex("020100"); }, Kind::invalidFormat},
        {"iterations 1,000,001", [](Parts& p) { p.iterations = unhex("02030F4241"); }, Kind::invalidFormat},
        {"iterations with the top bit", [](Parts& p) { p.iterations = unhex("0204800007D0"); }, Kind::invalidFormat},
        {"salt of 65 bytes", [](Parts& p) { p.salt.assign(65, 1); }, Kind::invalidFormat},
        {"empty salt", [](Parts& p) { p.salt.clear(); }, Kind::invalidFormat},
        {"unknown scheme", [](Parts& p) { p.oid = unhex("060A2A864886F70D010C0105"); }, Kind::invalidFormat},
        {"content type not data", [](Parts& p) { p.contentType = unhex("06092A864886F70D010702"); },
         Kind::invalidFormat},
        {"content not whole blocks",
         [&](Parts& p) { p.content = ProtectionASN1::encode(0x80, Bytes(cipher.begin(), cipher.end() - 3)); },
         Kind::invalidFormat},
        {"empty content", [](Parts& p) { p.content = unhex("8000"); }, Kind::invalidFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parts p = good;
        c.change(p);
        EXPECT_EQ(failureOf([&] { (void)PasswordFileProtection::decrypt(p.encode(), kASCII); }), c.failure);
    }

    // A 20-byte salt suits the PKCS#12 schemes: the structure passes, only the key changes.
    Parts twenty = good;
    twenty.salt.assign(20, 7);
    EXPECT_NE(failureOf([&] { (void)PasswordFileProtection::decrypt(twenty.encode(), kASCII); }), Kind::invalidFormat);

    // The outer shapes: a ContentInfo of another type, plain text, a longer password than the format takes.
    Bytes otherType = unhex("06092A864886F70D010701");
    append(otherType, ProtectionASN1::encode(0xA0, good.encode()));
    for (const Bytes& input : {ProtectionASN1::encode(0x30, otherType), test::bytesOf("just some text")})
        EXPECT_EQ(failureOf([&] { (void)PasswordFileProtection::decrypt(input, kASCII); }), Kind::invalidFormat);
    EXPECT_EQ(failureOf([&] { (void)PasswordFileProtection::decrypt(good.encode(), std::string(2048, 'a')); }),
              Kind::invalidFormat)
        << "in this format an overlong password is invalidFormat, not passwordRequired";
}

}  // namespace
}  // namespace velmora
