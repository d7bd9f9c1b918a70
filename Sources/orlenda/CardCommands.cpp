#include "CardCommands.hpp"

#include "CLI.hpp"

#include "core/OutputFile.hpp"
#include "core/PCSCTransport.hpp"
#include "core/TokenRecognizer.hpp"
#include "core/VmLog.hpp"
#include "signing/CosmoXCardSigning.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/SigningService.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace orlenda {

using namespace velmora;

namespace {

// Runs a command body on an opened card: any failure disconnects the card before it is reported.
template <class Body>
[[noreturn]] void withOpenCard(Body&& body) {
    std::unique_ptr<CosmoXCard> card;
    try {
        card = openCard();
        body(*card);
    } catch (...) {
        if (card) card->disconnect();
        reportFailure(std::current_exception());
    }
    card->disconnect();
    exitWith(0);
}

std::string iso8601(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Bytes readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error("cannot read " + path + ": not a regular file");
    }
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            throw Error("cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::unique_ptr<CosmoXCard> openCard() {
    auto transport = std::make_shared<PCSCTransport>(state().readerName, false);
    ExperimentalTokens::refuseRecognizedToken(*transport, state().experimentalTokens);
    return std::make_unique<CosmoXCard>(transport);
}

void runReaders() {
    const std::vector<std::string> readers = PCSCTransport::readerNames();
    if (readers.empty()) {
        printError("no card reader found");
        exitWith(5);
    }
    const VmLog::Sink saved = VmLog::sink();
    VmLog::setSink({});
    for (const std::string& reader : readers) {
        std::string cardState = "no card";
        try {
            PCSCTransport transport(reader, false);
            cardState = ExperimentalTokens::cardState(state().experimentalTokens ? transport.atr() : std::nullopt,
                                                      state().experimentalTokens);
            transport.disconnect();
        } catch (...) {}
        print(reader + " \u2014 " + cardState);
    }
    VmLog::setSink(saved);
    exitWith(0);
}

void runCert() {
    withOpenCard([](CosmoXCard& card) {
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
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] != "--out") continue;
            if (i + 1 < args.size()) {
                OutputFile::replace(args[i + 1], der);
                print("Saved:    " + args[i + 1]);
            }
            break;
        }
    });
}

void runSign() {
    const auto& args = state().commandLine;
    if (args.size() < 3) usage();
    const std::string input = args[2];
    const bool explicitOutput = args.size() > 3;
    std::string output = explicitOutput ? args[3] : SigningService::outputURL(input).string();
    std::error_code ec;
    if (!std::filesystem::exists(input, ec)) {
        printError("input PDF not found at " + input);
        exitWith(1);
    }
    Bytes document;
    try {
        document = readWholeFile(input);
    } catch (...) {
        reportFailure(std::current_exception());
    }
    print("Input:  " + input);
    print("Output: " + output);
    print("PDF size: " + std::to_string(document.size()) + " bytes");
    print("\nConnecting to card reader...");
    withOpenCard([&](CosmoXCard& card) {
        print("Authenticating...");
        card.authenticate();
        const SecureString pin = readPIN();
        if (pin.empty()) {
            printError("no PIN provided");
            exitWith(1);
        }
        print("Signing PDF...");
        const Bytes signedPDF = signPDF(card, document, pin.view());
        if (explicitOutput)
            OutputFile::replace(output, signedPDF);
        else
            output = SigningService::writeOutput(input, std::nullopt, signedPDF).string();
        print("\n\u2705 Signed PDF saved to: " + output);
        const std::string portal = VELMORA_VERIFY_PORTAL_URL;
        if (!portal.empty()) print("Verify at: " + portal);
    });
}

void runSignHex() {
    const auto& args = state().commandLine;
    if (args.size() < 3) usage();
    const Bytes digestInfo = bytesFromHex(args[2]);
    withOpenCard([&](CosmoXCard& card) {
        card.authenticate();
        card.selectMF();
        card.selectGenericADF();
        const SecureString pin = readPIN();
        card.verifyPIN(pin.view());
        print(hexString(card.sign(digestInfo)));
    });
}

void runCMSForHash() {
    const auto& args = state().commandLine;
    if (args.size() < 3) usage();
    const Bytes digest = bytesFromHex(args[2]);
    if (digest.size() != 32) {
        printError("expected 64-char SHA-256 hex");
        exitWith(1);
    }
    withOpenCard([&](CosmoXCard& card) {
        card.authenticate();
        card.selectMF();
        card.selectGenericADF();
        const SecureString pin = readPIN();
        card.verifyPIN(pin.view());
        const Bytes certificate = card.readCertificate();
        print("CMS_CERT:" + hexString(certificate));
        const Bytes cms = PAdESSigner::buildFullCMS(digest, certificate, std::nullopt, std::chrono::system_clock::now(),
                                                    [&](ByteView digestInfo) { return card.sign(digestInfo); });
        print("CMS_HEX:" + hexString(cms));
    });
}

}  // namespace orlenda
