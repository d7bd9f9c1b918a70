// File cryptography of the native layer: password key, AES-CBC with padding, RSA key transport, the
// local-volume test and the older password schemes, checked against the openssl command line.
#include "CPCSC/CryptoPeers.hpp"

#include "cpcsc.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velmora::test {
namespace {

std::string path(const TempDir& dir, const std::string& name) { return (dir / name).string(); }

// PKCS12KDF as computed by `openssl kdf`. It takes the password as raw bytes and does not encode it
// itself, so it gets the very BMP bytes (terminating NUL unit included, when present) our functions get.
Buffer opensslPkcs12Kdf(const std::string& digest, const Buffer& password, const Buffer& salt, uint32_t iterations,
                        int id, std::size_t length) {
    // The password travels as hex, so NUL bytes and non-ASCII bytes reach openssl intact. The `id`
    // selects what PKCS#12 derives from the same inputs: 1 gives key bytes, 2 gives the IV.
    return parseHexOutput(
        peer({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt", "digest:" + digest, "-kdfopt",
              "hexpass:" + hex(password), "-kdfopt", "hexsalt:" + hex(salt), "-kdfopt",
              "iter:" + std::to_string(iterations), "-kdfopt", "id:" + std::to_string(id), "PKCS12KDF"}));
}

// `openssl enc` with raw key and IV; PKCS#7 padding unless `nopad`. Empty when openssl refuses.
struct EncResult {
    bool ok = false;
    Buffer data;
};
EncResult opensslEnc(const std::string& cipher, bool decrypt, const Buffer& key, const Buffer& iv, const Buffer& input,
                     bool nopad = false) {
    // Each call works in its own directory, so runs with different keys or inputs cannot pick up
    // each other's files.
    TempDir dir;
    writeFile(dir / "in", input);
    // `-K` takes the key itself, so openssl derives nothing and adds no salt header to the output.
    // Once a provider is named, the default one is no longer loaded by itself, hence both are
    // listed: AES comes from `default`, DES and RC2 from `legacy`.
    std::vector<std::string> argv{"openssl", "enc",       "-" + cipher,    "-K",   hex(key),         "-iv",
                                  hex(iv),   "-in",       path(dir, "in"), "-out", path(dir, "out"), "-provider",
                                  "legacy",  "-provider", "default"};
    if (decrypt) argv.push_back("-d");
    if (nopad) argv.push_back("-nopad");
    EncResult result;
    // A nonzero exit is a result here, not a test failure: callers use `ok` to learn whether
    // openssl accepts the padding.
    result.ok = run(argv).exitCode == 0;
    if (result.ok) result.data = readFile(dir / "out");
    return result;
}

// ---- Password key ---------------------------------------------------------------------------------

TEST(NativeFilePasswordKey, MatchesOpenSSLPKCS12KDF) {
    Buffer latin1 = {0x00, 'p', 0x00, 0xE4, 0x00, 's', 0x00, 's', 0x00, 0x00};  // "päss" with its terminator
    // 4096 bytes are 2048 two-byte units, with the letters running a to z and starting over at
    // unit 26. There is no terminator, and this is the longest password shown to be accepted; 4098
    // bytes are refused in the next test.
    Buffer longest(4096);
    for (std::size_t i = 0; i < longest.size(); i += 2) {
        longest[i] = 0x00;
        longest[i + 1] = static_cast<uint8_t>('a' + (i / 2) % 26);
    }
    struct Case {
        const char* name;
        Buffer password;
        std::size_t keyLength;
    };
    // The password cases lie on both sides of SHA-256's 64-byte block: 28 letters and the
    // terminator make 58 bytes, 54 letters and the terminator make 110. The key lengths cover the
    // three AES sizes, and each fits in one 32-byte digest.
    const Case cases[] = {
        {"empty", {}, 32},
        {"one letter", bmp("a", true), 16},
        {"below one block", bmp("correct horse battery staple", true), 24},
        {"above one block", bmp("a passphrase that is longer than thirty-two characters", true), 32},
        {"Latin-1 letter", latin1, 32},
        {"without terminator", bmp("secret", false), 16},
        {"4096 bytes", longest, 32},
    };
    Buffer salt = counting(16, 0xC0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer key(c.keyLength, 0xAA);
        ASSERT_EQ(0, c_file_password_key(c.password.data(), c.password.size(), salt.data(), key.data(), key.size()));
        // The function takes neither digest nor iteration count, so this comparison is what pins
        // them: SHA-256, 65537 iterations, id 1. Changing one of these in the native code changes
        // the derived keys and fails here.
        EXPECT_EQ(opensslPkcs12Kdf("SHA256", c.password, salt, 65537, 1, c.keyLength), key);
    }
}

TEST(NativeFilePasswordKey, RefusesBadLengths) {
    // The buffers are as large as the largest length claimed below, so a refusal can be tested
    // without naming memory that is not there.
    Buffer password(4098, 0x41), salt(16, 1), key(64, 0);
    // Three bytes would end in the middle of a two-byte unit. The 4098 bytes of the next call are
    // even, so there the length limit alone is at stake.
    EXPECT_EQ(-1, c_file_password_key(password.data(), 3, salt.data(), key.data(), 32));
    EXPECT_EQ(-1, c_file_password_key(password.data(), 4098, salt.data(), key.data(), 32));
    for (std::size_t keyLength : {0u, 8u, 20u, 31u, 33u, 64u})
        EXPECT_EQ(-1, c_file_password_key(password.data(), 8, salt.data(), key.data(), keyLength)) << keyLength;
    EXPECT_EQ(-1, c_file_password_key(nullptr, 8, salt.data(), key.data(), 32));
    EXPECT_EQ(-1, c_file_password_key(password.data(), 8, nullptr, key.data(), 32));
    EXPECT_EQ(-1, c_file_password_key(password.data(), 8, salt.data(), nullptr, 32));
    // A null password is refused when it comes with a length, but with length 0 it stands for the
    // empty password and a key is derived.
    EXPECT_EQ(0, c_file_password_key(nullptr, 0, salt.data(), key.data(), 32));
}

// ---- AES-CBC with PKCS#7 padding ----------------------------------------------------------------

int32_t fileCbc(int32_t encrypt, const Buffer& key, const Buffer& iv, const Buffer& input, Buffer& output) {
    // `length` carries the capacity in and the number of bytes written out. On success the buffer
    // is cut to that number. On failure it must be 0, which is checked here for all callers, and
    // the buffer keeps its full size so that they can check it was cleared.
    std::size_t length = output.size();
    int32_t status =
        c_file_aes_cbc(encrypt, key.data(), key.size(), iv.data(), input.data(), input.size(), output.data(), &length);
    if (status == 0) {
        output.resize(length);
    } else {
        EXPECT_EQ(0u, length);
    }
    return status;
}

TEST(NativeFileAESCBC, InteroperatesWithOpenSSLAtEveryKeySize) {
    Buffer iv = counting(16, 0x33);
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        const std::string cipher = "aes-" + std::to_string(keyLength * 8) + "-cbc";
        Buffer key = counting(keyLength, 0x61);
        // Lengths around the 16-byte block edge are where padding goes wrong. For length 0 the
        // vector's `data()` may be null, so the function has to cope with a null input when its
        // length is 0.
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
            SCOPED_TRACE(cipher + " " + std::to_string(length));
            Buffer plain = counting(length, 0x05);
            Buffer sealed(length + 16, 0);
            ASSERT_EQ(0, fileCbc(1, key, iv, plain, sealed));
            // PKCS#7 always adds 1 to 16 bytes. So 15 bytes give 16, 16 give 32, and 100 give 6 *
            // 16 + 16 = 112.
            EXPECT_EQ(length / 16 * 16 + 16, sealed.size());
            EncResult back = opensslEnc(cipher, true, key, iv, sealed);
            EXPECT_TRUE(back.ok);
            EXPECT_EQ(plain, back.data);

            EncResult theirs = opensslEnc(cipher, false, key, iv, plain);
            ASSERT_TRUE(theirs.ok);
            // CBC with a fixed key and IV has no randomness, so the two ciphertexts can be
            // compared byte for byte and not just by decrypting them.
            EXPECT_EQ(theirs.data, sealed);
            // Decryption gets room for the input plus 16 bytes, as encryption does, although the
            // plaintext is shorter than the input; `fileCbc` trims the rest.
            Buffer opened(theirs.data.size() + 16, 0);
            ASSERT_EQ(0, fileCbc(0, key, iv, theirs.data, opened));
            EXPECT_EQ(plain, opened);
        }
    }
}

