/*
 * Exercises card signing, output naming, certificate summaries and the mapping of card errors
 * without a real reader. SigningService gets its transport from the transportFactory hook, which
 * here returns a FakeCard whose answers are queued beforehand in the order the service sends its
 * commands. A signing run authenticates, reads and compares the certificate, prepares the
 * document, and only then verifies the PIN and signs; many tests stop it at one point and check
 * which steps and commands came before. Signatures and certificates come from openssl and the test
 * PKI, so results are compared with independent tools.
 */
#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "signing/SigningService.hpp"

#include "MiniPDF.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraKit/core/FakeCard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace velmora;
using namespace velmora::test;
using Step = SigningService::Step;

namespace {

std::filesystem::path pkiFile(const std::string& name) { return std::filesystem::path(VELMORA_TEST_PKI_DIR) / name; }

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Bytes holderCertificate() { return readFile(pkiFile("holder.der")); }

// The holder's PKCS#1 v1.5 signature over a DigestInfo, made by openssl.
Bytes opensslSign(const Bytes& digestInfo) {
    TempDir dir;
    writeFile(dir / "di", digestInfo);
    // pkeyutl gets no digest option, so it pads and signs the DigestInfo as it stands. Having it
    // hash the input first would give a signature over something else.
    runChecked({"openssl", "pkeyutl", "-sign", "-inkey", pkiFile("holder.key.pem").string(), "-pkeyopt",
                "rsa_padding_mode:pkcs1", "-in", (dir / "di").string(), "-out", (dir / "sig").string()});
    return readFile(dir / "sig");
}

Bytes sha256DigestInfo(const Bytes& data) {
    // The 19 header bytes of a SHA-256 DigestInfo with NULL parameters; the 32 digest bytes
    // appended next bring it to 51.
    Bytes di = unhex("3031300D060960864801650304020105000420");
    append(di, sha256(data));
    return di;
}

// Answers of the certificate reading that follows a SELECT MF and a SELECT of the application.
void scriptCertificateRead(FakeCard& card, const Bytes& certificate) {
    card.ok();  // SELECT MF (inside readCertificate)
    card.ok();  // SELECT application
    card.ok();  // SELECT EF 0001
    // The first read returns 16 bytes, from which the outer DER length can be learned. The
    // certificate must have at least that many bytes, or the iterator runs past its end.
    Bytes header(certificate.begin(), certificate.begin() + 16);
    card.ok(header);
    // The script takes the outer header to be four bytes (30 82 and a two-byte length), as for
    // content of 256 to 65535 bytes. The content is then served from offset 4 in blocks of 128: a
    // 1000-byte certificate has 996 bytes left, giving seven full blocks and a last one of 100.
    const std::size_t length = certificate.size() - 4;
    for (std::size_t off = 0; off < length; off += 128)
        card.ok(Bytes(certificate.begin() + 4 + static_cast<long>(off),
                      certificate.begin() + 4 + static_cast<long>(std::min(length, off + 128))));
}

// A service wired to one fake card, with records of what happened. The factory lambda holds this,
// so a Gateway must not be copied or moved: the copy's service would still count and answer
// through the original.
struct Gateway {
    std::shared_ptr<FakeCard> fake = std::make_shared<FakeCard>();
    SigningService service;
    std::vector<Step> steps;
    // Counts factory calls, which lets a test show that no reader was touched.
    int opened = 0;
    Gateway() {
        service.transportFactory = [this](const std::optional<std::string>&) -> std::shared_ptr<CardTransport> {
            ++opened;
            // Has to run before the transport is handed over, since authentication is the first
            // thing the service does with it.
            scriptVectorRandom();
            return fake;
        };
    }
    SigningService::Progress progress() {
        // Appends to steps through this, so the Gateway must outlive the call that reports
        // progress.
        return [this](Step s) { steps.push_back(s); };
    }
    // Looks through the recorded commands for an instruction byte under class 0x0C, the class of
    // secure messaging. Commands sent under another class are not counted, and the size test keeps
    // c[1] within bounds. Tests use it with 0x20, VERIFY, to show that no PIN was sent.
    bool sentINS(std::uint8_t ins) const {
        for (const auto& c : fake->commands)
            if (c.size() > 1 && c[0] == 0x0C && c[1] == ins) return true;
        return false;
    }
};

// Runs f and returns the E it threw, by value, so the caller can inspect it. An exception of
// another type passes through and fails the test.
template <class E>
E errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    // Stands outside the try block, so the handler above cannot catch it even when E is a base of
    // std::runtime_error.
    throw std::runtime_error("expected error not thrown");
}

}  // namespace

