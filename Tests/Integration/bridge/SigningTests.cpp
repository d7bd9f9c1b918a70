// The bridge's signing routes in process, against the software card of the pcscd bench and the
// bench's time-stamping authority, with the server's clock in the test's hand: the data route's
// PDF read by pdfsig, qpdf and openssl, PIN resolution and the host's consent, PIN sessions, stamp
// previews, remote and contactless cards, the PDF route's files beneath the bridge folder, and the
// verification of what orlenda sign and the PDF route wrote.
#include "Integration/card/CardBench.hpp"

#include "../../VelmoraKit/bridge/BridgeTestSupport.hpp"
#include "Integration/bridge/VerificationClient.hpp"
#include "VelmoraKit/phone/PhoneSessionPeers.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"
#include "bridge/BridgeSigning.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/Base64.hpp"
#include "core/PCSCTransport.hpp"
#include "signing/StampPDF.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

using namespace velmora;
using namespace velmora::cardbench;
namespace fs = std::filesystem;

namespace {

const std::string kPortal = "https://portal.test";
const std::string kOther = "https://other.test";
const std::string kWrongPIN = "Signing failed: Wrong PIN, 2 attempts remaining";
const std::string kPINLength = "Signing failed: PIN must be 4-8 characters";
const std::string kDenied = "user denied the signing request";

struct Answer {
    int status = 0;
    std::string body;
    std::optional<std::string> error;  // the error header
    std::string contentType;
    std::string identifier;  // of the session
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    Bytes signedDocument() const {
        const auto j = json();
        if (!j.is_object() || !j.contains("base64File")) return {};
        return base64Decode(j["base64File"].get<std::string>()).value_or(Bytes{});
    }
};

// A host transport to the second reader's card, telling what the bridge did with it.
class RecordingTransport : public ContactlessBridgeTransport {
public:
    explicit RecordingTransport(std::shared_ptr<PCSCTransport> inner) : inner_(std::move(inner)) {}
    std::string readerName() const override { return inner_->readerName(); }
    std::optional<Bytes> atr() const override { return inner_->atr(); }
    Bytes transmit(ByteView apdu) override { return inner_->transmit(apdu); }
    void disconnect() noexcept override {
        ++disconnects;
        inner_->disconnect();
    }
    void beginTransaction() override { inner_->beginTransaction(); }
    void endTransaction() noexcept override { inner_->endTransaction(); }
    void reportFailure(const std::exception_ptr& error) noexcept override {
        failures.push_back(defaultErrorText(error));
    }
    std::atomic<int> disconnects{0};
    std::vector<std::string> failures;

private:
    std::shared_ptr<PCSCTransport> inner_;
};

class BridgeSigning : public CardSigningTest {
protected:
    void SetUp() override {
        CardSigningTest::SetUp();
        tmp.emplace("TMPDIR", temporary.path().c_str());
        server = VelmoraServer::create(
            BridgeOriginPolicy::fromPropertiesText("origin=" + kPortal + "\norigin=" + kOther + "\n"), std::nullopt,
            VelmoraServer::defaultHTTPPort, VelmoraServer::defaultHTTPSPort, true, false, std::nullopt, clock);
        server->fileFolder = folder.path();
        server->onSignResult = [this](const BridgeRequest& request, const std::exception_ptr& error) {
            std::scoped_lock guard(lock);
            results.emplace_back(request, error ? defaultErrorText(error) : std::string());
        };
        pdf = pades::ghostscriptPDF(scratch);
    }
    void TearDown() override {
        server->stop();
        server.reset();
        CardSigningTest::TearDown();
    }

    // One request through the router, answered within the time.
    std::string route(const std::string& request, std::chrono::seconds within = std::chrono::seconds(90)) {
        bridgetest::Answer answer;
        server->handleRequest(bytesOf(request), false, answer.respond());
        return answer.wait(within).value_or("");
    }

    static std::vector<std::string> senderHeaders(const std::optional<std::string>& origin) {
        if (origin) return {"Origin: " + *origin, "Content-Type: application/json"};
        return {"velmora: " + bridgetest::kMarker, "Content-Type: application/json"};
    }

