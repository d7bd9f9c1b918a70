// The card's decryption keys: the PKCS#15 directory parser on records built from the standard's
// ASN.1, and the card side (file reads, identities, PIN rules, unwrapping) against the card double.
#include "protection/CardEncryptionDirectory.hpp"
#include "protection/CosmoXCardEncryption.hpp"
#include "protection/FileProtectionError.hpp"

#include "CPCSC/CryptoPeers.hpp"
#include "Pkcs15Fixtures.hpp"
#include "VelmoraKit/core/FakeCard.hpp"

#include "core/CardError.hpp"

#include "VelmoraKit/protection/ProtectionTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace pkcs15;
using Kind = FileProtectionError::Kind;
using Key = CardEncryptionDirectory::Key;
using test::FakeCard;
using test::unhex;

using test::failureOf;

// The default records fit together: one key, one certificate with the key's identifier and one PIN
// that the key names. A test changes one list and parses again, so a different count of keys can
// be put down to that change alone.
struct Directory {
    std::vector<Bytes> keys = {PrivateKey{}.encode()};
    std::vector<Bytes> certificates = {Certificate{}.encode()};
    std::vector<Bytes> pins = {PIN{}.encode()};
    // Records are laid end to end with no wrapper around them, so an empty list gives a file of
    // zero bytes. The "no certificate" case below relies on that.
    static Bytes file(const std::vector<Bytes>& records) {
        Bytes out;
        for (const Bytes& r : records) append(out, r);
        return out;
    }
    std::vector<Key> parse() const {
        return CardEncryptionDirectory::parse(file(keys), file(certificates), file(pins));
    }
};

TEST(CardEncryptionDirectory, JoinsAKeyWithItsCertificateAndPIN) {
    const std::vector<Key> keys = Directory{}.parse();
    ASSERT_EQ(keys.size(), 1u);
    // The modulus is counted in bytes here, not in bits as in PrivateKey: 256 bytes are 2048 bits.
    // The certificate is given as the path where it lies on the card, not as its content.
    const Key expected{unhex("4501"), "Encryption key", 2, 256, 3, 4, 8, unhex("C001")};
    EXPECT_EQ(keys[0], expected);
}