TEST(SigningService, SignsADigestInfoAndChecksTheSignature) {
    const Bytes cert = holderCertificate();
    const Bytes di = sha256DigestInfo(bytesOf("document"));
    const Bytes signature = opensslSign(di);
    Gateway g;
    // The whole conversation is queued before the call. Order and number matter: one answer too
    // many or too few shifts the later ones onto the wrong commands, and the signature would be
    // read as something else.
    g.fake->ok();  // SELECT MF
    g.fake->ok();  // SELECT application
    scriptCertificateRead(*g.fake, cert);
    g.fake->ok();  // SELECT application
    g.fake->ok();  // VERIFY
    // MF and application are selected again between VERIFY and MSE SET, so these two answers have
    // to be there.
    g.fake->ok();  // SELECT MF
    g.fake->ok();  // SELECT application
    g.fake->ok();  // MSE SET
    g.fake->ok(signature);
    // The expected certificate is the one on the card, and the signature verifies against it, so
    // the card's bytes come back unchanged.
    EXPECT_EQ(g.service.signDigestInfo(di, "1234", std::nullopt, cert, g.progress()), signature);
    EXPECT_EQ(g.steps, (std::vector<Step>{Step::connecting, Step::authenticating, Step::readingCertificate,
                                          Step::verifyingPIN, Step::signing, Step::done}));
    EXPECT_TRUE(g.fake->disconnected);
}

TEST(SigningService, RefusesASignatureThatDoesNotVerify) {
    const Bytes cert = holderCertificate();
    const Bytes di = sha256DigestInfo(bytesOf("document"));
    Bytes signature = opensslSign(di);
    // Changes one bit and keeps the length, so that only the check against the certificate can
    // notice it.
    signature[10] ^= 0x01;
    Gateway g;
    for (int i = 0; i < 2; ++i) g.fake->ok();
    scriptCertificateRead(*g.fake, cert);
    // Five plain answers: SELECT application, VERIFY, SELECT MF, SELECT application and MSE SET.
    // The damaged signature follows as the answer to the signing command.
    for (int i = 0; i < 5; ++i) g.fake->ok();
    g.fake->ok(signature);
    auto e = errorOf<CardError>([&] { g.service.signDigestInfo(di, "1234", std::nullopt, cert, g.progress()); });
    EXPECT_EQ(e.text(), "The card returned a signature that does not verify");
    // The run ends in the signing step and never reports done, so a caller watching progress
    // cannot take it for a success.
    EXPECT_EQ(g.steps.back(), Step::signing);
    EXPECT_TRUE(g.fake->disconnected);
}

TEST(SigningService, DigestInfoOutsideThePolicyIsRefusedBeforeAnyReader) {
    Gateway g;
    // Thirty-two bytes are the length of a bare SHA-256 digest, without the DigestInfo header the
    // policy asks for. Nothing is queued on the card because the refusal must come before the
    // factory is called.
    auto f = errorOf<PhoneSignerFailure>(
        [&] { g.service.signDigestInfo(Bytes(32, 1), "1234", std::nullopt, holderCertificate(), g.progress()); });
    EXPECT_EQ(f.code, PhoneSignerFailureCode::invalidRequest);
    EXPECT_EQ(f.attemptsLeft, std::nullopt);
    EXPECT_TRUE(g.steps.empty());
    EXPECT_EQ(g.opened, 0);
}

