// The phone-backed remote card against the library's phone end: the phone session serving a scripted
// host that signs with the test holder's key, over the loopback carrier.
#include "VelmoraKit/phone/PhoneSessionPeers.hpp"

#include "bridge/VelmoraServer.hpp"
#include "core/Cancellation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velmora;
using namespace velmora::test;

namespace {

// What the phone's host was asked to sign.
struct PhoneSide {
    // Guards the list of requests, which the signer callback fills while the test reads it through
    // lastAsked().
    std::mutex lock;
    std::vector<PhoneSignerSignRequest> asked;
    // A lock of its own for the stages, so a stage report does not contend with the recording of
    // requests.
    std::mutex stageLock;
    std::vector<std::optional<PhoneSignerStage>> stages;
    // Atomic because it is raised before stageLock is taken.
    std::atomic<int> stagesOffLoop{0};  // stages reported on a thread other than the receive loop
    // After what the host's callbacks touch, so the phone has ended before that goes.
    Meeting meeting;
    // Shared with the card made by card(). Declared after the meeting, so this reference is
    // released before the meeting is destroyed.
    std::shared_ptr<PhoneSignerComputerSession> session;

    // The signer is installed before the session opens, so the first request to arrive finds it.
    // It captures this, which ties the callback to the fixture's lifetime.
    PhoneSide() {
        meeting.host.signer = [this](const PhoneSignerSignRequest& request,
                                     const PhoneSignerPhoneHost::Progress& progress, std::stop_token) {
            {
                // The inner scope releases the lock before progress() is called, so the callback
                // does not enter the session while holding it.
                std::scoped_lock guard(lock);
                asked.push_back(request);
            }
            progress(PhoneSignerStage::waitingForCard);
            progress(PhoneSignerStage::signing);
            // The key belongs to holder.der, the certificate that card() announces, which is why
            // expectVerifies can check the result against that file.
            return opensslSignature("holder.key.pem", request.digestInfo);
        };
        session = meeting.open();
    }
    // Runs before any member is destroyed, so the session is closed while the locks and lists used
    // by the callbacks still exist.
    ~PhoneSide() { session->close(); }