TEST(CardEncryptionDirectory, LeavesOutWhatTheCardCannotUseForFileDecryption) {
    struct Case {
        const char* name;
        std::function<void(Directory&)> change;
        std::size_t keys;
    };
    // Swaps the whole key list for one default key with a single change, leaving certificate and
    // PIN as they were. The returned lambda holds its own copy of f, because it runs later from
    // the table, when the parameter is gone.
    const auto key = [](std::function<void(PrivateKey&)> f) {
        return [f](Directory& d) {
            PrivateKey k;
            f(k);
            d.keys = {k.encode()};
        };
    };
    // The same for the PIN. The key still names the default authId, so changing that field in the
    // PIN leaves the key without a PIN.
    const auto pin = [](std::function<void(PIN&)> f) {
        return [f](Directory& d) {
            PIN p;
            f(p);
            d.pins = {p.encode()};
        };
    };
    // Each row changes one thing and gives the number of keys left. A key that does not qualify is
    // left out without an error, so 0 means an empty list, not a failure. Limits are tested from
    // both sides where it matters: key reference 255 stays and 256 goes.
    const Case cases[] = {
        {"user consent 1", key([](PrivateKey& k) { k.userConsent = 1; }), 0},
        {"user consent 0", key([](PrivateKey& k) { k.userConsent = 0; }), 1},
        {"no decrypt bit", key([](PrivateKey& k) { k.usage = 0x20; }), 0},
        {"key reference 0", key([](PrivateKey& k) { k.reference = 0; }), 0},
        {"key reference 255", key([](PrivateKey& k) { k.reference = 255; }), 1},
        {"key reference 256", key([](PrivateKey& k) { k.reference = 256; }), 0},
        {"1024 bits", key([](PrivateKey& k) { k.modulusBits = 1024; }), 0},
        {"3072 bits", key([](PrivateKey& k) { k.modulusBits = 3072; }), 1},
        {"no type attributes", key([](PrivateKey& k) { k.typeAttributes = false; }), 0},
        {"PIN reference 1", pin([](PIN& p) { p.reference = 1; }), 0},
        {"minimum length 3", pin([](PIN& p) { p.minimum = 3; }), 0},
        {"maximum length 12", pin([](PIN& p) { p.maximum = 12; }), 0},
        {"security-officer PIN", pin([](PIN& p) { p.flags |= 0x01; }), 0},
        {"unblocking PIN", pin([](PIN& p) { p.flags |= 0x02; }), 0},
        {"PIN that needs padding", pin([](PIN& p) { p.flags |= 0x04; }), 0},
        {"BCD PIN", pin([](PIN& p) { p.pinType = 0; }), 0},
        {"UTF-8 PIN", pin([](PIN& p) { p.pinType = 2; }), 1},
        {"no maximum, stored 12", pin([](PIN& p) {
             // With no maximum in the record the stored length takes its place, so 12 is refused
             // here just as an explicit maximum of 12 is. The block after the loop shows the
             // accepted side with 6.
             p.maximum.reset();
             p.stored = 12;
         }),
         0},
        {"PIN for another authId", pin([](PIN& p) { p.authId = {0x02}; }), 0},
        {"two PINs for the key",
         [](Directory& d) {
             // Both PINs carry the authId the key names. The parser does not pick the first one: a
             // key with an ambiguous PIN is dropped.
             d.pins = {PIN{}.encode(), PIN{}.encode()};
         },
         0},
        {"no certificate", [](Directory& d) { d.certificates.clear(); }, 0},
        {"two certificates with the iD", [](Directory& d) { d.certificates.push_back(Certificate{}.encode()); }, 0},
        {"certificate path of 4 bytes",
         [](Directory& d) {
             // Four bytes name the file by way of its parent directory. The accepted default path
             // is the two bytes C001 alone.
             Certificate c;
             c.path = unhex("3F00C001");
             d.certificates = {c.encode()};
         },
         0},
        {"a key of another type first", [](Directory& d) { d.keys.insert(d.keys.begin(), tlv(0xA0, {seq({})})); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Directory for each row keeps one row's change out of the next.
        Directory d;
        c.change(d);
        EXPECT_EQ(d.parse().size(), c.keys);
    }

    // Without a maximum but with a stored length of 6, the key stays and its limit becomes 6.
    Directory noMaximum;
    PIN p;
    p.maximum.reset();
    p.stored = 6;
    noMaximum.pins = {p.encode()};
    ASSERT_EQ(noMaximum.parse().size(), 1u);
    EXPECT_EQ(noMaximum.parse()[0].maximumPINLength, 6) << "the stored length stands in for the maximum";
}

TEST(CardEncryptionDirectory, DropsEveryKeyWhoseIdentifierRepeatsAndKeepsTheOrder) {
    Directory d;
    PrivateKey a, b, twin, c;
    a.id = unhex("A1"), a.label = "a", a.reference = 1;
    b.id = unhex("B2"), b.label = "b", b.reference = 2;
    // The twin copies the identifier and label of b and differs only in its reference, 3 instead
    // of 2. Nothing tells which of the two an identifier B2 means, so both have to go, not just
    // the later one.
    twin = b, twin.reference = 3;
    // The byte FF cannot occur in UTF-8. It costs the key its label but not its place in the list.
    c.id = unhex("C3"), c.label = "c\xFF", c.reference = 4;  // not UTF-8
    // The records stand as C3, A1, B2, B2. Without the B2 pair the result is C3, A1, which is the
    // order of the file and not that of the identifiers.
    d.keys = {c.encode(), a.encode(), b.encode(), twin.encode()};
    d.certificates.clear();
    // The certificates are listed as A1, B2, C3, an order different from that of the keys. A join
    // by position would give C3 the path 0A01; the join by identifier gives 0C03.
    for (const auto& [id, path] : {std::pair{"A1", "0A01"}, std::pair{"B2", "0B02"}, std::pair{"C3", "0C03"}}) {
        Certificate cert;
        cert.id = unhex(id);
        cert.path = unhex(path);
        d.certificates.push_back(cert.encode());
    }
    const std::vector<Key> keys = d.parse();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].id, unhex("C3"));
    EXPECT_EQ(keys[0].label, "") << "a label that is not UTF-8 is left empty";
    EXPECT_EQ(keys[0].certificatePath, unhex("0C03"));
    EXPECT_EQ(keys[1].label, "a");
}

