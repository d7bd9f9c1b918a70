/*
 * Runs the commands that talk to a card over PC/SC: listing readers, showing or saving the
 * certificate, signing a PDF, and two developer commands that print raw results as hex. Apart from
 * the reader list, a command wraps the transport from openCard in a CardFrame and authenticates
 * before it selects an application or asks for the PIN. The signing commands check their arguments
 * first, so a malformed call ends before a card is opened. The reader name, the arguments and the
 * token switch come from the shared state().
 */
#include "CardCommands.hpp"

#include "CLI.hpp"

#include "core/CardFrame.hpp"
#include "core/OutputFile.hpp"
#include "core/PCSCTransport.hpp"
#include "core/TokenRecognizer.hpp"
#include "core/VmLog.hpp"
#include "signing/CosmoXCardSigning.hpp"
#include "signing/DetachedDocumentAccess.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/SigningService.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace orlenda {

using namespace velmora;

namespace {

// Formats in UTC, which the literal Z states, and drops fractions of a second: the epoch gives
// 1970-01-01T00:00:00Z. That is 20 characters plus the terminator, so 32 bytes are enough for
// four-digit years.
std::string iso8601(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The developer commands' start: authentication, the signature application, the PIN.
void unlockForSigning(CosmoXCard& card) {
    // The PIN is asked for only after authentication and both selections, so an exception from one
    // of those costs the user no typing and the card no PIN try.
    card.authenticate();
    card.selectMF();
    card.selectGenericADF();
    const SecureString pin = readPIN();
    card.verifyPIN(pin.view());
}

}  // namespace

std::shared_ptr<CardTransport> openCard() {
    auto transport = std::make_shared<PCSCTransport>(state().readerName, false);
    // Runs before the transport is handed out: a refusal thrown here releases the transport and no
    // command gets to use it.
    ExperimentalTokens::refuseRecognizedToken(*transport, state().experimentalTokens);
    return transport;
}

// Status 5 means that no reader exists. With at least one reader the status is 0, even when no
// probe succeeds.
int runReaders() {
    const std::vector<std::string> readers = PCSCTransport::readerNames();
    if (readers.empty()) {
        printError("no card reader found");
        return 5;
    }
    // Silences the log while readers are probed. The member initialiser saves the old sink before
    // the constructor body replaces it, and the destructor puts it back on every way out of the
    // function.
    struct SilentProbe {
        const VmLog::Sink saved = VmLog::sink();
        SilentProbe() { VmLog::setSink({}); }
        ~SilentProbe() { VmLog::setSink(saved); }
    } silent;
    for (const std::string& reader : readers) {
        // This text stays when connecting or probing throws, so one failing reader is listed as
        // empty and the loop goes on to the next.
        std::string cardState = "no card";
        try {
            PCSCTransport transport(reader, false);
            // The ATR is fetched only when token recognition is on; otherwise cardState gets an
            // empty optional.
            cardState = ExperimentalTokens::cardState(state().experimentalTokens ? transport.atr() : std::nullopt,
                                                      state().experimentalTokens);
            transport.disconnect();
        } catch (...) {}
        print(reader + " \u2014 " + cardState);
    }
    return 0;
}

// Reads the certificate after authentication and the two selections; no PIN is asked for.
int runCert() {
    CardFrame frame(openCard());
    CosmoXCard& card = frame.card();
    card.authenticate();
    card.selectMF();
    card.selectGenericADF();
    const Bytes der = card.readCertificate();
    const SigningService::CertificateSummary summary(der);
    print("Holder:   " + summary.holder);
    print("Subject:  " + summary.subjectDN);
    print("Issuer:   " + summary.issuer);
    print("Serial:   " + summary.serialDecimal);
    if (summary.notAfter) print("Valid to: " + iso8601(*summary.notAfter));
    print("SHA-1:    " + summary.sha1Hex);
    const auto& args = state().commandLine;
    // The option counts only with a word after it: "cert --out my.der" writes the DER bytes to
    // my.der, while a trailing --out just prints the summary.
    const auto out = std::find(args.begin(), args.end(), "--out");
    if (out != args.end() && out + 1 != args.end()) {
        OutputFile::replace(*(out + 1), der);
        print("Saved:    " + *(out + 1));
    }
    return 0;
}

int withAuthenticatedCard(const std::string& connecting,
                          const std::function<int(CosmoXCard& card, const SecureString& pin)>& body) {
    print(connecting);
    CardFrame frame(openCard());
    CosmoXCard& card = frame.card();
    print("Authenticating...");
    card.authenticate();
    // The PIN is read here but not presented to the card; verifying it is left to the body, which
    // runs while the frame is still alive.
    const SecureString pin = readPIN();
    if (pin.empty()) {
        printError("no PIN provided");
        return 1;
    }
    return body(card, pin);
}

int runSign() {
    const auto& args = state().commandLine;
    if (args.size() < 3) return usage();
    const std::string input = args[2];
    const bool explicitOutput = args.size() > 3;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as not
    // found.
    if (!std::filesystem::exists(input, ec)) {
        printError("input PDF not found at " + input);
        return 1;
    }
    // The input is read before the output is named: a document that cannot be read never gets a name.
    const Bytes document = DetachedDocumentAccess::readNamedFile(input);
    // Without an explicit output this name is for the message below; writeOutput later returns the
    // path it used, and that one replaces it.
    std::string output = explicitOutput ? args[3] : SigningService::outputURL(input).string();
    print("Input:  " + input);
    print("Output: " + output);
    print("PDF size: " + std::to_string(document.size()) + " bytes");
    return withAuthenticatedCard("\nConnecting to card reader...", [&](CosmoXCard& card, const SecureString& pin) {
        print("Signing PDF...");
        const Bytes signedPDF = signPDF(card, document, pin.view());
        if (explicitOutput)
            OutputFile::replace(output, signedPDF);
        else
            output = SigningService::writeOutput(input, std::nullopt, signedPDF).string();
        print("\n\u2705 Signed PDF saved to: " + output);
        const std::string portal = VELMORA_VERIFY_PORTAL_URL;
        if (!portal.empty()) print("Verify at: " + portal);
        return 0;
    });
}

int runSignHex() {
    const auto& args = state().commandLine;
    if (args.size() < 3) return usage();
    // What the card cannot be sent is refused before the card is opened, so no PIN try is spent on it.
    const std::optional<Bytes> digestInfo = strictHex(args[2]);
    // The limit counts bytes, not digits: 255 bytes are 510 hex digits. Malformed hex arrives as
    // an empty optional and gets the same message as an empty or overlong value.
    if (!digestInfo || digestInfo->empty() || digestInfo->size() > 255) {
        printError("expected a DigestInfo of 1-255 bytes in hex");
        return 1;
    }
    CardFrame frame(openCard());
    CosmoXCard& card = frame.card();
    unlockForSigning(card);
    print(hexString(card.sign(*digestInfo)));
    return 0;
}

int runCMSForHash() {
    const auto& args = state().commandLine;
    if (args.size() < 3) return usage();
    const Bytes digest = bytesFromHex(args[2]);
    // 64 hex digits decode to the 32 bytes of a SHA-256 digest; other lengths end the command
    // before the card is opened.
    if (digest.size() != 32) {
        printError("expected 64-char SHA-256 hex");
        return 1;
    }
    CardFrame frame(openCard());
    CosmoXCard& card = frame.card();
    unlockForSigning(card);
    const Bytes certificate = card.readCertificate();
    // Printed before the CMS is built, so a caller gets the certificate line even if signing then
    // throws.
    print("CMS_CERT:" + hexString(certificate));
    // buildFullCMS gets the card's signature through this callback. It holds the card by
    // reference, which is valid because the frame lives until the function returns.
    const Bytes cms = PAdESSigner::buildFullCMS(digest, certificate, std::nullopt, std::chrono::system_clock::now(),
                                                [&](ByteView digestInfo) { return card.sign(digestInfo); });
    print("CMS_HEX:" + hexString(cms));
    return 0;
}

}  // namespace orlenda