    // The stage callback captures this, so a card must not be used after its fixture. The tests
    // declare the fixture first, and the card therefore goes first.
    VelmoraServer::RemoteCard card() {
        return VelmoraServer::RemoteCard::phone(session, SigningService::CertificateSummary(pkiFile("holder.der")),
                                                [this](std::optional<PhoneSignerStage> stage) {
                                                    // The closing call without a stage comes from the
                                                    // thread that called sign(), so it is left out of
                                                    // this count.
                                                    if (stage && !session->isOnReceiveLoop()) ++stagesOffLoop;
                                                    std::scoped_lock guard(stageLock);
                                                    stages.push_back(stage);
                                                });
    }
    // Returns a copy, which stays valid when a later request makes the vector grow. At least one
    // request must have been recorded, as back() on an empty vector is undefined; the tests call
    // this after sign() has returned.
    PhoneSignerSignRequest lastAsked() {
        std::scoped_lock guard(lock);
        return asked.back();
    }
};

// Fixes the operation to signData and varies just the four fields from which the phone's document
// line and origin are derived.
BridgeRequest bridgeRequest(std::optional<std::string> origin, std::optional<std::string> documentName,
                            std::vector<std::string> documentNames, std::optional<std::string> format) {
    return BridgeRequest(std::move(origin), BridgeRequest::Operation::signData, std::move(documentName),
                         std::move(documentNames), std::nullopt, std::move(format), true, std::nullopt, std::nullopt);
}

// pkeyutl does not hash its input here, so the DigestInfo is checked exactly as the phone received
// it. There is no assertion in this helper: the verdict is openssl's exit status, which is left to
// runChecked.
void expectVerifies(ByteView digestInfo, ByteView signature) {
    TempDir dir;
    writeFile(dir / "info", Bytes(digestInfo.begin(), digestInfo.end()));
    writeFile(dir / "sig", Bytes(signature.begin(), signature.end()));
    runChecked({"openssl", "pkeyutl", "-verify", "-certin", "-keyform", "DER", "-inkey",
                (std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der").string(), "-in", (dir / "info").string(),
                "-sigfile", (dir / "sig").string()});
}

// std::string's fill constructor repeats a single char, but U+0219 takes two bytes in UTF-8.
std::string repeated(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// openssl's SHA-256 of the holder's certificate, in lower-case hex.
std::string holderSHA256() {
    const std::string out = runChecked({"openssl", "dgst", "-sha256", "-r",
                                        (std::filesystem::path(VELMORA_TEST_PKI_DIR) / "holder.der").string()})
                                .out;
    // With -r openssl prints the digest first and the file name after it; 32 bytes make 64 hex
    // digits.
    return out.substr(0, 64);
}

}  // namespace

TEST(PhoneRemoteCard, TheBridgeRequestReachesThePhoneAsOneCleanedDocument) {
    // 70 characters: the expected text keeps the first 40 and the last 23 around an ellipsis, 64
    // in all, and just the seven "m" disappear.
    const std::string longName = std::string(40, 'a') + std::string(7, 'm') + std::string(23, 'z');
    // The document line is taken from the list of names, then the single name, then the format,
    // then "XAdES". Three names become the first one plus "(+2)". An absent origin stays absent
    // and an empty one stays empty; a line feed or zero-width joiner is removed, and 300 scalars
    // are cut to 200.
    const struct {
        const char* name;
        BridgeRequest request;
        std::string document;
        std::optional<std::string> origin;
    } rows[] = {
        {"three names", bridgeRequest("https://ghiseul.example", "a, b, c", {"a", "b", "c"}, "XAdES"), "a (+2)",
         "https://ghiseul.example"},
        {"one name", bridgeRequest(std::nullopt, "x.pdf", {"contract.pdf"}, "PAdES-T"), "contract.pdf", std::nullopt},
        {"document name", bridgeRequest("", "offer.pdf", {}, "PAdES-T"), "offer.pdf", ""},
        {"format only", bridgeRequest(std::nullopt, std::nullopt, {}, "PAdES-T"), "PAdES-T", std::nullopt},
        {"nothing", bridgeRequest(std::nullopt, std::nullopt, {}, std::nullopt), "XAdES", std::nullopt},
        {"long name", bridgeRequest(std::nullopt, longName, {}, std::nullopt),
         std::string(40, 'a') + "\u2026" + std::string(23, 'z'), std::nullopt},
        {"line feed", bridgeRequest("https://ghi\nseul.example", std::nullopt, {}, std::nullopt), "XAdES",
         "https://ghiseul.example"},
        {"zero-width joiner", bridgeRequest("https://ghi\u200Dseul.example", std::nullopt, {}, std::nullopt), "XAdES",
         "https://ghiseul.example"},
        {"300 visible scalars", bridgeRequest(repeated("\u0219", 300), std::nullopt, {}, std::nullopt), "XAdES",
         repeated("\u0219", 200)},
    };
    PhoneSide phone;
    const VelmoraServer::RemoteCard card = phone.card();
    const std::string certificateHash = holderSHA256();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The argument changes with the row, so a request or signature left over from the row
        // before would not match.
        const Bytes digestInfo = sha256DigestInfo(static_cast<std::uint8_t>(0x20 + i));
        // sign() returns with the signature itself, so the phone has already recorded this row's
        // request when lastAsked() runs.
        const Bytes signature = card.sign(digestInfo, rows[i].request, "batch-" + std::to_string(i));
        expectVerifies(digestInfo, signature);
        const PhoneSignerSignRequest asked = phone.lastAsked();
        EXPECT_EQ(asked.documents, std::vector<std::string>{rows[i].document});
        EXPECT_EQ(asked.origin, rows[i].origin);
        EXPECT_EQ(asked.index, 0);
        EXPECT_EQ(asked.batch, "batch-" + std::to_string(i));
        EXPECT_EQ(asked.certificateSHA256, certificateHash);
        EXPECT_EQ(asked.digestInfo, digestInfo);
        EXPECT_EQ(asked.id.size(), 36u);
    }
    // Taken after the last sign() and held while the list is compared. It is released before the
    // fixture closes the session, because it was declared later.
    std::scoped_lock guard(phone.stageLock);
    std::vector<std::optional<PhoneSignerStage>> expected;
    // Four entries for each signature. The scripted signer reports just the middle two;
    // waitingForApproval comes before them and the empty stage closes the sequence.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        expected.insert(expected.end(), {PhoneSignerStage::waitingForApproval, PhoneSignerStage::waitingForCard,
                                         PhoneSignerStage::signing, std::nullopt});
    EXPECT_EQ(phone.stages, expected);
    // The phone's stages come from the session's receive loop, the final call from the caller.
    EXPECT_EQ(phone.stagesOffLoop, 0);
    // The counter-check for the zero above: a test that answered true on every thread would give
    // the same zero without proving anything.
    EXPECT_FALSE(phone.session->isOnReceiveLoop());
}