    // POST, then GET the Location (with keep_pin_session=1 when asked).
    Answer post(const std::string& target, const std::string& body, const std::optional<std::string>& origin,
                bool keep = false) {
        const auto created =
            bridgetest::parse(route(bridgetest::get(target, senderHeaders(origin), 18480, "POST", body)));
        Answer answer;
        answer.status = created.status;
        if (created.status != 201) {
            answer.body = created.body;
            return answer;
        }
        const std::string location = created.header("Location").value_or("");
        answer.identifier = created.header("sessionId").value_or("");
        std::string path = location.substr(location.find("/sign/"));
        if (keep) path += "?keep_pin_session=1";
        const auto polled = bridgetest::parse(route(bridgetest::get(path, senderHeaders(origin))));
        answer.status = polled.status;
        answer.body = polled.body;
        answer.error = polled.header("error");
        answer.contentType = polled.header("Content-Type").value_or("");
        return answer;
    }

    Answer signData(const Bytes& document, const std::optional<std::string>& pin,
                    const std::optional<std::string>& origin = kPortal, const std::string& query = "",
                    bool keep = false, const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json body = {{"data", base64Encode(document)}, {"contentType", "pdf"}};
        if (pin) body["pin"] = *pin;
        body.update(extra);
        return post("/sign/data" + query, body.dump(), origin, keep);
    }

    Answer signPDF(const nlohmann::json& body, const std::string& query = "") {
        return post("/sign/pdf" + query, body.dump(), std::nullopt);
    }

    void expectSigned(const Answer& answer, const Bytes& input) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        const Bytes output = answer.signedDocument();
        pades::expectAccepted(scratch, input, output, 1);
    }

    // Names of the jobs' temporary files left in TMPDIR.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(temporary.path()))
            if (e.path().filename().string().rfind("vma-", 0) == 0) names.push_back(e.path().filename());
        return names;
    }

    int verifyCommands() const { return plainCount("0020"); }

    // An authorize callback: allows (with the PIN when one is set) or denies, counting the requests.
    void hostAuthorizes(bool allow, std::optional<std::string> pin = std::nullopt,
                        std::optional<std::string> sha1 = std::nullopt) {
        server->authorize = [this, allow, pin, sha1](const BridgeRequest& request) {
            std::scoped_lock guard(lock);
            asked.push_back(request);
            if (!allow) return BridgeDecision::deny();
            return BridgeDecision::allow(pin ? std::optional<SecureString>(SecureString(*pin)) : std::nullopt, sha1);
        };
    }
    std::size_t askedCount() {
        std::scoped_lock guard(lock);
        return asked.size();
    }

    // A remote card that signs with a key of the test PKI.
    void remoteCardSigningWith(const std::string& key) {
        server->remoteCard = [this, key]() -> std::optional<VelmoraServer::RemoteCard> {
            return VelmoraServer::RemoteCard{
                SigningService::CertificateSummary(test::readFile(pki("holder.der"))),
                [this, key](ByteView digestInfo, const BridgeRequest& request, const std::string& batch) {
                    {
                        std::scoped_lock guard(lock);
                        batches.push_back(batch);
                        remoteRequests.push_back(request);
                    }
                    return test::cms::softwareSign(scratch, digestInfo, key);
                }};
        };
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::TempDir folder, temporary, scratch;
    std::optional<test::ScopedEnv> tmp;
    std::shared_ptr<VelmoraServer> server;
    Bytes pdf;
    std::mutex lock;
    std::vector<std::pair<BridgeRequest, std::string>> results;
    std::vector<BridgeRequest> asked, remoteRequests;
    std::vector<std::string> batches;
};

// xmlsec1 up to the test root with the signing CA as intermediate; detached files mapped by name.
bool xmlsecVerifies(const fs::path& xml, const std::vector<fs::path>& detached = {}) {
    std::vector<std::string> argv = {"xmlsec1",         "--verify",
                                     "--trusted-pem",   pki("root-ca.pem").string(),
                                     "--untrusted-pem", pki("signing-ca.pem").string(),
                                     "--id-attr:Id",    "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"};
    for (const auto& file : detached) {
        argv.push_back("--url-map:file:/" + file.filename().string());
        argv.push_back(file.string());
    }
    argv.push_back(xml.string());
    const auto r = test::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode == 0;
}

std::string sha256sum(const fs::path& file) { return test::runChecked({"sha256sum", file.string()}).out.substr(0, 64); }

}  // namespace