TEST(NativeFileAESCBC, SixteenBytesWithAES128GiveAFullPaddingBlock) {
    Buffer key(16, 0x01), iv(16, 0x02), plain(16, 0x03), sealed(32, 0);
    ASSERT_EQ(0, fileCbc(1, key, iv, plain, sealed));
    EXPECT_EQ(32u, sealed.size());
}

TEST(NativeFileAESCBC, FailedDecryptionClearsTheWholeOutput) {
    Buffer key = counting(32, 0x10), wrongKey = counting(32, 0x11), iv(16, 0x07);
    Buffer plain = bytesOf("contents of a protected file, long enough for a few blocks");
    Buffer sealed(plain.size() + 16, 0);
    ASSERT_EQ(0, fileCbc(1, key, iv, plain, sealed));

    // A wrong key can yield valid padding by chance, about once in 256. The inputs are fixed, so
    // asking openssl first establishes that this key really ends in bad padding and that -1 is the
    // right answer below.
    ASSERT_FALSE(opensslEnc("aes-256-cbc", true, wrongKey, iv, sealed).ok);
    Buffer out(sealed.size() + 16, 0xAA);
    EXPECT_EQ(-1, fileCbc(0, wrongKey, iv, sealed, out));
    // The whole capacity must be zero, including the 16 spare bytes. Otherwise a caller that
    // ignores the status could read partly decrypted data or old buffer contents.
    EXPECT_EQ(Buffer(sealed.size() + 16, 0), out);

    // Damage in the last block: openssl's verdict on the padding is ours too.
    for (std::size_t position : {sealed.size() - 1, sealed.size() - 9, sealed.size() - 17}) {
        SCOPED_TRACE(position);
        Buffer damaged = sealed;
        // The 58-byte text seals to 64 bytes, so the positions are 63, 55 and 47. The first two
        // garble the whole last block. Byte 47 belongs to the block before, and CBC carries its
        // change straight into the final padding byte: 0x06 ^ 0x5A = 0x5C, which is more than 16.
        damaged[position] ^= 0x5A;
        bool opensslAccepts = opensslEnc("aes-256-cbc", true, key, iv, damaged).ok;
        Buffer opened(damaged.size() + 16, 0xAA);
        EXPECT_EQ(opensslAccepts ? 0 : -1, fileCbc(0, key, iv, damaged, opened));
        if (!opensslAccepts) {
            EXPECT_EQ(Buffer(damaged.size() + 16, 0), opened);
        }
    }

    Buffer empty;
    Buffer nothing(16, 0xAA);
    // Even an empty plaintext seals to one full block, so empty ciphertext cannot be genuine and
    // is refused rather than opened as nothing.
    EXPECT_EQ(-1, fileCbc(0, key, iv, empty, nothing));
    EXPECT_EQ(Buffer(16, 0), nothing);
}

