// The file-protection service: output names, one fresh private folder per output, the worker, the
// refusals that leave nothing behind, and card decryption in the signing gateway's card frame.
#include "protection/FileProtectionError.hpp"
#include "protection/FileProtectionService.hpp"
#include "protection/PasswordFileProtection.hpp"

#include "Pkcs15Fixtures.hpp"
#include "ProtectionTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraKit/core/FakeCard.hpp"

#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "core/TokenRecognizer.hpp"
#include "protection/CosmoXCardEncryption.hpp"
#include "signing/SigningService.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Operation = FileProtectionOperation;
using Kind = FileProtectionError::Kind;

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

template <class T>
T wait(std::future<T> f) {
    return f.get();
}

std::optional<Kind> failureOfJob(std::future<std::optional<fs::path>> f) {
    try {
        (void)f.get();
    } catch (const FileProtectionError& e) {
        return e.kind();
    }
    return std::nullopt;
}

bool isUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        if (!dash && std::islower(static_cast<unsigned char>(s[i]))) return false;
    }
    return s[14] == '4';
}

TEST(FileProtectionOperation, NamesOutputs) {
    const Operation certificate{Operation::EncryptCertificate{{1}}};
    const Operation cardKey{Operation::EncryptCardPublicKey{{1}}};
    const Operation cardDecrypt{Operation::DecryptCertificate{"Reader", {}}};
    const Operation decrypt{Operation::Decrypt{}};
    struct Case {
        Operation operation;
        const char* input;
        std::optional<std::string> output;
    };
    const Case cases[] = {
        {Operation::encrypt(), "report.pdf", "report.pdf.symmetric.p7m"},
        {Operation{Operation::EncryptPassword{PasswordEncryptionAlgorithm::aes128}}, "a", "a.symmetric.p7m"},
        {certificate, "report.pdf", "report.pdf.asymmetric.p7m"},
        {cardKey, "report.pdf", "report.pdf.asymmetric.p7m"},
        {decrypt, "report.pdf.symmetric.p7m", "decrypted-report.pdf"},
        {cardDecrypt, "report.pdf.asymmetric.p7m", "decrypted-report.pdf"},
        {decrypt, "old.p7m", "decrypted-old.p7m"},
        {decrypt, "x.asymmetric.p7m", "decrypted-x.asymmetric.p7m"},
        {decrypt, ".symmetric.p7m", "decrypted-"},
        {decrypt, "a.symmetric.p7m.symmetric.p7m", "decrypted-a.symmetric.p7m"},
        {Operation{Operation::Remove{}}, "report.pdf", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.operation.outputName(c.input), c.output) << c.input;

    EXPECT_EQ(Operation::encrypt(), Operation{Operation::EncryptPassword{PasswordEncryptionAlgorithm::aes256}});
    EXPECT_NE(Operation::encrypt(), Operation{Operation::EncryptPassword{PasswordEncryptionAlgorithm::aes192}});
    EXPECT_NE(certificate, cardKey) << "same payload, other case";
    CardEncryptionIdentity other;
    other.key.reference = 9;
    EXPECT_NE(cardDecrypt, (Operation{Operation::DecryptCertificate{"Reader", other}}));
}

struct ServiceBench {
    test::TempDir dir;
    SigningService gateway;
    FileProtectionService service{dir / "out" / "nested", gateway};
};

TEST(FileProtectionService, PutsEachOutputAloneInAFreshPrivateFolder) {
    ServiceBench b;
    test::writeText(b.dir / "report.pdf", "%PDF-1.4 body");
    const SecureString password("s3cret");
    const fs::path encrypted = wait(b.service.process(b.dir / "report.pdf", Operation::encrypt(), password)).value();
    EXPECT_EQ(encrypted.filename(), "report.pdf.symmetric.p7m");
    EXPECT_EQ(encrypted.parent_path().parent_path(), b.dir / "out" / "nested");
    EXPECT_TRUE(isUUID(encrypted.parent_path().filename().string())) << encrypted;
    EXPECT_EQ(modeOf(encrypted), 0600u);
    for (const fs::path& folder : {encrypted.parent_path(), b.dir / "out" / "nested", b.dir / "out"})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;
    EXPECT_EQ(PasswordFileProtection::decrypt(test::readFile(encrypted), "s3cret"), bytesOf("%PDF-1.4 body"));

    const fs::path decrypted = wait(b.service.process(encrypted, Operation{Operation::Decrypt{}}, password)).value();
    EXPECT_EQ(decrypted.filename(), "decrypted-report.pdf");
    EXPECT_EQ(test::readText(decrypted), "%PDF-1.4 body");

    const fs::path again = wait(b.service.process(b.dir / "report.pdf", Operation::encrypt(), password)).value();
    EXPECT_NE(again.parent_path(), encrypted.parent_path());
    std::set<fs::path> folders;
    for (const auto& e : fs::directory_iterator(b.dir / "out" / "nested")) folders.insert(e.path());
    EXPECT_EQ(folders.size(), 3u);
}

TEST(FileProtectionService, FailuresLeaveNoFolderBehind) {
    ServiceBench b;
    EXPECT_EQ(failureOfJob(b.service.process(b.dir / "missing", Operation::encrypt(), SecureString("pw"))),
              Kind::invalidFormat);
    test::writeText(b.dir / "plain", "x");
    EXPECT_EQ(failureOfJob(b.service.process(b.dir / "plain", Operation{Operation::Decrypt{}}, SecureString("pw"))),
              Kind::invalidFormat);
    EXPECT_EQ(failureOfJob(b.service.process(b.dir / "plain", Operation::encrypt(), SecureString(""))),
              Kind::passwordRequired);
    EXPECT_FALSE(fs::exists(b.dir / "out")) << "nothing is created before there is something to write";

    // The output name is too long for the file system: the job folder goes again.
    const std::string longName(250, 'n');
    test::writeText(b.dir / longName, "x");
    try {
        (void)b.service.process(b.dir / longName, Operation::encrypt(), SecureString("pw")).get();
        ADD_FAILURE() << "a 264-byte name was written";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.kind(), FileSystemError::Kind::writeFailed);
        EXPECT_EQ(std::string(e.what()), "The file could not be written: File name too long");
    }
    EXPECT_TRUE(fs::is_empty(b.dir / "out" / "nested"));

    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(
        (void)b.service.process(b.dir / "plain", Operation::encrypt(), SecureString("pw"), cancelled.get_token()).get(),
        CancellationError);
    EXPECT_THROW((void)b.service.processor.process(b.dir / "plain", Operation::encrypt(), "pw", cancelled.get_token()),
                 CancellationError);
}