TEST(CardEncryptionDirectory, DirectoryFilesMustBeListsOfElements) {
    const Directory d;
    Bytes padded = Directory::file(d.keys);
    // A card file can be larger than its records and filled up with zeros. The parser has to stop
    // at the padding instead of reading 00 as a further element.
    padded.resize(padded.size() + 500, 0x00);
    EXPECT_EQ(CardEncryptionDirectory::parse(padded, Directory::file(d.certificates), Directory::file(d.pins)).size(),
              1u);
    // The header 30 03 announces three bytes of content but only two follow, so the element runs
    // past the end of the file. That fails the whole parse, unlike a record that is merely
    // unsuitable.
    EXPECT_EQ(failureOf([&] {
                  (void)CardEncryptionDirectory::parse(unhex("3003 0201"), Directory::file(d.certificates),
                                                       Directory::file(d.pins));
              }),
              Kind::invalidFormat);
    // This is one byte more than 256 chunks of 128 bytes, the most the file reader below takes
    // from the card. Zeros alone would pass for padding, so it has to be the size that is refused.
    EXPECT_EQ(failureOf([&] {
                  (void)CardEncryptionDirectory::parse(Directory::file(d.keys), Bytes(32'769, 0),
                                                       Directory::file(d.pins));
              }),
              Kind::tooLarge);
}

// ---- The card side, on the card double --------------------------------------------------------------

class CardEncryptionCard : public ::testing::Test {
protected:
    // The RSA keys are made once for all tests of the suite. "enc" and "enc2" may encipher keys
    // and differ only in name and key, which lets one stand for a swapped card; "sig" may only
    // sign.
    static void SetUpTestSuite() {
        dir = std::make_unique<test::TempDir>();
        for (const char* name : {"enc", "enc2"})
            test::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              path(name) + ".key", "-out", path(name) + ".pem", "-outform", "DER", "-subj",
                              std::string("/CN=") + name, "-days", "30", "-addext",
                              "keyUsage=critical,keyEncipherment"});
        test::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("sig") + ".key",
                          "-out", path("sig") + ".pem", "-outform", "DER", "-subj", "/CN=sig", "-days", "30", "-addext",
                          "keyUsage=critical,digitalSignature"});
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::string path(const std::string& name) { return (dir->path() / name).string(); }
    // The files are called .pem but hold DER, since they were written with -outform DER. They can
    // go to the code under test as they are, while openssl has to be told -inform DER when it
    // reads them.
    static Bytes cert(const std::string& name) { return test::readFile(dir->path() / (name + ".pem")); }

    void SetUp() override {
        test::scriptVectorRandom();
        card.authenticate();
        // Authentication sends commands of its own. Clearing them makes instructions() and sent()
        // start with the first command of the test.
        fake->commands.clear();
    }

    // The double hands out queued answers in the order they were scripted, so files must be
    // scripted in the order in which the code reads them.
    void scriptFile(const Bytes& content) { pkcs15::scriptFile(*fake, content); }
    void scriptListing(const Bytes& certificate, std::uint32_t modulusBits = 2048) {
        pkcs15::scriptListing(*fake, certificate, modulusBits);
    }
    // The INS bytes of the protected commands sent so far.
    std::vector<std::uint8_t> instructions() const {
        std::vector<std::uint8_t> ins;
        // Byte 0 of a command is the class and byte 1 the instruction.
        for (const Bytes& c : fake->commands) ins.push_back(c[1]);
        return ins;
    }
    bool sent(std::uint8_t ins) const {
        // The result is kept in a variable because each call to instructions() builds a new
        // vector, and begin and end must come from the same one.
        const auto i = instructions();
        return std::find(i.begin(), i.end(), ins) != i.end();
    }

    // fake has to be declared before card: members are initialised in the order of their
    // declaration, and card is built from fake.
    std::shared_ptr<FakeCard> fake = std::make_shared<FakeCard>();
    CosmoXCard card{fake};
    // Static because SetUpTestSuite fills it before the first fixture object exists.
    static std::unique_ptr<test::TempDir> dir;
};
std::unique_ptr<test::TempDir> CardEncryptionCard::dir;