TEST(NativeFileAESCBC, RefusesBadArguments) {
    Buffer key(32, 1), iv(16, 2), in(32, 3);
    struct Case {
        const char* name;
        int32_t encrypt;
        std::size_t keyLength;
        std::size_t capacity;
    };
    // Each case breaks one rule and leaves the rest valid. The input has 32 bytes, so 48 is the
    // smallest capacity accepted and 47 is one short.
    const Case cases[] = {
        {"key length 20", 1, 20, 48}, {"key length 0", 1, 0, 48},   {"capacity below input + 16", 1, 32, 47},
        {"direction 2", 2, 32, 48},   {"direction -1", -1, 32, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer out(64, 0xAA);
        // The buffer really holds 64 bytes, but the function is told only `c.capacity`. That is
        // also the range it has to clear, so the check below stops there.
        std::size_t length = c.capacity;
        EXPECT_EQ(-1, c_file_aes_cbc(c.encrypt, key.data(), c.keyLength, iv.data(), in.data(), in.size(), out.data(),
                                     &length));
        EXPECT_EQ(0u, length);
        EXPECT_EQ(Buffer(c.capacity, 0), Buffer(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.capacity)));
    }
    Buffer out(48, 0xAA);
    std::size_t length = out.size();
    EXPECT_EQ(-1, c_file_aes_cbc(1, key.data(), 32, iv.data(), in.data(), in.size(), nullptr, &length));
    EXPECT_EQ(-1, c_file_aes_cbc(1, key.data(), 32, iv.data(), in.data(), in.size(), out.data(), nullptr));
    EXPECT_EQ(-1, c_file_aes_cbc(1, key.data(), 32, nullptr, in.data(), in.size(), out.data(), &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(-1, c_file_aes_cbc(1, key.data(), 32, iv.data(), nullptr, 16, out.data(), &length));
}

TEST(NativeFileAESCBC, InputIsCappedAt64MiB) {
    const std::size_t cap = std::size_t{64} * 1024 * 1024;
    // The output has room for cap + 1 input bytes plus 16, so the first call can only fail because
    // of the input size, not for lack of capacity.
    Buffer key(32, 1), iv(16, 2), in(cap + 1, 0), out(cap + 17, 0);
    std::size_t length = out.size();
    EXPECT_EQ(-1, c_file_aes_cbc(1, key.data(), 32, iv.data(), in.data(), cap + 1, out.data(), &length));
    // The refused call has set `length` to 0, so the capacity must be stored again before the next
    // call.
    length = out.size();
    EXPECT_EQ(0, c_file_aes_cbc(1, key.data(), 32, iv.data(), in.data(), cap, out.data(), &length));
    // 64 MiB is a multiple of 16, so a full block of padding is added.
    EXPECT_EQ(cap + 16, length);
}

// ---- RSA key transport -----------------------------------------------------------------------------

class NativeFileRSAWrap : public ::testing::Test {
protected:
    // Runs once for the suite, because generating RSA keys is slow. The tests share the resulting
    // files through `dir_`: `rsa2048` is the certificate that must work, `rsa1024` and `ec` are
    // there to be refused.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"rsa2048", {"-newkey", "rsa:2048"}},
                 {"rsa1024", {"-newkey", "rsa:1024"}},
                 {"ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}}}) {
            // `-nodes` leaves the private key unencrypted, so `pkeyutl` can read it later without
            // asking for a passphrase. The certificates are written as DER because that is the
            // form handed to `c_file_rsa_wrap`.
            std::vector<std::string> argv{"openssl",  "req",
                                          "-x509",    "-nodes",
                                          "-subj",    "/CN=" + name,
                                          "-days",    "2",
                                          "-keyout",  path(*dir_, name + ".key"),
                                          "-outform", "DER",
                                          "-out",     path(*dir_, name + ".der")};
            argv.insert(argv.end(), args.begin(), args.end());
            runChecked(argv);
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // This function reports success as 1 and refusal as 0, unlike the 0 and -1 of the AES and
    // password functions. The buffer shrinks only on success, so one buffer can serve a series of
    // refused calls.
    static int32_t wrap(const Buffer& cert, const Buffer& key, Buffer& out) {
        std::size_t length = out.size();
        int32_t status = c_file_rsa_wrap(cert.data(), cert.size(), key.data(), key.size(), out.data(), &length);
        if (status == 1) out.resize(length);
        return status;
    }

    static inline std::unique_ptr<TempDir> dir_;
};

TEST_F(NativeFileRSAWrap, OpenSSLUnwrapsTheContentKey) {
    Buffer cert = readFile(*dir_ / "rsa2048.der");
    Buffer contentKey = counting(16, 0xE0);
    Buffer wrapped(512, 0);
    ASSERT_EQ(1, wrap(cert, contentKey, wrapped));
    // RSA output is as long as the modulus: 2048 bits are 256 bytes, whatever the length of the
    // content key. The 512 bytes offered are capacity only.
    EXPECT_EQ(256u, wrapped.size());
    writeFile(*dir_ / "wrapped", wrapped);
    runChecked({"openssl", "pkeyutl", "-decrypt", "-inkey", path(*dir_, "rsa2048.key"), "-pkeyopt",
                "rsa_padding_mode:pkcs1", "-in", path(*dir_, "wrapped"), "-out", path(*dir_, "unwrapped")});
    EXPECT_EQ(contentKey, readFile(*dir_ / "unwrapped"));

    Buffer again(512, 0);
    ASSERT_EQ(1, wrap(cert, contentKey, again));
    EXPECT_NE(wrapped, again);  // PKCS#1 v1.5 encryption padding is random
}

TEST_F(NativeFileRSAWrap, RefusesWeakOrForeignKeysAndBadLengths) {
    Buffer rsa = readFile(*dir_ / "rsa2048.der");
    // Only a 16-byte content key is accepted; 15 and 17 test both sides of that length.
    Buffer key16(16, 0x42), key15(15, 0x42), key17(17, 0x42), out(512, 0);
    EXPECT_EQ(0, wrap(readFile(*dir_ / "rsa1024.der"), key16, out));
    EXPECT_EQ(0, wrap(readFile(*dir_ / "ec.der"), key16, out));
    EXPECT_EQ(0, wrap(rsa, key15, out));
    EXPECT_EQ(0, wrap(rsa, key17, out));
    // One byte less than the 256 that a 2048-bit key produces.
    Buffer small(255, 0);
    EXPECT_EQ(0, wrap(rsa, key16, small));
    EXPECT_EQ(0, wrap(bytesOf("not a certificate"), key16, out));

    // The decoder ignores bytes after the certificate, so padding shows the size limit alone.
    Buffer padded = rsa;
    // 65536 bytes is the largest certificate input accepted, and one byte more is refused. The
    // refused call can use `out` because the earlier refusals left it at 512 bytes, so capacity is
    // not what stops it.
    padded.resize(65536, 0);
    Buffer wrapped(512, 0);
    EXPECT_EQ(1, wrap(padded, key16, wrapped));
    padded.resize(65537, 0);
    EXPECT_EQ(0, wrap(padded, key16, out));
}

// ---- Local volume --------------------------------------------------------------------------------

// Whether `stat -f` reports one of the file-system types the overwrite path accepts.
bool statSaysAccepted(const std::string& file) {
    // `%t` prints the type in hex, without a prefix or leading zeros, and a newline follows that
    // has to be stripped. The list below is compared as text, so its entries must be written in
    // exactly that form.
    std::string type = peer({"stat", "-f", "-c", "%t", file});
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    for (const char* accepted : {"ef53", "1021994", "2fc12fc1", "58465342", "9123683e", "f2f52010"})
        if (type == accepted) return true;
    return false;
}

TEST(NativeFileLocalVolume, AgreesWithStatOnTheFileSystemType) {
    std::vector<std::string> files;
    TempDir tmp;
    writeText(tmp / "probe", "x");
    files.push_back(path(tmp, "probe"));
    // The process id keeps test runs that share `/dev/shm` at the same time from using the same
    // name.
    std::string shm = "/dev/shm/velmora-volume-probe-" + std::to_string(getpid());
    {
        // `O_EXCL` makes the call fail on a file that already exists instead of reusing it. If the
        // file cannot be created, for instance because there is no `/dev/shm`, the probe is left
        // out and the other files are still tested.
        int fd = open(shm.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            files.push_back(shm);
        }
    }
    files.push_back("/proc/self/status");  // proc is never a place to overwrite
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        // Opened read-only: the question is about the file system behind the descriptor, and
        // nothing is written to the file.
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(statSaysAccepted(file) ? 1 : 0, c_file_local_volume(fd));
        close(fd);
    }
    unlink(shm.c_str());

    // In the loop the expected value comes from `stat`. Here it is fixed at 0, so proc must be
    // refused whatever the helper says. A descriptor that is not open counts as not local too.
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, c_file_local_volume(fd));
    close(fd);
    EXPECT_EQ(0, c_file_local_volume(-1));
}

TEST(NativeFileLocalVolume, TmpfsIsAccepted) {
    if (!statSaysAccepted("/dev/shm")) GTEST_SKIP() << "/dev/shm is not tmpfs here";
    std::string shm = "/dev/shm/velmora-tmpfs-probe-" + std::to_string(getpid());
    int fd = open(shm.c_str(), O_CREAT | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The name goes away at once but the file lives on until `close`, so a failing check leaves
    // nothing in `/dev/shm`. It also shows that the function works from the descriptor and needs
    // no path.
    unlink(shm.c_str());
    EXPECT_EQ(1, c_file_local_volume(fd));
    close(fd);
}

// ---- Older password schemes --------------------------------------------------------------------

struct Decrypted {
    int32_t status = -1;
    Buffer data;
    std::size_t length = 0;
};

// Unlike `fileCbc`, this leaves `data` at full capacity even on success, so callers must take only
// the first `length` bytes. After a refusal they can check that the 0xAA filling was replaced by
// zeros throughout.
Decrypted legacyDecrypt(int32_t scheme, const Buffer& password, const Buffer& salt, uint32_t iterations,
                        const Buffer& input, std::size_t extraCapacity = 8) {
    Decrypted d;
    d.data.assign(input.size() + extraCapacity, 0xAA);
    d.length = d.data.size();
    d.status = c_file_legacy_decrypt(scheme, password.data(), password.size(), salt.data(), salt.size(), iterations,
                                     input.data(), input.size(), d.data.data(), &d.length);
    return d;
}

// An EncryptedPrivateKeyInfo written by `openssl pkcs8 -topk8 -v1`, taken apart.
struct Pkcs8File {
    int32_t scheme = 0;
    Buffer password;  // as our callers pass it
    Buffer salt;
    uint32_t iterations = 0;
    Buffer ciphertext;
    std::string label;
};

class NativeLegacyDecrypt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        runChecked({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    path(*dir_, "key.pem")});
        // The same key as unencrypted PKCS#8 in DER. These are the bytes that the encrypted files
        // below contain, so they are the expected result of each decryption.
        runChecked({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", path(*dir_, "key.pem"), "-outform", "DER", "-out",
                    path(*dir_, "plain.der")});
        plain_ = readFile(*dir_ / "plain.der");

        struct Scheme {
            int32_t scheme;
            const char* name;
            Buffer oid;
        };
        // The identifiers are bare DER contents, without tag and length. They are compared with
        // what openssl wrote, so a scheme number paired with the wrong algorithm name shows up
        // during setup.
        const Scheme schemes[] = {
            {1, "PBE-SHA1-3DES", unhex("2A864886F70D010C0103")},
            {2, "PBE-MD5-DES", unhex("2A864886F70D010503")},
            {3, "PBE-SHA1-RC2-40", unhex("2A864886F70D010C0106")},
        };
        for (const auto& s : schemes) {
            for (const std::string password : {"Velmora-Pa55", ""}) {
                // DES and RC2 live in openssl's legacy provider.
                std::string out = path(*dir_, std::string(s.name) + (password.empty() ? "-empty" : "") + ".der");
                runChecked({"openssl", "pkcs8", "-topk8", "-v1", s.name, "-in", path(*dir_, "key.pem"), "-passout",
                            "pass:" + password, "-outform", "DER", "-out", out, "-provider", "legacy", "-provider",
                            "default"});
                Buffer der = readFile(out);
                // The structure is SEQUENCE { SEQUENCE { OID, SEQUENCE { salt, iterations } },
                // OCTET STRING }. Taking `content` steps into an element and `end()` moves on to
                // its neighbour, so each line depends on the one before it.
                DerElement outer = derAt(der, 0);
                DerElement algorithm = derAt(der, outer.content);
                DerElement oid = derAt(der, algorithm.content);
                DerElement params = derAt(der, oid.end());
                DerElement salt = derAt(der, params.content);
                DerElement iterations = derAt(der, salt.end());
                DerElement data = derAt(der, algorithm.end());
                EXPECT_EQ(s.oid, derContent(der, oid)) << s.name;
                Pkcs8File f;
                f.scheme = s.scheme;
                // openssl's PKCS#12 schemes hash the password as BMP with its terminating NUL; PBES1
                // hashes the plain ASCII, which our scheme 2 gets by dropping that last unit.
                f.password = bmp(password, true);
                f.salt = derContent(der, salt);
                // A DER integer is big-endian: the bytes 08 00 become 8 * 256 + 0 = 2048.
                for (uint8_t b : derContent(der, iterations)) f.iterations = f.iterations * 256 + b;
                f.ciphertext = derContent(der, data);
                f.label = std::string(s.name) + (password.empty() ? " (empty password)" : "");
                files_.push_back(f);
            }
        }
    }
    // The members are static and would otherwise keep the key data and the directory until the
    // program ends.
    static void TearDownTestSuite() {
        files_.clear();
        dir_.reset();
    }

    // Key and IV of the SHA-1 PKCS#12 schemes from `openssl kdf`, and the data encrypted by `openssl enc`.
    static Buffer opensslScheme(int32_t scheme, const Buffer& password, const Buffer& salt, uint32_t iterations,
                                const Buffer& plain, bool nopad = false) {
        // Triple DES takes 24 key bytes and 40-bit RC2 takes 5; both work on 8-byte blocks and so
        // need an 8-byte IV. Only schemes 1 and 3 belong here, since scheme 2 derives its key with
        // PBKDF1.
        Buffer key = opensslPkcs12Kdf("SHA1", password, salt, iterations, 1, scheme == 1 ? 24 : 5);
        Buffer iv = opensslPkcs12Kdf("SHA1", password, salt, iterations, 2, 8);
        EncResult r = opensslEnc(scheme == 1 ? "des-ede3-cbc" : "rc2-40-cbc", false, key, iv, plain, nopad);
        EXPECT_TRUE(r.ok);
        return r.data;
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline Buffer plain_;
    static inline std::vector<Pkcs8File> files_;
};

// Runs in a re-executed copy of this program, where nothing has loaded openssl's legacy provider;
// reports through the exit status.
[[noreturn]] void decryptAllAndExit(const std::vector<Pkcs8File>& files, const Buffer& plain) {
    int failures = 0;
    for (const auto& f : files) {
        std::vector<Buffer> passwords{f.password};
        // For scheme 2 a lone terminator and no bytes at all both mean the empty password, so both
        // must open the file. The PKCS#12 schemes hash the terminator as part of the password, so
        // there the two give different keys and cannot be swapped.
        if (f.scheme == 2 && f.password.size() == 2) passwords.push_back({});  // empty input: empty password
        for (const auto& password : passwords) {
            Decrypted d = legacyDecrypt(f.scheme, password, f.salt, f.iterations, f.ciphertext);
            if (d.status != 0 ||
                Buffer(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(d.length)) != plain) {
                std::fprintf(stderr, "%s: status %d, %zu bytes\n", f.label.c_str(), d.status, d.length);
                ++failures;
            }
        }
    }
    // A null context means the default one, which the whole process shares. Decryption has to
    // reach the old ciphers without loading the provider there, because that would make them
    // available to all other code using the default context.
    if (OSSL_PROVIDER_available(nullptr, "legacy")) {
        std::fprintf(stderr, "the legacy provider was loaded into the default context\n");
        ++failures;
    }
    std::fflush(stderr);
    // `_Exit` skips exit handlers and static destructors, so the status depends on the failure
    // count alone. It does not flush streams either, hence the `fflush` before it.
    std::_Exit(failures == 0 ? 0 : 1);
}

TEST_F(NativeLegacyDecrypt, OpenSSLPKCS8DecryptsInAFreshProcess) {
    // Three schemes with two passwords each.
    ASSERT_EQ(6u, files_.size());
    // "threadsafe" re-executes this binary for the statement instead of forking this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The new process runs the suite setup again and decrypts files of its own. Setup calls
    // openssl as a separate program, so it does not load a provider into the process being tested.
    EXPECT_EXIT(decryptAllAndExit(files_, plain_), ::testing::ExitedWithCode(0), "");
}

TEST_F(NativeLegacyDecrypt, WrongPasswordFailsThePaddingCheckOrYieldsGarbage) {
    for (const auto& f : files_) {
        SCOPED_TRACE(f.label);
        Buffer wrong = bmp("not the password", true);
        Decrypted d = legacyDecrypt(f.scheme, wrong, f.salt, f.iterations, f.ciphertext);
        // The padding is the only check these schemes have, and a wrong key passes it about once
        // in 256 times. The salts are random, so either outcome can occur between runs; what may
        // not happen is getting the real plaintext back.
        if (d.status == 0) {
            EXPECT_NE(plain_, Buffer(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(d.length)));
        } else {
            EXPECT_EQ(0u, d.length);
            EXPECT_EQ(Buffer(d.data.size(), 0), d.data);
        }
    }
}

TEST_F(NativeLegacyDecrypt, PKCS12SchemesMatchOpenSSLKeyDerivation) {
    // Scheme 1 needs 24 key bytes, two SHA-1 blocks, so the block update between them is covered too.
    Buffer plain = bytesOf("older protected content");
    struct Case {
        const char* name;
        Buffer password;
        Buffer salt;
        uint32_t iterations;
    };
    // The salts run from the shortest to the longest length accepted, 1 to 64 bytes. The long
    // password has 75 letters, which with the terminator make 152 bytes, more than two 64-byte
    // SHA-1 blocks. One iteration covers the case where no hash is repeated.
    const Case cases[] = {
        {"short salt", bmp("pw", true), counting(1, 0x10), 1},
        {"8-byte salt", bmp("pw", true), counting(8, 0x20), 2048},
        {"20-byte salt", bmp("another password", true), counting(20, 0x30), 3},
        {"64-byte salt", bmp("x", true), counting(64, 0x40), 100},
        {"password over two blocks",
         bmp("a long password that makes the BMP string span more than two 64-byte blocks", true), counting(8, 0x50),
         10},
        {"empty password", {}, counting(8, 0x60), 5},
    };
    for (int32_t scheme : {1, 3}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(scheme) + " " + c.name);
            Buffer sealed = opensslScheme(scheme, c.password, c.salt, c.iterations, plain);
            Decrypted d = legacyDecrypt(scheme, c.password, c.salt, c.iterations, sealed);
            ASSERT_EQ(0, d.status);
            d.data.resize(d.length);
            EXPECT_EQ(plain, d.data);
        }
    }
}