TEST(FileProtectionService, RemovesWithoutAnOutputFolder) {
    const test::ShmDir shm;
    if (!shm.ok()) GTEST_SKIP() << "no /dev/shm";
    ServiceBench b;
    test::writeText(shm / "gone", "remove me");
    EXPECT_EQ(wait(b.service.process(shm / "gone", Operation{Operation::Remove{}}, SecureString())), std::nullopt);
    EXPECT_FALSE(fs::exists(shm / "gone"));
    EXPECT_FALSE(fs::exists(b.dir / "out"));
}

// Card decryption through the gateway's frame, on the card double.
struct CardBench {
    std::shared_ptr<test::FakeCard> fake;
    SigningService gateway;
    int opened = 0;
    CardBench() {
        gateway.transportFactory = [this](const std::optional<std::string>& reader) -> std::shared_ptr<CardTransport> {
            EXPECT_EQ(reader, "Reader 1");
            ++opened;
            test::scriptVectorRandom();
            fake = std::make_shared<test::FakeCard>();
            return fake;
        };
    }
};

TEST(FileProtectionService, AWrongPINLeavesTheCardDisconnectedTheLockFreeAndTheInputAsItWas) {
    test::TempDir dir;
    test::runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "k").string(),
                      "-out", (dir / "c.der").string(), "-outform", "DER", "-subj", "/CN=card", "-days", "9", "-addext",
                      "keyUsage=keyEncipherment"});
    const Bytes certificate = test::readFile(dir / "c.der");
    const Bytes file = CertificateFileProtection::encrypt(bytesOf("for the card"), certificate,
                                                          CertificateRecipientPolicy::encryptionCertificate);
    test::writeFile(dir / "in.asymmetric.p7m", file);

    CardBench b;
    const CardEncryptionIdentity identity = b.gateway.withCard("Reader 1", {}, [&](CosmoXCard& card) {
        pkcs15::scriptListing(*b.fake, certificate);
        return encryptionIdentities(card, CertificateRecipientPolicy::encryptionCertificate).at(0);
    });
    FileProtectionService service(dir / "out", b.gateway);
    b.gateway.transportFactory = [&, factory = b.gateway.transportFactory](const std::optional<std::string>& reader) {
        auto transport = factory(reader);
        pkcs15::scriptListing(*b.fake, certificate);
        for (int i = 0; i < 2; ++i) b.fake->ok();
        b.fake->status("63C1");
        return transport;
    };
    try {
        (void)service
            .process(dir / "in.asymmetric.p7m", Operation{Operation::DecryptCertificate{"Reader 1", identity}},
                     SecureString("111111"))
            .get();
        ADD_FAILURE() << "a wrong PIN decrypted";
    } catch (const CardError& e) {
        EXPECT_EQ(e.kind(), CardError::Kind::wrongPIN);
        EXPECT_EQ(e.remaining(), 1);
    }
    EXPECT_TRUE(b.fake->disconnected);
    EXPECT_EQ(test::readFile(dir / "in.asymmetric.p7m"), file);
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(b.gateway.withCard("Reader 1", {}, [](CosmoXCard&) { return 7; }), 7) << "the card lock is free";
}