TEST(SigningService, AnotherCertificateOrAWrongPINEndsTheFrameCleanly) {
    const Bytes cert = holderCertificate();
    const Bytes di = sha256DigestInfo(bytesOf("x"));
    {
        Gateway g;
        for (int i = 0; i < 2; ++i) g.fake->ok();
        // The card carries another certificate than the one the caller expects. The comparison
        // must come before VERIFY, or the PIN would be tried on the wrong card.
        scriptCertificateRead(*g.fake, readFile(pkiFile("holder2.der")));
        auto e = errorOf<CardError>([&] { g.service.signDigestInfo(di, "1234", std::nullopt, cert, g.progress()); });
        EXPECT_EQ(e.kind(), CardError::Kind::cardChanged);
        EXPECT_FALSE(g.sentINS(0x20)) << "no VERIFY for another card";
        EXPECT_TRUE(g.fake->disconnected);
    }
    {
        Gateway g;
        for (int i = 0; i < 2; ++i) g.fake->ok();
        scriptCertificateRead(*g.fake, cert);
        g.fake->ok();
        // The answer to VERIFY. In a status of the form 63Cx the last hex digit is the number of
        // tries left, so 63C1 must arrive as remaining() == 1.
        g.fake->status("63C1");
        auto e = errorOf<CardError>([&] { g.service.signDigestInfo(di, "1234", std::nullopt, cert, g.progress()); });
        EXPECT_EQ(e.remaining(), 1);
        EXPECT_EQ(g.steps, (std::vector<Step>{Step::connecting, Step::authenticating, Step::readingCertificate,
                                              Step::verifyingPIN}));
        EXPECT_TRUE(g.fake->disconnected);
        // The lock was released: the next operation gets through the frame.
        g.fake->scriptAuthentication();
        EXPECT_EQ(g.service.withCard(std::nullopt, {}, [](CosmoXCard&) { return 7; }), 7);
    }
}

TEST(SigningService, ARefusedDocumentCostsNoPINAttempt) {
    const Bytes cert = holderCertificate();
    Gateway g;
    for (int i = 0; i < 2; ++i) g.fake->ok();
    scriptCertificateRead(*g.fake, cert);
    auto e = errorOf<CardError>([&] {
        // The fourth and sixth arguments are the expected SHA-1 and SHA-256 fingerprints. With
        // neither given, the card's certificate is accepted and the run gets as far as the
        // document.
        g.service.signPDF(bytesOf("%PDF-1.4\nno end marker\n"), "1234", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, g.progress());
    });
    EXPECT_EQ(e.text(), "Cannot find %%EOF");
    EXPECT_FALSE(g.sentINS(0x20));
    // The document is prepared after the certificate is read and before verifyingPIN is reported,
    // so its refusal leaves readingCertificate as the last step.
    EXPECT_EQ(g.steps.back(), Step::readingCertificate);
    EXPECT_TRUE(g.fake->disconnected);
}