TEST_F(NativeLegacyDecrypt, Scheme2MatchesOpenSSLPBKDF1) {
    Buffer plain = bytesOf("older protected content");
    for (const std::string password : {"pw", "", "a password of some length, all ASCII ~!"}) {
        SCOPED_TRACE(password);
        Buffer salt = counting(8, 0x70);
        Buffer derived =
            parseHexOutput(peer({"openssl", "kdf", "-keylen", "16", "-kdfopt", "digest:MD5", "-kdfopt",
                                 "hexpass:" + hex(bytesOf(password)), "-kdfopt", "hexsalt:" + hex(salt), "-kdfopt",
                                 "iter:1000", "-provider", "legacy", "-provider", "default", "PBKDF1"}));
        // Checked before the split below, which would run past the end of a shorter result. The
        // first 8 bytes are the DES key, the last 8 the IV.
        ASSERT_EQ(16u, derived.size());
        EncResult sealed = opensslEnc("des-cbc", false, Buffer(derived.begin(), derived.begin() + 8),
                                      Buffer(derived.begin() + 8, derived.end()), plain);
        ASSERT_TRUE(sealed.ok);
        // openssl was given the plain ASCII bytes, while our function gets two-byte units with a
        // terminator. The results agree only if it reduces them to the same ASCII: 00 70 00 77 00
        // 00 becomes 70 77.
        Decrypted d = legacyDecrypt(2, bmp(password, true), salt, 1000, sealed.data);
        ASSERT_EQ(0, d.status);
        d.data.resize(d.length);
        EXPECT_EQ(plain, d.data);
    }
}