TEST(FileProtectionService, ARecognisedTokenIsRefusedBeforeTheCardIsUsed) {
    struct TokenTransport : CardTransport {
        bool disconnected = false;
        std::string readerName() const override { return "Token"; }
        std::optional<Bytes> atr() const override { return TokenRecognizer::patterns().front().pattern.atr; }
        Bytes transmit(ByteView) override { return test::unhex("6D00"); }
        void disconnect() noexcept override { disconnected = true; }
    };
    test::TempDir dir;
    test::writeText(dir / "in", "x");
    SigningService gateway;
    auto token = std::make_shared<TokenTransport>();
    gateway.transportFactory = [&](const std::optional<std::string>&) { return token; };
    gateway.setExperimentalTokens(true);
    const PasswordFileProcessor processor(gateway);
    EXPECT_THROW((void)processor.process(dir / "in", Operation{Operation::DecryptCertificate{"Token", {}}}, "123456"),
                 UnsupportedTokenError);
    EXPECT_TRUE(token->disconnected);
    gateway.transportFactory = [](const std::optional<std::string>&) -> std::shared_ptr<CardTransport> {
        test::scriptVectorRandom();
        return std::make_shared<test::FakeCard>();
    };
    EXPECT_EQ(gateway.withCard(std::nullopt, {}, [](CosmoXCard&) { return 1; }), 1) << "the card lock is free";
}

// Calls at the same time, from several threads, on one service value: each gets its own folder.
TEST(FileProtectionServiceConcurrent, CallsAtOnceEachGetTheirOwnFolder) {
    ServiceBench b;
    test::writeText(b.dir / "shared.txt", "one input, many outputs");
    constexpr int kCalls = 6;
    std::vector<std::future<std::optional<fs::path>>> jobs(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
        callers.emplace_back([&, i] {
            jobs[static_cast<std::size_t>(i)] =
                b.service.process(b.dir / "shared.txt", Operation::encrypt(), SecureString("pw" + std::to_string(i)));
        });
    for (std::thread& t : callers) t.join();
    std::set<fs::path> folders;
    for (int i = 0; i < kCalls; ++i) {
        const fs::path out = jobs[static_cast<std::size_t>(i)].get().value();
        folders.insert(out.parent_path());
        EXPECT_EQ(PasswordFileProtection::decrypt(test::readFile(out), "pw" + std::to_string(i)),
                  bytesOf("one input, many outputs"));
    }
    EXPECT_EQ(folders.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace velmora