// A stamp the document or the holder's name cannot take is refused before the PIN, on the card and
// for a remote signer alike.
TEST(SigningService, ARefusedStampCostsNoPINAttempt) {
    TempDir dir;
    // The script writes emoji.der, a certificate whose holder name contains a character outside
    // the stamp font.
    runChecked({"/usr/bin/python3", fixture("certs/make_stamp_holders.py").string(), VELMORA_TEST_PKI_DIR,
                dir.path().string()});
    const Bytes emoji = readFile(dir / "emoji.der");
    // A well-formed document with a single page, so that the first two refusals below come from
    // the holder's name and not from the PDF.
    const std::string pdf = MiniPDF{{{1, "<</Type/Catalog/Pages 2 0 R>>"},
                                     {2, "<</Type/Pages/Kids[3 0 R]/Count 1>>"},
                                     {3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>"}},
                                    "",
                                    std::nullopt,
                                    1}
                                .build();
    const PDFStampPlacement placement(0, false, 0.1, 0.1, 0.4, 0.1, PDFStampLanguage::en);
    const std::string cannotShow = "The signature font cannot display a character in the signer name";

    Gateway g;
    for (int i = 0; i < 2; ++i) g.fake->ok();
    scriptCertificateRead(*g.fake, emoji);
    auto e = errorOf<CardError>([&] {
        g.service.signPDF(bytesOf(pdf), "1234", std::nullopt, std::nullopt, placement, std::nullopt, g.progress());
    });
    EXPECT_EQ(e.text(), cannotShow);
    EXPECT_FALSE(g.sentINS(0x20));
    EXPECT_TRUE(g.fake->disconnected);

    // Shared by both remote attempts and checked once at the end: neither may reach the signing
    // callback.
    bool asked = false;
    SigningService remote;
    // The remote overload takes the certificate from the caller and asks the callback for the
    // signature, so no transport is set up for this service.
    e = errorOf<CardError>([&] {
        remote.signPDF(bytesOf(pdf), emoji, placement, {}, [&](ByteView) {
            asked = true;
            return Bytes();
        });
    });
    EXPECT_EQ(e.text(), cannotShow);
    e = errorOf<CardError>([&] {
        // This time the name can be shown, but the placement's first argument is 3 instead of 0
        // while the document has one page.
        remote.signPDF(bytesOf(pdf), holderCertificate(),
                       PDFStampPlacement(3, false, 0.1, 0.1, 0.4, 0.1, PDFStampLanguage::en), {}, [&](ByteView) {
                           asked = true;
                           return Bytes();
                       });
    });
    EXPECT_EQ(e.text(), "This PDF cannot be stamped safely (unsupported page structure)");
    EXPECT_FALSE(asked);
}

TEST(SigningService, FingerprintsCompareWithoutRegardToCase) {
    const Bytes cert = holderCertificate();
    // hexString gives upper-case digits, whereas the summary's sha1Hex is lower case.
    std::string upper = hexString(sha1(cert));
    // Runs once with no SHA-256 and once with a value of the right length, 64 hex digits, that
    // differs from the certificate's. The SHA-1 matches both times, so the second run shows that
    // both fingerprints must agree when both are given.
    for (const std::optional<std::string>& sha256Expected :
         {std::optional<std::string>(), std::optional<std::string>(std::string(64, '0'))}) {
        Gateway g;
        for (int i = 0; i < 2; ++i) g.fake->ok();
        scriptCertificateRead(*g.fake, cert);
        try {
            // The text has no %%EOF and cannot be signed, so the kind of error tells how far the
            // run got: signFailed comes from the document, cardChanged from the fingerprint
            // comparison before it.
            g.service.signPDF(bytesOf("no eof"), "1234", std::nullopt, upper, std::nullopt, sha256Expected, {});
            ADD_FAILURE();
        } catch (const CardError& e) {
            // A matching SHA-1 in upper case passes on to the writer; a differing SHA-256 does not.
            EXPECT_EQ(e.kind(), sha256Expected ? CardError::Kind::cardChanged : CardError::Kind::signFailed);
        }
    }
}

TEST(SigningService, RecognisedUSBTokenIsRefusedAndTheLockReleased) {
    // A transport that can pose as a token through its ATR. It answers every command with 6D00,
    // instruction not supported, so authentication fails if the service goes on to treat it as a
    // card.
    struct TokenTransport : CardTransport {
        Bytes atrBytes;
        bool disconnected = false;
        std::string readerName() const override { return "Token reader"; }
        std::optional<Bytes> atr() const override { return atrBytes; }
        Bytes transmit(ByteView) override { return unhex("6D00"); }
        void disconnect() noexcept override { disconnected = true; }
    };
    auto token = std::make_shared<TokenTransport>();
    // Uses the ATR of the first known pattern, so the test follows the table; the table must not
    // be empty.
    token->atrBytes = TokenRecognizer::patterns().front().pattern.atr;
    SigningService service;
    service.transportFactory = [&](const std::optional<std::string>&) -> std::shared_ptr<CardTransport> {
        return token;
    };
    service.setExperimentalTokens(true);
    // With recognition on, the ATR alone must end the session, and the transport still has to be
    // disconnected.
    EXPECT_THROW(service.withCard(std::nullopt, {}, [](CosmoXCard&) { return 0; }), UnsupportedTokenError);
    EXPECT_TRUE(token->disconnected);
    // The same reader with recognition off is treated as a card (and fails as one).
    service.setExperimentalTokens(false);
    EXPECT_THROW(service.withCard(std::nullopt, {}, [](CosmoXCard&) { return 0; }), CardError);
}

TEST(SigningService, ConcurrentCardSessionsAreSerialised) {
    SigningService service;
    std::mutex m;
    std::condition_variable cv;
    bool firstInside = false, releaseFirst = false;
    // Atomic because the factory runs on the session threads while the main thread reads the
    // count.
    std::atomic<int> opened{0};
    service.transportFactory = [&](const std::optional<std::string>&) -> std::shared_ptr<CardTransport> {
        ++opened;
        scriptVectorRandom();
        return std::make_shared<FakeCard>();
    };
    std::thread first([&] {
        service.withCard(std::nullopt, {}, [&](CosmoXCard&) {
            // The first session stays inside its card callback, and so keeps the service's lock,
            // until releaseFirst is set. Waiting on cv gives up m in the meantime, which lets the
            // main thread take it. The 30-second limit keeps a failing test from hanging.
            std::unique_lock lock(m);
            firstInside = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return releaseFirst; });
            return 0;
        });
    });
    {
        std::unique_lock lock(m);
        // The second thread starts only once the first is known to be inside. Otherwise the second
        // could win the lock and the count below would mean nothing.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return firstInside; }));
    }
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        service.withCard(std::nullopt, {}, [](CosmoXCard&) { return 0; });
        secondDone = true;
    });
    // The second session cannot open a transport while the first holds the lock.
    for (int i = 0; i < 50 && opened.load() < 2; ++i) std::this_thread::yield();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_FALSE(secondDone.load());
    {
        // The flag changes under m, so the first thread cannot test it, miss the notification and
        // then go to sleep.
        std::scoped_lock lock(m);
        releaseFirst = true;
    }
    cv.notify_all();
    // The first session has to finish before the second can get the lock; after both joins the
    // counts are final.
    first.join();
    second.join();
    EXPECT_EQ(opened.load(), 2);
    EXPECT_TRUE(secondDone.load());
}