// The batch name passes through unchanged and joins the signatures, while the identifier is new
// for each request although request and batch are the same.
TEST(PhoneRemoteCard, TwoSignaturesShareTheBatchWithTheirOwnIdentifiers) {
    PhoneSide phone;
    const VelmoraServer::RemoteCard card = phone.card();
    const BridgeRequest request = bridgeRequest("https://ghiseul.example", std::nullopt, {"a.pdf", "b.pdf"}, "PAdES-T");
    card.sign(sha256DigestInfo(0x41), request, "B-7");
    const PhoneSignerSignRequest first = phone.lastAsked();
    card.sign(sha256DigestInfo(0x42), request, "B-7");
    const PhoneSignerSignRequest second = phone.lastAsked();
    EXPECT_EQ(first.batch, "B-7");
    EXPECT_EQ(second.batch, "B-7");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.documents, std::vector<std::string>{"a.pdf (+1)"});
}

TEST(PhoneRemoteCard, APhoneRefusalIsTheUsersDenialAfterTheFinalStage) {
    PhoneSide phone;
    // Replaced before the first sign(), so no request is using the old function. The return type
    // is spelled out because a body that just throws would be deduced as void and not fit the
    // signer.
    phone.meeting.host.signer = [](const PhoneSignerSignRequest&, const PhoneSignerPhoneHost::Progress&,
                                   std::stop_token) -> Bytes {
        throw PhoneSignerFailure(PhoneSignerFailureCode::declined);
    };
    const VelmoraServer::RemoteCard card = phone.card();
    std::exception_ptr error;
    // The exception is kept rather than checked in a typed handler, so both its type and its
    // bridge text can be examined. If sign() returned normally, the pointer would stay null.
    try {
        card.sign(sha256DigestInfo(0x51), bridgeRequest("https://ghiseul.example", "a.pdf", {}, "PAdES-T"), "B-8");
    } catch (...) {
        error = std::current_exception();
    }
    // The phone session's own error for a refusal, unchanged, which the bridge shows as the denial.
    EXPECT_TRUE(endedWith<CancellationError>(error)) << describe(error);
    EXPECT_EQ(bridgeErrorText(error), "user denied the signing request");
    std::scoped_lock guard(phone.stageLock);
    // Fatal on purpose: back() on an empty vector would be undefined.
    ASSERT_FALSE(phone.stages.empty());
    EXPECT_EQ(phone.stages.back(), std::nullopt);
    // The closing call must come once on the failing path too, neither skipped nor repeated.
    EXPECT_EQ(std::count(phone.stages.begin(), phone.stages.end(), std::nullopt), 1);
}