TEST_F(NativeLegacyDecrypt, PaddingIsCheckedStrictly) {
    Buffer password = bmp("pw", true), salt = counting(8, 0x11);
    struct Case {
        const char* tail;  // last bytes of a 16-byte plaintext, encrypted without padding
        int32_t status;
        std::size_t length;
    };
    // The last byte gives the padding length, 1 to 8, and that many final bytes must all hold it.
    // So 01 leaves 15 of 16 bytes and eight 08s leave 8. 030302 fails because the byte before the
    // 02 is 03, and 09 is longer than a block.
    const Case cases[] = {
        {"01", 0, 15},     {"0202", 0, 14}, {"0808080808080808", 0, 8},  {"09", -1, 0},
        {"030302", -1, 0}, {"00", -1, 0},   {"0707070707070708", -1, 0}, {"FF", -1, 0},
    };
    for (int32_t scheme : {1, 3}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(scheme) + " " + c.tail);
            Buffer tail = unhex(c.tail);
            Buffer plain(16 - tail.size(), 0x41);
            plain.insert(plain.end(), tail.begin(), tail.end());
            // With `nopad` openssl encrypts the 16 bytes as they stand. Otherwise it would append
            // valid padding of its own and the tail under test would never be looked at.
            Buffer sealed = opensslScheme(scheme, password, salt, 7, plain, true);
            Decrypted d = legacyDecrypt(scheme, password, salt, 7, sealed);
            EXPECT_EQ(c.status, d.status);
            EXPECT_EQ(c.length, d.length);
            if (c.status == 0) {
                EXPECT_EQ(Buffer(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.length)),
                          Buffer(d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(d.length)));
            } else {
                EXPECT_EQ(Buffer(d.data.size(), 0), d.data);
            }
        }
    }
}