TEST(SigningService, ListsCardsAndKeepsTheCachePerReader) {
    const Bytes cert = holderCertificate();
    SigningService service;
    std::vector<std::string> present = {"Reader A", "Reader B"};
    // Captures present by reference, so emptying the list later acts as if the cards had been
    // pulled out.
    service.readersWithCards = [&] { return present; };
    service.transportFactory = [&](const std::optional<std::string>& reader) -> std::shared_ptr<CardTransport> {
        if (reader == "Reader B") throw CardError::noCard();  // swallowed: no entry
        // Each call builds a new card with a full script for one certificate read, so the service
        // may open Reader A more than once.
        auto fake = std::make_shared<FakeCard>();
        scriptVectorRandom();
        fake->ok();
        fake->ok();
        scriptCertificateRead(*fake, cert);
        return fake;
    };
    auto entries = service.listCards();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].reader, "Reader A");
    // The summary stores the fingerprint in lower case, while the lookup below is given upper case
    // and must still find the reader.
    EXPECT_EQ(entries[0].certificate.sha1Hex, lower(hexString(sha1(cert))));
    std::string upperSHA1 = hexString(sha1(cert));
    EXPECT_EQ(service.readerForCertificateSHA1(upperSHA1), "Reader A");
    present.clear();
    // A reader that no longer has a card must not be returned, even though its certificate was
    // read earlier.
    EXPECT_EQ(service.readerForCertificateSHA1(upperSHA1), std::nullopt);
    EXPECT_TRUE(service.listCards().empty());
}

TEST(SigningService, OutputNamesNeverTakeAnExistingFile) {
    TempDir dir;
    // The suffix goes between stem and extension. The second argument replaces the extension, and
    // a name without one gets only the suffix.
    EXPECT_EQ(SigningService::outputURL(dir / "contract.pdf"), dir / "contract-semnat.pdf");
    EXPECT_EQ(SigningService::outputURL(dir / "contract.pdf", "xml"), dir / "contract-semnat.xml");
    EXPECT_EQ(SigningService::outputURL(dir / "README"), dir / "README-semnat");
    writeText(dir / "a-semnat.pdf", "x");
    writeText(dir / "a-semnat 2.pdf", "x");
    // Numbering starts at 2 and takes the first free name: the plain name and number 2 exist, so 3
    // is chosen.
    EXPECT_EQ(SigningService::outputURL(dir / "a.pdf"), dir / "a-semnat 3.pdf");
    // A dangling link counts as taken too.
    std::filesystem::create_symlink(dir / "nowhere", dir / "a-semnat 3.pdf");
    EXPECT_EQ(SigningService::outputURL(dir / "a.pdf"), dir / "a-semnat 4.pdf");

    // The name is chosen and the file written in one call. With std::nullopt as second argument
    // the output keeps .pdf, and a repeated call moves on to the next number instead of
    // overwriting.
    auto written = SigningService::writeOutput(dir / "a.pdf", std::nullopt, bytesOf("signed"));
    EXPECT_EQ(written, dir / "a-semnat 4.pdf");
    EXPECT_EQ(readText(written), "signed");
    EXPECT_EQ(readText(dir / "a-semnat.pdf"), "x");
    EXPECT_EQ(SigningService::writeOutput(dir / "a.pdf", std::nullopt, bytesOf("again")), dir / "a-semnat 5.pdf");
    EXPECT_THROW(SigningService::writeOutput(dir / "missing" / "a.pdf", std::nullopt, bytesOf("x")), Error);
    // Nothing but the outputs is left in the folder (no temporary files).
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    // The five entries are a-semnat.pdf and the numbers 2 to 5, where number 3 is the dangling
    // link. The failed write into the missing folder adds nothing.
    EXPECT_EQ(files, 5u);
}