TEST_F(CardEncryptionCard, ReadsAFileInChunksUntilItsEnd) {
    // 300 bytes take chunks of 128, 128 and 44. The short third one ends the file, so there is no
    // fourth read.
    const Bytes content = test::counting(300, 1);
    scriptFile(content);
    EXPECT_EQ(readCardFile(card, unhex("7002")), content);
    std::vector<std::string> offsets;
    for (const Bytes& c : fake->commands)
        if (c[1] == 0xB0) offsets.push_back(test::hex(Bytes{c[2], c[3]}));
    EXPECT_EQ(offsets, (std::vector<std::string>{"0000", "0080", "0100"}));

    // Whole chunks end at the card's 6B 00; 90 00 with a short answer ends too.
    scriptFile(test::counting(256, 2));
    EXPECT_EQ(readCardFile(card, unhex("7001")), test::counting(256, 2));
    // Three bare 90 00 answers serve the selections that come before the first read.
    for (int i = 0; i < 3; ++i) fake->ok();
    fake->ok(unhex("3000"));
    EXPECT_EQ(readCardFile(card, unhex("7005")), unhex("3000"));
}

TEST_F(CardEncryptionCard, RefusesFilesItCannotReadWhole) {
    for (int i = 0; i < 3; ++i) fake->ok();
    // 6B 00 means the end of the file only after some data has arrived. As the answer to the first
    // read it is an error, and the caller gets the card's status word with it.
    fake->status("6B00");
    try {
        (void)readCardFile(card, unhex("7001"));
        ADD_FAILURE() << "an empty answer to the first read";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::apduError);
        EXPECT_EQ(e.statusWord(), 0x6B00);
    }

    fake->commands.clear();
    for (int i = 0; i < 3; ++i) fake->ok();
    // Every chunk is full, so nothing marks the end. 256 chunks of 128 bytes reach 32,768, and the
    // last read starts at 32,640. The next offset, 0x8000, would set the top bit of P1, which READ
    // BINARY does not take as part of an offset.
    for (int i = 0; i < 256; ++i) fake->ok(Bytes(128, 0x30));
    EXPECT_EQ(failureOf([&] { (void)readCardFile(card, unhex("7002")); }), Kind::tooLarge);
    const std::vector<std::uint8_t> ins = instructions();
    EXPECT_EQ(std::count(ins.begin(), ins.end(), 0xB0), 256) << "no read beyond offset 32,767";

    fake->ok();
    fake->ok();
    // The third selection is that of the file itself. A missing file is thrown as the card's error
    // and not returned as an empty one.
    fake->status("6A82");
    EXPECT_THROW((void)readCardFile(card, unhex("7003")), CardError);
    EXPECT_EQ(failureOf([&] { (void)readCardFile(card, unhex("700501")); }), Kind::invalidFormat);
}

TEST_F(CardEncryptionCard, ListsIdentitiesWhoseCertificatesPassThePolicy) {
    const Bytes enc = cert("enc");
    scriptListing(enc);
    const std::vector<CardEncryptionIdentity> ids =
        encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].certificate, enc) << "the zero padding of the file is not part of it";
    EXPECT_EQ(ids[0].label, "Encryption key");
    EXPECT_EQ(ids[0].recipientPolicy, CertificateRecipientPolicy::encryptionCertificate);
    const std::string openssl = test::peer(
        {"openssl", "x509", "-inform", "DER", "-in", path("enc") + ".pem", "-noout", "-fingerprint", "-sha256"});
    // openssl prints a name, an equals sign and the digits in pairs with colons. The text before
    // the digits is cut off, and both sides are compared as plain hex.
    EXPECT_EQ(test::hex(test::parseHexOutput(openssl.substr(openssl.find('=') + 1))), ids[0].fingerprint());

    // A certificate without keyEncipherment: only listed when only its public key is asked for.
    scriptListing(cert("sig"));
    EXPECT_TRUE(encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate).empty());
    // The previous call used up its answers, so the same card is scripted again.
    scriptListing(cert("sig"));
    EXPECT_EQ(encryptionIdentities(card, CertificateRecipientPolicy::cardPublicKey).size(), 1u);
    // The directory's modulus length must be the certificate's.
    scriptListing(enc, 3072);
    EXPECT_TRUE(encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate).empty());
}