TEST_F(BridgeSigning, TheDataRouteSignsAPDFWithThePagesPIN) {
    const Answer answer = signData(pdf, kPIN);
    expectSigned(answer, pdf);
    EXPECT_EQ(verifyCommands(), 1);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, "");
    EXPECT_EQ(results[0].first.operation, BridgeRequest::Operation::signData);
    EXPECT_EQ(results[0].first.documentName, "document.pdf");
    EXPECT_EQ(results[0].first.format, "PAdES-T");
    EXPECT_FALSE(results[0].first.remoteCard);
}

// A wrong PIN costs a try and nothing else: no time-stamp is asked for, no temporary file stays.
TEST_F(BridgeSigning, AWrongPagePINFailsBeforeTheTimeStamp) {
    const std::size_t stamps = tsaRequests();
    const Answer answer = signData(pdf, "000000");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.error, kWrongPIN);
    EXPECT_EQ(answer.json()["error"], kWrongPIN);
    EXPECT_EQ(tsaRequests(), stamps);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, kWrongPIN);
}

// The environment's PIN is used only behind the host's consent; without a PIN the job ends at the
// PIN's length check and the card never sees a VERIFY.
TEST_F(BridgeSigning, PINResolutionAndTheHostsConsent) {
    test::ScopedEnv environment("KAVRO_PIN", kPIN.c_str());
    Answer answer = signData(pdf, std::nullopt);
    EXPECT_EQ(answer.error, kPINLength);
    EXPECT_EQ(verifyCommands(), 0);

    hostAuthorizes(false);
    answer = signData(pdf, kPIN);
    EXPECT_EQ(answer.error, kDenied) << "a denial holds also with a page PIN";
    EXPECT_EQ(verifyCommands(), 0);

    hostAuthorizes(true);
    expectSigned(signData(pdf, std::nullopt), pdf);
    ASSERT_EQ(askedCount(), 2u);
    EXPECT_EQ(asked.back().origin, kPortal);
    EXPECT_FALSE(asked.back().pinIncluded);

    test::ScopedEnv unset("KAVRO_PIN", nullptr);
    hostAuthorizes(true, kPIN);
    expectSigned(signData(pdf, std::nullopt), pdf);
    hostAuthorizes(true, kPIN, test::cms::lowerHex(sha1(test::readFile(pki("holder.der")))));
    expectSigned(signData(pdf, std::nullopt), pdf);
    hostAuthorizes(true, kPIN, std::string(40, 'a'));
    EXPECT_EQ(signData(pdf, std::nullopt).error, std::string(CardError::noCard().what()))
        << "no reader holds that certificate";
}

// A kept PIN session signs the next document of the same page without a PIN and without asking the
// host; another page, a session 300 seconds old and a stopped server find none.
TEST_F(BridgeSigning, PINSessionsLiveUnder300SecondsForTheirOwnPage) {
    const Answer first = signData(pdf, kPIN, kPortal, "", true);
    expectSigned(first, pdf);
    hostAuthorizes(false);
    const std::string named = "?use_pin_session=" + first.identifier;

    clock->advance(std::chrono::seconds(299));
    const Answer second = signData(pdf, std::nullopt, kPortal, named, true);
    expectSigned(second, pdf);
    EXPECT_EQ(askedCount(), 0u) << "a PIN session asks nobody";

    EXPECT_EQ(signData(pdf, std::nullopt, kOther, named).error, kDenied);
    EXPECT_EQ(signData(pdf, std::nullopt, std::nullopt, named).error, kDenied) << "a native client is another sender";
    EXPECT_EQ(askedCount(), 2u);

    // The lookup at 299 s renewed it: 299 s after that it still lives, 300 s after it does not.
    clock->advance(std::chrono::seconds(299));
    expectSigned(signData(pdf, std::nullopt, kPortal, named, true), pdf);
    clock->advance(std::chrono::seconds(300));
    EXPECT_EQ(signData(pdf, std::nullopt, kPortal, named).error, kDenied);

    // Fetched without keep, a new one is gone at once; a stop forgets every one.
    hostAuthorizes(true);
    const Answer unkept = signData(pdf, kPIN, kPortal);
    hostAuthorizes(false);
    EXPECT_EQ(signData(pdf, std::nullopt, kPortal, "?use_pin_session=" + unkept.identifier).error, kDenied);
    hostAuthorizes(true);
    const Answer kept = signData(pdf, kPIN, kPortal, "", true);
    ASSERT_EQ(kept.status, 200);
    hostAuthorizes(false);
    server->stop();
    EXPECT_EQ(signData(pdf, std::nullopt, kPortal, "?use_pin_session=" + kept.identifier).error, kDenied);
}

