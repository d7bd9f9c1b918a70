/*
 * Signs one file as XAdES with the card and writes the signature to a named output. runXAdES
 * settles format, signature type and digest, then checks the input and output paths, and only
 * after that calls withAuthenticatedCard. The body it passes verifies the PIN, reads the
 * certificate and hands XAdESSigner callbacks for the card signature, the timestamp and the OCSP
 * response.
 */
#include "XAdESCommand.hpp"

#include "CLI.hpp"
#include "CardCommands.hpp"

#include "core/OutputFile.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/XAdESSigner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orlenda {

using namespace velmora;

namespace {

// The match is exact and case-sensitive: "xades-t" gives nothing, and the caller then lists the
// accepted words.
std::optional<XAdESSigner::Format> formatOf(const std::string& word) {
    if (word == "XAdES-BES") return XAdESSigner::Format::bes;
    if (word == "XAdES-T") return XAdESSigner::Format::t;
    if (word == "XAdES-C") return XAdESSigner::Format::c;
    return std::nullopt;
}

// Why the input cannot be signed, checked before the card is touched; nothing when it can.
std::optional<std::string> unreadable(const std::string& input) {
    // Actually opening the file tests the permissions as well as the existence. O_NONBLOCK keeps a
    // FIFO without a writer from hanging the command.
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "cannot read " + input + ": " + std::strerror(errno);
    struct stat st {};
    // Asks the open descriptor rather than the path, so the answer concerns the very file that was
    // opened.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return "cannot read " + input + ": not a regular file";
    return std::nullopt;
}

// A detached signature written over its own file would destroy the file it signs.
bool sameFile(const std::string& input, const std::string& output) {
    struct stat in {
    }, out{};
    // Device and inode identify the file whatever it is called, so "a.xml" against "./a.xml", a
    // hard link or a symbolic link all match. An output that does not exist yet fails stat and
    // counts as different.
    return ::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

}  // namespace

int runXAdES(const std::vector<std::string>& args) {
    // The format, input and output take positions 2 to 4; options may follow.
    if (args.size() < 5) {
        printUsage();
        return 1;
    }
    const auto format = formatOf(args[2]);
    if (!format) {
        printError("format must be XAdES-BES, XAdES-T or XAdES-C");
        return 1;
    }
    const std::string& input = args[3];
    const std::string& output = args[4];
    const auto options = std::vector<std::string>(args.begin() + 2, args.end());
    const auto type = std::find(options.begin(), options.end(), "--enveloping") != options.end()
                          ? XAdESSigner::SigType::enveloping
                          : XAdESSigner::SigType::detached;
    // Views a string inside the options vector, which must therefore outlive the call below. A
    // --digest with no word after it leaves this empty, as if it had not been given.
    std::optional<std::string_view> requested;
    if (const auto d = std::find(options.begin(), options.end(), "--digest");
        d != options.end() && d + 1 != options.end())
        requested = *(d + 1);
    const DigestAlgorithm digest = requestedDigestAlgorithm(requested);

    std::error_code ec;
    if (!std::filesystem::exists(input, ec)) {
        printError("input file not found");
        return 1;
    }
    // Everything that can be refused is refused before the card is touched.
    XAdESSigner::checkFileNames({input});
    if (const auto why = unreadable(input)) {
        printError(*why);
        return 1;
    }
    if (sameFile(input, output)) {
        printError("the output must not be the input file");
        return 1;
    }

    return withAuthenticatedCard("Connecting to card reader...", [&](CosmoXCard& card, const SecureString& pin) {
        // withAuthenticatedCard has authenticated the card and read the PIN, but not selected the
        // application or presented the PIN. Both happen here, before the first signature is
        // requested.
        card.selectMF();
        card.selectGenericADF();
        card.verifyPIN(pin.view());
        const Bytes certificate = card.readCertificate();
        print("Signing " + args[2] + " (" + (type == XAdESSigner::SigType::enveloping ? "enveloping" : "detached") +
              ", " + std::string(rawValue(digest)) + ")...");
        // The callbacks are passed for every format, and the signer decides which it calls. The
        // card callback wraps the data in a DigestInfo for the chosen digest, so the algorithm
        // named to the signer and the one the card signs agree.
        const Bytes xml = XAdESSigner().sign(
            {input}, *format, type, digest, certificate, XAdESSigner::builtInChain(),
            [&](ByteView signedInfo) { return card.sign(digestInfo(digest, signedInfo)); },
            [](ByteView signatureValue) { return PAdESSigner::fetchTimestampToken(signatureValue); },
            &XAdESSigner::fetchOCSPResponse);
        // Reached only when signing has returned, so a failure before this leaves an existing
        // output as it was.
        OutputFile::replace(output, xml);
        print("\u2705 XAdES signature saved to: " + output);
        return 0;
    });
}

}  // namespace orlenda