TEST_F(CardEncryptionCard, DecryptsAFileWithTheCardKeyAfterThePIN) {
    const Bytes plaintext = bytesOf("opened by the card");
    test::writeFile(dir->path() / "plain", plaintext);
    test::runChecked({"openssl", "cms", "-encrypt", "-binary", "-aes128", "-outform", "DER", "-in", path("plain"),
                      "-out", path("file.p7m"), "-recip", path("enc") + ".pem", "-inform", "DER"});
    const Bytes file = test::readFile(dir->path() / "file.p7m");

    scriptListing(cert("enc"));
    const CardEncryptionIdentity identity =
        encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate).at(0);
    // The card's answer to PSO DECIPHER: the content key, as openssl unwraps it with the same key.
    const std::string script =
        "import sys\n"
        "from asn1crypto import cms\n"
        "ci = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())\n"
        "open(sys.argv[2], 'wb').write(ci['content']['recipient_infos'][0].chosen['encrypted_key'].native)\n";
    // Takes the encrypted content key out of the file's only recipient entry, so that openssl can
    // do with enc.key what the card would do.
    test::python(script, {path("file.p7m"), path("key.enc")});
    test::runChecked({"openssl", "pkeyutl", "-decrypt", "-inkey", path("enc") + ".key", "-in", path("key.enc"), "-out",
                      path("key.bin")});
    fake->commands.clear();
    // The directory is scripted a second time because decryptFile reads it again before it uses
    // the key. The answers after it follow the order of the commands: two selections, PIN, key
    // selection, decryption.
    scriptListing(cert("enc"));
    fake->ok();  // SELECT MF
    fake->ok();  // SELECT generic application
    fake->ok();  // VERIFY
    fake->ok();  // MSE SET
    fake->ok(test::readFile(dir->path() / "key.bin"));
    EXPECT_EQ(decryptFile(card, file, identity, "123456"), plaintext);
    const std::vector<std::uint8_t> ins = instructions();
    // Stops the test here if there are fewer than five commands; otherwise ins.end() - 5 would
    // point before the start of the vector.
    ASSERT_GE(ins.size(), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(ins.end() - 5, ins.end()),
              (std::vector<std::uint8_t>{0xA4, 0xA4, 0x20, 0x22, 0x2A}));
    const Bytes& mse = fake->commands[fake->commands.size() - 2];
    const Bytes& pso = fake->commands.back();
    EXPECT_EQ(test::hex(Bytes(mse.begin(), mse.begin() + 4)), "0C2241B8");
    // The fifth byte, 00, opens an extended length. The 256-byte cryptogram needs it, as a
    // one-byte length ends at 255. The last two bytes of the command are the expected length in
    // the same extended form.
    EXPECT_EQ(test::hex(Bytes(pso.begin(), pso.begin() + 5)), "0C2A808600") << "extended length";
    EXPECT_EQ(test::hex(Bytes(pso.end() - 2, pso.end())), "0000");
}

TEST_F(CardEncryptionCard, RefusesBeforeThePINWhatTheKeyCannotTake) {
    scriptListing(cert("enc"));
    const CardEncryptionIdentity identity =
        encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate).at(0);
    // As long as the 2048-bit modulus, so the length check passes and only the PIN can be the
    // reason for the refusal.
    const Bytes encryptedKey(256, 0x42);
    // A letter, too few digits, too many, none, and a space. Each is turned down here, because a
    // VERIFY the card rejects would cost the holder one of the tries.
    for (const char* pin : {"12a456", "123", "123456789", "", "12 456"}) {
        SCOPED_TRACE(pin);
        fake->commands.clear();
        scriptListing(cert("enc"));
        EXPECT_EQ(failureOf([&] { (void)unwrapContentKey(card, encryptedKey, identity, pin); }), Kind::cannotDecrypt);
        EXPECT_FALSE(sent(0x20)) << "no VERIFY";
    }
    fake->commands.clear();
    // One byte short of the modulus. This needs no look at the card, so not a single command may
    // go out.
    EXPECT_EQ(failureOf([&] { (void)unwrapContentKey(card, Bytes(255, 0x42), identity, "123456"); }),
              Kind::invalidFormat);
    EXPECT_TRUE(fake->commands.empty());

    // Another holder's card in the reader now.
    scriptListing(cert("enc2"));
    try {
        (void)unwrapContentKey(card, encryptedKey, identity, "123456");
        ADD_FAILURE() << "the swapped card was used";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
    }
    // The commands were last cleared before the swap, so this covers the whole attempt: the new
    // card never sees the PIN of the old one.
    EXPECT_FALSE(sent(0x20));
}