// A stop while a job runs: the PIN session it would store is forgotten with the others.
TEST_F(BridgeSigning, AJobBegunBeforeAStopStoresNoPINSession) {
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, release = false;
    server->authorize = [&](const BridgeRequest&) {
        std::unique_lock guard(gate);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        return BridgeDecision::allow();
    };
    std::thread stopper([&] {
        std::unique_lock guard(gate);
        changed.wait(guard, [&] { return entered; });
        server->stop();
        release = true;
        changed.notify_all();
    });
    const Answer first = signData(pdf, kPIN, kPortal, "", true);
    stopper.join();
    expectSigned(first, pdf);
    hostAuthorizes(false);
    EXPECT_EQ(signData(pdf, std::nullopt, kPortal, "?use_pin_session=" + first.identifier).error, kDenied);
}

// The host places the stamp once per batch; a page the placement does not fit, another page or
// another certificate asks again; a stop during the preview denies whatever the user answers.
TEST_F(BridgeSigning, StampPreviewsAreAskedOncePerBatch) {
    std::atomic<int> previews{0};
    std::optional<PDFStampPlacement> placement = PDFStampPlacement(0, false, 0.5, 0.7, 0.4, 0.15, PDFStampLanguage::en);
    server->previewPDF = [&](const BridgeRequest&, ByteView) {
        ++previews;
        return PDFStampDecision::proceed(placement);
    };
    const Answer first = signData(pdf, kPIN, kPortal, "", true);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string batch = "?use_pin_session=" + first.identifier;
    EXPECT_EQ(previews, 1);
    // The next documents of the batch name the first one: its decision is reused.
    const Answer second = signData(pdf, std::nullopt, kPortal, batch, true);
    ASSERT_EQ(second.status, 200) << second.body;
    const Answer third = signData(pdf, std::nullopt, kPortal, batch, true);
    ASSERT_EQ(third.status, 200) << third.body;
    EXPECT_EQ(previews, 1);
    pades::expectValidSignatures(scratch, pdf, third.signedDocument(), 1);
    const fs::path stamped = scratch / "stamped.pdf";
    test::writeFile(stamped, third.signedDocument());
    EXPECT_NE(test::runChecked({"pdffonts", stamped.string()}).out.find("LiberationSerif-Regular"), std::string::npos)
        << "the stamp brings its font";

    EXPECT_EQ(signData(pdf, kPIN, kOther, batch).status, 200);
    EXPECT_EQ(previews, 2) << "another origin asks again";
    const nlohmann::json pageCertificate = {
        {"certificate", {{"certificateBase64", base64Encode(test::readFile(pki("holder.der")))}}}};
    EXPECT_EQ(signData(pdf, kPIN, kOther, batch, false, pageCertificate).status, 200);
    EXPECT_EQ(previews, 3) << "another certificate asks again";

    // Page 3 does not exist in a two-page document: asked again.
    placement = PDFStampPlacement(2, false, 0.5, 0.7, 0.4, 0.15, PDFStampLanguage::en);
    const Answer page3 = signData(pdf, kPIN, kPortal, "?use_pin_session=P3");
    EXPECT_EQ(page3.error, "Signing failed: " + std::string(StampPDF::unsupportedMessage));
    EXPECT_EQ(previews, 4);

    server->previewPDFEnabled = [] { return false; };
    EXPECT_EQ(signData(pdf, kPIN, kPortal, batch).status, 200);
    EXPECT_EQ(previews, 4) << "previews switched off";
    server->previewPDFEnabled = nullptr;

    server->previewPDF = [&](const BridgeRequest&, ByteView) {
        ++previews;
        server->stop();
        return PDFStampDecision::proceed(std::nullopt);
    };
    const std::size_t verifies = static_cast<std::size_t>(verifyCommands());
    EXPECT_EQ(signData(pdf, kPIN, kPortal, "?use_pin_session=S").error, kDenied);
    EXPECT_EQ(static_cast<std::size_t>(verifyCommands()), verifies) << "denied before the card";
}