// Only "no such file" frees a name: a name the file system refuses to check ends the search at once
// (it used to count as taken, so the search never ended), and so does running out of names. A
// failed naming leaves no temporary file behind.
TEST(SigningService, OutputNamingStopsAtTheFirstNameThatCannotBeChecked) {
    TempDir dir;
    // The input name has 254 bytes and still fits the usual limit of 255, while the output name
    // would have 250 + 7 + 4 = 261.
    const std::string longStem(250, 'n');  // "<stem>-semnat.pdf" is over NAME_MAX
    writeText(dir / (longStem + ".pdf"), "%PDF-1.7");
    std::filesystem::create_symlink("loop", dir / "loop");  // every path through it is ELOOP
    for (const auto& input : {dir / (longStem + ".pdf"), dir / "loop" / "a.pdf"}) {
        SCOPED_TRACE(input.string());
        const Error e = errorOf<Error>([&] { SigningService::outputURL(input); });
        // rfind with position 0 looks only at the start, so this tests that the message begins
        // with the given text.
        EXPECT_EQ(std::string(e.what()).rfind("cannot name the output ", 0), 0u) << e.what();
        EXPECT_THROW(SigningService::writeOutput(input, std::nullopt, bytesOf("signed")), Error);
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"loop", longStem + ".pdf"}));

    TempDir full;
    writeText(full / "a-semnat.pdf", "");
    // Takes the plain name and the numbers 2 to 10000, which is the last one tried. The error has
    // to name that last candidate.
    for (int n = 2; n <= 10000; ++n) writeText(full / ("a-semnat " + std::to_string(n) + ".pdf"), "");
    const Error e = errorOf<Error>([&] { SigningService::outputURL(full / "a.pdf"); });
    EXPECT_NE(std::string(e.what()).find("a-semnat 10000.pdf\" is taken"), std::string::npos) << e.what();
}

TEST(SigningService, AFactoryThatFindsNothingIsNoCard) {
    SigningService service;
    // A null transport must become a noCard error before anything uses the pointer. listCards
    // drops that error, as it does for a reader that throws, and returns no entry.
    service.transportFactory = [](const std::optional<std::string>&) -> std::shared_ptr<CardTransport> {
        return nullptr;
    };
    service.readersWithCards = [] { return std::vector<std::string>{"Reader"}; };
    auto e = errorOf<CardError>([&] { service.readCertificate(std::nullopt); });
    EXPECT_EQ(e.kind(), CardError::Kind::noCard);
    EXPECT_TRUE(service.listCards().empty());
}

TEST(CertificateSummary, AgreesWithPythonCryptography) {
    TempDir dir;
    // The serial is printed as a string because it can exceed what a JSON integer holds in 64
    // bits. not_valid_after carries no time zone; without the replace, timestamp() would read it
    // as local time and the result would depend on the machine.
    const std::string script = R"(
import json, sys
from cryptography import x509
out = {}
for name in sys.argv[1:]:
    c = x509.load_der_x509_certificate(open(name, 'rb').read())
    out[name] = {'serial': str(c.serial_number), 'notAfter': int(c.not_valid_after.replace(tzinfo=__import__('datetime').timezone.utc).timestamp())}
print(json.dumps(out))
)";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    for (const char* n : {"holder.der", "holder2.der", "signing-ca.der", "root-ca.der"})
        argv.push_back(pkiFile(n).string());
    auto r = runChecked(argv);
    auto expected = nlohmann::json::parse(r.out);
    for (const char* n : {"holder.der", "holder2.der", "signing-ca.der", "root-ca.der"}) {
        const Bytes der = readFile(pkiFile(n));
        SigningService::CertificateSummary s(der);
        // The script keys its output by the path it was given, so the lookup needs the same full
        // path and not the short name.
        const auto& e = expected[pkiFile(n).string()];
        EXPECT_EQ(s.serialDecimal, e["serial"].get<std::string>()) << n;
        // ASSERT rather than EXPECT, because the next check dereferences the value.
        ASSERT_TRUE(s.notAfter) << n;
        EXPECT_EQ(std::chrono::system_clock::to_time_t(*s.notAfter), e["notAfter"].get<long>()) << n;
        EXPECT_EQ(s.sha1Hex, lower(hexString(sha1(der)))) << n;
        EXPECT_FALSE(s.holder.empty());
        EXPECT_FALSE(s.issuer.empty());
    }
}