TEST_F(NativeLegacyDecrypt, RefusesBadArguments) {
    Buffer password = bmp("pw", true), salt8(8, 1), input(16, 2);
    Buffer nonAscii = {0x00, 'p', 0x00, 0xE4, 0x00, 0x00};
    // The low byte alone would read as a plain 'A', so only a check of the high byte can tell that
    // this letter is not ASCII.
    Buffer highByte = {0x01, 'A', 0x00, 0x00};
    Buffer odd = {0x00, 'p', 0x00};
    Buffer tooLong(4098, 0);
    const std::size_t cap = std::size_t{64} * 1024 * 1024;
    // Eight bytes over the cap is still a whole number of blocks, so the size limit is the only
    // reason to refuse it.
    Buffer huge(cap + 8, 0);
    struct Case {
        const char* name;
        int32_t scheme;
        // Points at the buffers above, so the 64 MiB input is not copied into the table; they must
        // outlive `cases`.
        const Buffer* password;
        Buffer salt;
        uint32_t iterations;
        const Buffer* input;
        std::size_t inputLength;
        std::size_t capacity;
    };
    // Each row changes one thing in an otherwise acceptable call, with capacity equal to the input
    // length where capacity is not the point. `inputLength` is separate from the buffer, so 12 and
    // 0 bytes can be claimed from the same 16. The 16-byte salt is wrong for scheme 2 only; the
    // PKCS#12 schemes take up to 64.
    const Case cases[] = {
        {"scheme 0", 0, &password, salt8, 1, &input, 16, 16},
        {"scheme 4", 4, &password, salt8, 1, &input, 16, 16},
        {"empty salt", 1, &password, {}, 1, &input, 16, 16},
        {"65-byte salt", 1, &password, Buffer(65, 1), 1, &input, 16, 16},
        {"no iterations", 1, &password, salt8, 0, &input, 16, 16},
        {"too many iterations", 1, &password, salt8, 1000001, &input, 16, 16},
        {"12-byte input", 1, &password, salt8, 1, &input, 12, 16},
        {"empty input", 1, &password, salt8, 1, &input, 0, 16},
        {"input over 64 MiB", 1, &password, salt8, 1, &huge, cap + 8, cap + 8},
        {"capacity below input", 1, &password, salt8, 1, &input, 16, 15},
        {"odd password length", 1, &odd, salt8, 1, &input, 16, 16},
        {"4098-byte password", 1, &tooLong, salt8, 1, &input, 16, 16},
        {"scheme 2 with a 16-byte salt", 2, &password, Buffer(16, 1), 1, &input, 16, 16},
        {"scheme 2 with a non-ASCII letter", 2, &nonAscii, salt8, 1, &input, 16, 16},
        {"scheme 2 with a high byte set", 2, &highByte, salt8, 1, &input, 16, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer out(c.capacity, 0xAA);
        std::size_t length = c.capacity;
        EXPECT_EQ(-1,
                  c_file_legacy_decrypt(c.scheme, c.password->data(), c.password->size(), c.salt.data(), c.salt.size(),
                                        c.iterations, c.input->data(), c.inputLength, out.data(), &length));
        EXPECT_EQ(0u, length);
        // The output must be zeroed even when the arguments are refused before there is anything
        // to decrypt.
        EXPECT_EQ(Buffer(c.capacity, 0), out);
    }
    std::size_t length = 16;
    EXPECT_EQ(-1, c_file_legacy_decrypt(1, password.data(), password.size(), salt8.data(), 8, 1, input.data(), 16,
                                        nullptr, &length));
    EXPECT_EQ(-1, c_file_legacy_decrypt(1, password.data(), password.size(), salt8.data(), 8, 1, input.data(), 16,
                                        input.data(), nullptr));
}

TEST_F(NativeLegacyDecrypt, EmptyPasswordIsHandled) {
    Buffer salt8 = counting(8, 3);
    Buffer input = counting(24, 9);
    for (int32_t scheme : {1, 2, 3}) {
        SCOPED_TRACE(scheme);
        // Both forms of the empty password are tried with each scheme: no bytes at all, and the
        // terminator alone.
        for (const Buffer& password : {Buffer{}, Buffer{0x00, 0x00}}) {
            Buffer out(24, 0xAA);
            std::size_t length = out.size();
            // The null pointer is passed explicitly, because `data()` of an empty vector may or
            // may not be null.
            int32_t status =
                c_file_legacy_decrypt(scheme, password.empty() ? nullptr : password.data(), password.size(),
                                      salt8.data(), 8, 1, input.data(), input.size(), out.data(), &length);
            // Arbitrary data may or may not end in valid padding; a refusal must leave nothing behind.
            if (status != 0) {
                EXPECT_EQ(-1, status);
                EXPECT_EQ(0u, length);
                EXPECT_EQ(Buffer(24, 0), out);
            } else {
                // Valid padding takes away at least one byte, so 24 bytes of input can give at
                // most 23.
                EXPECT_LT(length, 24u);
            }
        }
    }
}

}  // namespace
}  // namespace velmora::test