// A remote card signs without a PIN or the host's consent, its signature checked against its
// certificate; the batch of a later request names the first one.
TEST_F(BridgeSigning, ARemoteCardSignsAndItsSignatureIsChecked) {
    hostAuthorizes(false);
    remoteCardSigningWith("holder.key.pem");
    const Answer first = signData(pdf, std::nullopt, kPortal, "", true);
    expectSigned(first, pdf);
    const Answer second = signData(pdf, std::nullopt, kPortal, "?use_pin_session=" + first.identifier);
    expectSigned(second, pdf);
    EXPECT_EQ(askedCount(), 0u);
    EXPECT_EQ(verifyCommands(), 0);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], first.identifier);
    EXPECT_EQ(batches[1], first.identifier) << "the named batch of the same page and certificate";
    EXPECT_TRUE(remoteRequests[0].remoteCard);
    EXPECT_TRUE(results.back().first.remoteCard);

    remoteCardSigningWith("holder-enc.key.pem");
    EXPECT_EQ(signData(pdf, std::nullopt).error, "Signing failed: The signature does not belong to the chosen card");
    EXPECT_EQ(results.back().second, "Signing failed: The signature does not belong to the chosen card");
}

// A paired phone as the remote card: the library's phone end signs with the holder's key, and the
// PDF that comes back is one pdfsig accepts.
TEST_F(BridgeSigning, APairedPhoneSignsThroughTheDataRoute) {
    hostAuthorizes(false);
    test::Meeting meeting;
    const auto session = meeting.open();
    std::mutex stageLock;
    std::vector<std::optional<PhoneSignerStage>> stages;
    server->remoteCard = [&]() -> std::optional<VelmoraServer::RemoteCard> {
        return VelmoraServer::RemoteCard::phone(session,
                                                SigningService::CertificateSummary(test::readFile(pki("holder.der"))),
                                                [&](std::optional<PhoneSignerStage> stage) {
                                                    std::scoped_lock guard(stageLock);
                                                    stages.push_back(stage);
                                                });
    };
    expectSigned(signData(pdf, std::nullopt), pdf);
    EXPECT_EQ(meeting.host.signCalls, 1);
    EXPECT_EQ(askedCount(), 0u);
    EXPECT_EQ(verifyCommands(), 0);
    {
        std::scoped_lock guard(stageLock);
        EXPECT_EQ(stages, (std::vector<std::optional<PhoneSignerStage>>{PhoneSignerStage::waitingForApproval,
                                                                        PhoneSignerStage::waitingForCard,
                                                                        PhoneSignerStage::signing, std::nullopt}));
    }
    server->remoteCard = nullptr;
    session->close();
}

// A contactless card the host reaches: its certificate read over plain APDUs must be the listed one,
// the PIN comes from the host, and the card is let go right after it signed and again at the end.
TEST_F(BridgeSigning, AContactlessCardThroughTheHostsTransport) {
    ASSERT_NO_FATAL_FAILURE(card1.setATR("eid"));
    ASSERT_TRUE(bench::waitForCard(bench::kReader1));
    std::vector<std::shared_ptr<RecordingTransport>> opened;
    fs::path listed = pki("holder.der");
    server->contactlessCertificates = [&] {
        return std::vector<SigningService::CertificateSummary>{
            SigningService::CertificateSummary(test::readFile(listed))};
    };
    server->openContactlessCard = [&](ByteView) -> std::shared_ptr<CardTransport> {
        opened.push_back(std::make_shared<RecordingTransport>(std::make_shared<PCSCTransport>(bench::kReader1)));
        return opened.back();
    };
    hostAuthorizes(true, kPIN);
    expectSigned(signData(pdf, "ignored-for-contactless"), pdf);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]->disconnects, 2);
    EXPECT_TRUE(opened[0]->failures.empty());
    ASSERT_EQ(askedCount(), 1u);
    EXPECT_TRUE(asked[0].requiresNativePIN);

    listed = pki("holder-enc.der");  // the host lists a certificate the card does not hold
    const Answer mismatch = signData(pdf, std::nullopt);
    EXPECT_EQ(mismatch.error, std::string(CardError::cardChanged().what()));
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[1]->failures.size(), 1u);
    EXPECT_EQ(opened[1]->failures[0], std::string(CardError::cardChanged().what()));
    EXPECT_EQ(opened[1]->disconnects, 1);
}