namespace {

// A minimal certificate: the fields the summary walks, with a chosen subject and validity.
Bytes syntheticCertificate(const Bytes& subject, const Bytes& validity) {
    // Fields follow the X.509 order: version, serial, signature algorithm, issuer, validity,
    // subject. Nothing comes after the subject, so there is no public key or signature, and the
    // result suits only code that stops there.
    Bytes tbs = DER::encodeTLV(0xA0, DER::encodeTLV(0x02, Bytes{2}));
    // The leading zero keeps the INTEGER positive; the value is 255.
    append(tbs, DER::encodeTLV(0x02, Bytes{0x00, 0xFF}));
    append(tbs, DER::encodeTLV(0x30, DER::encodeTLV(0x06, Bytes{0x2A, 0x86, 0x48})));
    Bytes issuer = DER::encodeTLV(0x31, [] {
        Bytes atv = DER::encodeTLV(0x06, Bytes{0x55, 0x04, 0x03});
        append(atv, DER::encodeTLV(0x0C, bytesOf("Issuer CA")));
        return DER::encodeTLV(0x30, atv);
    }());
    append(tbs, DER::encodeTLV(0x30, issuer));
    append(tbs, validity);
    append(tbs, subject);
    return DER::encodeTLV(0x30, DER::encodeTLV(0x30, tbs));
}

// Builds a Name with one RDN per pair, in the given order and with duplicates kept. The number is
// the last byte of an OID under 2.5.4: 0x03 CN, 0x04 surname, 0x06 country, 0x0A organisation,
// 0x2A given name.
Bytes nameOf(std::initializer_list<std::pair<std::uint8_t, std::string>> attrs) {
    Bytes body;
    for (const auto& [oid, value] : attrs) {
        Bytes atv = DER::encodeTLV(0x06, Bytes{0x55, 0x04, oid});
        append(atv, DER::encodeTLV(0x0C, bytesOf(value)));
        append(body, DER::encodeTLV(0x31, DER::encodeTLV(0x30, atv)));
    }
    return DER::encodeTLV(0x30, body);
}

// Tag 0x17 marks a UTCTime with a two-digit year, 0x18 a GeneralizedTime with four digits. The
// text is not checked, so tests can pass malformed times.
Bytes validityOf(std::uint8_t tag1, const std::string& t1, std::uint8_t tag2, const std::string& t2) {
    Bytes v = DER::encodeTLV(tag1, bytesOf(t1));
    append(v, DER::encodeTLV(tag2, bytesOf(t2)));
    return DER::encodeTLV(0x30, v);
}

}  // namespace