TEST_F(CardEncryptionCard, CardAnswersEndTheUnwrapping) {
    scriptListing(cert("enc"));
    const CardEncryptionIdentity identity =
        encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate).at(0);
    const Bytes encryptedKey(256, 0x42);

    fake->commands.clear();
    scriptListing(cert("enc"));
    fake->ok();
    fake->ok();
    // The low digit of 63 Cx is the number of tries left, hence the 2 expected from remaining().
    fake->status("63C2");
    try {
        (void)unwrapContentKey(card, encryptedKey, identity, "654321");
        ADD_FAILURE() << "a wrong PIN passed";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::wrongPIN);
        EXPECT_EQ(e.remaining(), 2);
    }
    EXPECT_FALSE(sent(0x22)) << "no MSE after a wrong PIN";

    struct Case {
        const char* name;
        std::function<void()> answers;
    };
    // Each row queues the answers to MSE SET and PSO DECIPHER. The content cipher is AES-128, so
    // 32 bytes are not a usable key, and neither is an empty answer with a good status.
    for (const Case& c : {Case{"32-byte answer",
                               [&] {
                                   fake->ok();
                                   fake->ok(Bytes(32, 1));
                               }},
                          Case{"empty answer", [&] {
                                   fake->ok();
                                   fake->ok();
                               }}}) {
        SCOPED_TRACE(c.name);
        scriptListing(cert("enc"));
        fake->ok();
        fake->ok();
        fake->ok();
        // Must come after the listing, the two selections and the VERIFY above, since the queue is
        // answered in order.
        c.answers();
        EXPECT_EQ(failureOf([&] { (void)unwrapContentKey(card, encryptedKey, identity, "123456"); }),
                  Kind::cannotDecrypt);
    }
    scriptListing(cert("enc"));
    for (int i = 0; i < 3; ++i) fake->ok();
    // The card's refusal of the key selection stays a CardError. It is not turned into
    // cannotDecrypt, which stands for an answer that is no content key.
    fake->status("6A88");
    EXPECT_THROW((void)unwrapContentKey(card, encryptedKey, identity, "123456"), CardError) << "MSE refused";
}

// The software card's directory sets (written by its own reading of ISO/IEC 7816-15): each gives
// the keys and identities its manifest lists.
TEST_F(CardEncryptionCard, TheSoftwareCardsDirectorySetsGiveTheKeysAndIdentitiesTheyList) {
    const fs::path root = VELMORA_TEST_PKCS15_DIR;
    const nlohmann::json manifest = nlohmann::json::parse(test::readText(root / "sets.json"));
    // An empty or cut-down manifest would let the loop pass without checking anything.
    ASSERT_GE(manifest["sets"].size(), 15u);
    for (const auto& [set, expected] : manifest["sets"].items()) {
        SCOPED_TRACE(set);
        const auto file = [&](const std::string& fid) { return test::readFile(root / set / (fid + ".der")); };
        // The arguments are keys, certificates and PINs, so the files go in as 7002, 7005 and
        // 7001.
        const std::vector<Key> keys = CardEncryptionDirectory::parse(file("7002"), file("7005"), file("7001"));
        // The loop below indexes both lists by i, so a difference in length has to stop the test
        // first.
        ASSERT_EQ(keys.size(), expected["keys"].size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const nlohmann::json& k = expected["keys"][i];
            EXPECT_EQ(test::hex(keys[i].id), k["id"]);
            EXPECT_EQ(keys[i].label, k["label"]);
            EXPECT_EQ(keys[i].reference, k["reference"]);
            EXPECT_EQ(keys[i].modulusBytes, k["modulusBytes"]);
            EXPECT_EQ(keys[i].pinReference, k["pinReference"]);
            EXPECT_EQ(keys[i].minimumPINLength, k["minimumPINLength"]);
            EXPECT_EQ(keys[i].maximumPINLength, k["maximumPINLength"]);
            EXPECT_EQ(test::hex(keys[i].certificatePath), k["certificatePath"]);
        }

        fake->commands.clear();
        // The card side reads the PIN file first, then keys and certificates, which is not the
        // order of the parser's arguments. After them comes one certificate for each key, in key
        // order, including those the policy then turns down.
        for (const char* fid : {"7001", "7002", "7005"}) scriptFile(file(fid));
        for (const Key& key : keys) scriptFile(file(test::hex(key.certificatePath)));
        const std::vector<CardEncryptionIdentity> ids =
            encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate);
        ASSERT_EQ(ids.size(), expected["identities"].size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(ids[i].fingerprint(), expected["identities"][i]["fingerprint"]);
            EXPECT_EQ(ids[i].label, expected["identities"][i]["label"]);
        }
        EXPECT_TRUE(fake->secureAnswers.empty()) << "every file read once, in order";
    }
}

}  // namespace
}  // namespace velmora