// The PDF route's files: beneath the folder, written as new files (0600), never over another file.
TEST_F(BridgeSigning, ThePDFRouteSignsFilesOfTheBridgeFolder) {
    test::writeFile(folder / "in.pdf", pdf);
    Answer answer = signPDF({{"originalFile", "in.pdf"}, {"pin", kPIN}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["path"], "in-signed.pdf");
    pades::expectAccepted(scratch, pdf, test::readFile(folder / "in-signed.pdf"), 1);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "in-signed.pdf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The XML form, an absolute path: the derived name is taken, so the next free one is used.
    const std::string absolute = (folder / "in.pdf").string();
    answer =
        post("/sign/pdf",
             "<signPdfRequest><originalFile>" + absolute + "</originalFile><pin>" + kPIN + "</pin></signPdfRequest>",
             std::nullopt);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "{\"path\":\"" + jsonEscaped((folder / "in-signed 2.pdf").string()) + "\"}");
    EXPECT_TRUE(fs::exists(folder / "in-signed 2.pdf"));
    EXPECT_EQ(test::readFile(folder / "in.pdf"), pdf);
}

// Refused before anything is read or written: the files keep their bytes and nothing new appears.
TEST_F(BridgeSigning, ThePDFRouteRefusesPathsOutsideTheFolder) {
    fs::create_directories(folder / "sub");
    test::writeFile(folder / "in.pdf", pdf);
    test::writeFile(folder / "taken.pdf", bytesOf("keep me"));
    test::writeFile(scratch / "outside.pdf", pdf);
    fs::create_symlink(scratch / "outside.pdf", folder / "link.pdf");
    fs::create_directory_symlink(scratch.path(), folder / "linkdir");
    ASSERT_EQ(::mkfifo((folder / "fifo.pdf").c_str(), 0600), 0);
    const auto snapshot = [&] {
        std::map<std::string, std::string> sums;
        for (const auto& e : fs::recursive_directory_iterator(folder.path()))
            if (e.is_symlink() || !e.is_regular_file())
                continue;
            else
                sums[e.path().lexically_relative(folder.path()).string()] = sha256sum(e.path());
        sums["outside"] = sha256sum(scratch / "outside.pdf");
        return sums;
    };
    const auto before = snapshot();
    const struct {
        nlohmann::json body;
        std::string error;
    } cases[] = {
        {{{"originalFile", "in.pdf"}, {"signedFile", "taken.pdf"}}, "The output file already exists: taken.pdf"},
        {{{"originalFile", "sub/../in.pdf"}}, "The path is outside the bridge folder: sub/../in.pdf"},
        {{{"originalFile", "link.pdf"}}, "The path is outside the bridge folder: link.pdf"},
        {{{"originalFile", "linkdir/outside.pdf"}}, "The path is outside the bridge folder: linkdir/outside.pdf"},
        {{{"originalFile", (scratch / "outside.pdf").string()}},
         "The path is outside the bridge folder: " + (scratch / "outside.pdf").string()},
        {{{"originalFile", "/dev/zero"}}, "The path is outside the bridge folder: /dev/zero"},
        {{{"originalFile", "fifo.pdf"}}, "Not a regular file: fifo.pdf"},
        {{{"originalFile", "in.pdf"}, {"signedFile", "../out.pdf"}},
         "The path is outside the bridge folder: ../out.pdf"},
        {{{"originalFile", "in.pdf"}, {"signedFile", "linkdir/out.pdf"}},
         "The path is outside the bridge folder: linkdir/out.pdf"},
    };
    for (const auto& c : cases) {
        nlohmann::json body = c.body;
        body["pin"] = kPIN;
        SCOPED_TRACE(body.dump());
        const Answer answer = signPDF(body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.json()["error"], c.error);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(verifyCommands(), 0) << "no case reached the card's PIN";
    EXPECT_FALSE(fs::exists(scratch / "out.pdf"));

    server->fileFolder.reset();
    EXPECT_EQ(signPDF({{"originalFile", "in.pdf"}, {"pin", kPIN}}).json()["error"],
              "The path is outside the bridge folder: in.pdf")
        << "without a folder every path is refused";
}

// A file changed on disk between the preview and the signature is refused with the preview's text.
TEST_F(BridgeSigning, AFileChangedAfterPlacementIsRefused) {
    test::writeFile(folder / "in.pdf", pdf);
    server->previewPDF = [&](const BridgeRequest& request, ByteView) {
        EXPECT_EQ(request.documentName, "in.pdf");
        test::writeFile(folder / "in.pdf", pades::qpdf(scratch, pdf, {"--linearize"}));
        return PDFStampDecision::proceed(PDFStampPlacement(0, false, 0.5, 0.7, 0.4, 0.15, PDFStampLanguage::ro));
    };
    const Answer answer = signPDF({{"originalFile", "in.pdf"}, {"pin", kPIN}});
    EXPECT_EQ(answer.json()["error"], "Signing failed: The PDF changed after stamp placement. Open the preview again");
    EXPECT_FALSE(fs::exists(folder / "in-signed.pdf"));
}

// Every XAdES job signs with the request's defaults (XAdES-T, detached, SHA-256), answered in the
// form of its request; the route itself still checks its body.
TEST_F(BridgeSigning, XAdESJobsSignWithTheDefaultsInTheRequestsForm) {
    test::writeFile(folder / "a.txt", bytesOf("first"));
    test::writeFile(folder / "b.txt", bytesOf("second"));
    hostAuthorizes(true);

    Answer answer = signData(bytesOf("<doc/>"), kPIN, kPortal, "", false, {{"contentType", "xml"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const fs::path dataXML = scratch / "data.xml";
    test::writeFile(dataXML, answer.signedDocument());
    EXPECT_TRUE(xmlsecVerifies(dataXML));
    const std::string data = test::readText(dataXML);
    EXPECT_NE(data.find("EncapsulatedTimeStamp"), std::string::npos);
    EXPECT_NE(data.find("xmldsig-more#rsa-sha256"), std::string::npos);

    answer =
        post("/sign/file", nlohmann::json{{"filesToSign", {"a.txt", "b.txt"}}, {"pin", kPIN}}.dump(), std::nullopt);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, R"({"fileLocation":"a.txt.xades","signatures":[]})");
    EXPECT_TRUE(xmlsecVerifies(folder / "a.txt.xades", {folder / "a.txt", folder / "b.txt"}));
    EXPECT_NE(test::readText(folder / "a.txt.xades").find("EncapsulatedTimeStamp"), std::string::npos);

    // The same request in the XML form: the derived name is taken, so the next free one.
    answer = post(
        "/sign/file",
        "<request><filesToSign>a.txt</filesToSign><filesToSign>b.txt</filesToSign><pin>" + kPIN + "</pin></request>",
        std::nullopt);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/xml");
    EXPECT_EQ(answer.body,
              "<XadesSignatureModelContainer><fileLocation>a.txt 2.xades</fileLocation>"
              "<signatures/></XadesSignatureModelContainer>");
    const fs::path xml = scratch / "answer.xml";
    test::writeFile(xml, bytesOf(answer.body));
    EXPECT_EQ(test::run({"xmllint", "--noout", xml.string()}).exitCode, 0);
    EXPECT_TRUE(xmlsecVerifies(folder / "a.txt 2.xades", {folder / "a.txt", folder / "b.txt"}));

    const auto created = bridgetest::parse(
        route(bridgetest::get("/sign/file", senderHeaders(std::nullopt), 18480, "POST", R"({"filesToSign":[]})")));
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, R"({"error":"missing filesToSign"})");

    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt 2.xades", "a.txt.xades", "b.txt"}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].first.operation, BridgeRequest::Operation::signFile);
    EXPECT_EQ(results[1].first.documentName, "a.txt, b.txt");
    EXPECT_EQ(results[1].first.contentBytes, 11);
}

// With the XAdES signer: the data route's XML and the file route's signatures, detached over two
// files of the folder and enveloping, verified by xmlsec1; the signature file is a new file.
TEST_F(BridgeSigning, XAdESSignaturesThroughTheBridge) {
    const Answer data = signData(bytesOf("<doc>data</doc>"), kPIN, kPortal, "", false,
                                 {{"contentType", "xml"}, {"signFormat", "XAdES-BES"}});
    ASSERT_EQ(data.status, 200) << data.body;
    const fs::path dataXML = scratch / "data.xml";
    test::writeFile(dataXML, data.signedDocument());
    EXPECT_TRUE(xmlsecVerifies(dataXML));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    test::writeFile(folder / "a.txt", bytesOf("first"));
    test::writeFile(folder / "b.txt", bytesOf("second"));
    Answer file =
        post("/sign/file",
             nlohmann::json{{"filesToSign", {"a.txt", "b.txt"}}, {"pin", kPIN}, {"signFormat", "XAdES-BES"}}.dump(),
             std::nullopt);
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.body, R"({"fileLocation":"a.txt.xades","signatures":[]})");
    EXPECT_TRUE(xmlsecVerifies(folder / "a.txt.xades", {folder / "a.txt", folder / "b.txt"}));
    struct stat info {};
    ASSERT_EQ(::stat((folder / "a.txt.xades").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The XML form (its element texts taken as written), enveloping, SHA-1, time-stamped, into a named
    // file; then that name again.
    const std::string xmlBody =
        "<request><filesToSign>a.txt</filesToSign><type>EMBEDDED</type>"
        "<signAlgorithm>sha-1</signAlgorithm><destinationFile>out & more.xml"
        "</destinationFile><pin>" +
        kPIN + "</pin></request>";
    file = post("/sign/file", xmlBody, std::nullopt);
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.contentType, "application/xml");
    EXPECT_EQ(file.body,
              "<XadesSignatureModelContainer><fileLocation>out &amp; more.xml</fileLocation>"
              "<signatures/></XadesSignatureModelContainer>");
    const fs::path answer = scratch / "answer.xml";
    test::writeFile(answer, bytesOf(file.body));
    EXPECT_EQ(test::run({"xmllint", "--noout", answer.string()}).exitCode, 0);
    EXPECT_TRUE(xmlsecVerifies(folder / "out & more.xml"));
    const std::string enveloping = test::readText(folder / "out & more.xml");
    EXPECT_NE(enveloping.find("EncapsulatedTimeStamp"), std::string::npos);
    EXPECT_NE(enveloping.find("xmldsig#rsa-sha1"), std::string::npos);
    const std::string before = sha256sum(folder / "out & more.xml");
    file = post("/sign/file", xmlBody, std::nullopt);
    EXPECT_EQ(file.body, "<error>The output file already exists: out &amp; more.xml</error>");
    EXPECT_EQ(sha256sum(folder / "out & more.xml"), before);

    // A remote card signs the data route's XML too, its signature checked.
    remoteCardSigningWith("holder.key.pem");
    const Answer remote = signData(bytesOf("<doc>remote</doc>"), std::nullopt, kPortal, "", false,
                                   {{"contentType", "xml"}, {"signFormat", "XAdES-BES"}});
    ASSERT_EQ(remote.status, 200) << remote.body;
    test::writeFile(dataXML, remote.signedDocument());
    EXPECT_TRUE(xmlsecVerifies(dataXML));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// PDFs this system signed on the card, by the orlenda program and by the PDF route, and copies with
// one byte changed inside a signed range: the verification route answers as pdfsig does.
TEST_F(BridgeSigning, VerificationAgreesWithPdfsigOnCardSignedFiles) {
    test::writeFile(folder / "in.pdf", pdf);
    test::ProcessOptions withPIN;
    withPIN.env["KAVRO_PIN"] = kPIN;
    const auto signedByProgram =
        test::run({ORLENDA_PATH, "sign", (folder / "in.pdf").string(), (folder / "orlenda.pdf").string()}, withPIN);
    ASSERT_EQ(signedByProgram.exitCode, 0) << signedByProgram.out << signedByProgram.err;
    ASSERT_EQ(signPDF({{"originalFile", "in.pdf"}, {"pin", kPIN}}).status, 200);
    for (const char* name : {"orlenda", "in-signed"})
        test::writeFile(folder / (std::string(name) + "-tampered.pdf"),
                        bridgetest::tampered(test::readFile(folder / (std::string(name) + ".pdf"))));
    const int verifies = verifyCommands();
    const std::size_t reported = [&] {
        std::scoped_lock guard(lock);
        return results.size();
    }();
    hostAuthorizes(false);
    const struct {
        const char* name;
        bool valid;
    } cases[] = {{"orlenda.pdf", true},
                 {"in-signed.pdf", true},
                 {"orlenda-tampered.pdf", false},
                 {"in-signed-tampered.pdf", false},
                 {"in.pdf", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = bridgetest::verify(*server, bridgetest::pdfRequest(c.name), "/verify/pdf");
        EXPECT_EQ(verdict.status, 200);
        EXPECT_EQ(verdict.body, bridgetest::pdfAnswer(c.valid));
        EXPECT_EQ(bridgetest::pdfsigAccepts(folder / c.name), c.valid);
    }
    // Verification asks neither the card nor the host, and reports no signing result.
    EXPECT_EQ(verifyCommands(), verifies);
    EXPECT_EQ(askedCount(), 0u);
    std::scoped_lock guard(lock);
    EXPECT_EQ(results.size(), reported);
}