TEST(CertificateSummary, NamesSerialAndValidityEdgeCases) {
    const Bytes validity = validityOf(0x17, "250101000000Z", 0x17, "341231235959Z");
    struct Case {
        Bytes subject;
        std::string holder, surname, givenNames;
    };
    // The holder is the CN, or the whole DN without one. The surname attribute wins when it is not
    // empty, and the last of several counts. Otherwise the CN is split at its first space: "Ion
    // Vasile Popa" gives surname "Ion" and given names "Vasile Popa". With neither attribute, the
    // DN also serves as surname.
    const Case cases[] = {
        {nameOf({{0x06, "MD"}, {0x0A, "Org"}}), "C=MD,O=Org", "C=MD,O=Org", ""},
        {nameOf({{0x04, "Popa"}, {0x03, "Ion Popa"}}), "Ion Popa", "Popa", ""},
        {nameOf({{0x04, ""}, {0x03, "Ion Popa"}}), "Ion Popa", "Ion", "Popa"},
        {nameOf({{0x04, "First"}, {0x04, "Second"}, {0x2A, "Ana"}}), "SN=First,SN=Second,GN=Ana", "Second", "Ana"},
        {nameOf({{0x03, "Ion Vasile Popa"}}), "Ion Vasile Popa", "Ion", "Vasile Popa"},
    };
    for (const auto& c : cases) {
        SigningService::CertificateSummary s(syntheticCertificate(c.subject, validity));
        EXPECT_EQ(s.holder, c.holder);
        EXPECT_EQ(s.surname, c.surname) << c.holder;
        EXPECT_EQ(s.givenNames, c.givenNames) << c.holder;
        EXPECT_EQ(s.serialDecimal, "255");
        EXPECT_EQ(s.issuer, "CN=Issuer CA");
        EXPECT_EQ(s.issuerName, "Issuer CA");
    }
    // The same instant as UTCTime and as GeneralizedTime.
    SigningService::CertificateSummary utc(syntheticCertificate(nameOf({{0x03, "A"}}), validity));
    SigningService::CertificateSummary gen(
        syntheticCertificate(nameOf({{0x03, "A"}}), validityOf(0x17, "250101000000Z", 0x18, "20341231235959Z")));
    ASSERT_TRUE(utc.notAfter && gen.notAfter);
    EXPECT_EQ(*utc.notAfter, *gen.notAfter);
    // 2034-12-31 23:59:59 UTC, one second before 2051222400. The fixed number also catches an
    // error that both formats share, such as a time-zone shift.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*gen.notAfter), 2051222399);
    // In turn: fractional seconds, an offset instead of Z, month 13 and 31 April. Such a time must
    // leave notAfter empty and not roll over to a nearby date.
    for (const std::string bad : {"20341231235959.5Z", "20341231235959+0100", "20341331235959Z", "20340431235959Z"}) {
        SigningService::CertificateSummary s(
            syntheticCertificate(nameOf({{0x03, "A"}}), validityOf(0x17, "250101000000Z", 0x18, bad)));
        EXPECT_FALSE(s.notAfter) << bad;
    }
    // A truncated certificate: nothing can be cut out.
    SigningService::CertificateSummary broken(Bytes{0x30, 0x82, 0x01, 0x00, 0x30});
    EXPECT_EQ(broken.holder, "\u2014");
    EXPECT_EQ(broken.surname, "\u2014");
    EXPECT_EQ(broken.givenNames, "");
    EXPECT_EQ(broken.subjectDN, "");
    EXPECT_EQ(broken.serialDecimal, "");
    EXPECT_FALSE(broken.notAfter);
}

TEST(PhoneSignerFailure, MapsCardErrorsByCase) {
    // fromCardError takes an exception_ptr, so each error is wrapped with its own type; the
    // generic parameter keeps that type from being sliced.
    auto map = [](auto error) { return PhoneSignerFailure::fromCardError(std::make_exception_ptr(error)); };
    using C = PhoneSignerFailureCode;
    // The number of tries left is carried over for a wrong PIN; the other card errors map to a
    // code alone.
    EXPECT_EQ(map(CardError::wrongPIN(2)), PhoneSignerFailure(C::wrongPIN, 2));
    EXPECT_EQ(map(CardError::noReader()), PhoneSignerFailure(C::noCard));
    EXPECT_EQ(map(CardError::noCard()), PhoneSignerFailure(C::noCard));
    EXPECT_EQ(map(CardError::cardNotResponding()), PhoneSignerFailure(C::connectionLost));
    EXPECT_EQ(map(CardError::pinBlocked()), PhoneSignerFailure(C::pinBlocked));
    EXPECT_EQ(map(CardError::cardChanged()), PhoneSignerFailure(C::cardChanged));
    EXPECT_EQ(map(CardError::macVerificationFailed()), PhoneSignerFailure(C::cardError));
    EXPECT_EQ(map(CardError::signFailed("x")), PhoneSignerFailure(C::cardError));
    EXPECT_EQ(map(CardError::apduError(0x6A82)), PhoneSignerFailure(C::cardError));
    // A PhoneSignerFailure passes through unchanged, so a failure that has already been mapped
    // keeps its code.
    EXPECT_EQ(map(PhoneSignerFailure(C::busy)), PhoneSignerFailure(C::busy));
    EXPECT_EQ(map(CancellationError()), PhoneSignerFailure(C::cancelled));
    // An exception of an unrelated type falls back to cardError.
    EXPECT_EQ(map(std::runtime_error("other")), PhoneSignerFailure(C::cardError));
    EXPECT_EQ(phoneSignerFailureCodeFromRawValue("wrongCode"), C::wrongCode);
    // Raw values are matched with regard to case, and an unknown one gives no code.
    EXPECT_EQ(phoneSignerFailureCodeFromRawValue("WrongCode"), std::nullopt);
}
