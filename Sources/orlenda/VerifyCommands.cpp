/*
 * Verifies signatures in PDF and XAdES files without a card, as text or JSON, and reports what the
 * program can do. Both verify commands read the whole input, get a list of reports from the PDF or
 * the XML validator, and judge that list together with changedAfterSigning. They treat trust
 * differently: the text form leaves the certificate chain out of its exit status, while the JSON
 * form names an untrusted chain "unconfirmed" but still exits with 0.
 */
#include "VerifyCommands.hpp"

#include "CLI.hpp"

#include "core/VmLog.hpp"
#include "signing/DetachedDocumentAccess.hpp"
#include "signing/SigningService.hpp"
#include "signing/Validator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace orlenda {

using velmora::Bytes;
using velmora::Validator::Report;

namespace {

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 names pass unaltered:
// "Report.PDF" becomes "report.pdf".
std::string lowercase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A path the user named: a regular file, opened without blocking on a FIFO or device.
std::optional<Bytes> readNamedFile(const std::string& path) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of child programs, and an open interrupted by a
        // signal is tried again.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::optional<Bytes> bytes;
    try {
        // An AccessError leaves the result empty, just like a failed open, so the caller cannot
        // tell the two apart and prints one message for both.
        bytes = velmora::DetachedDocumentAccess::readOpenFile(fd);
    } catch (const velmora::DetachedDocumentAccess::AccessError&) {}
    ::close(fd);
    return bytes;
}

// Speaks about the mathematics and the completeness of the content, not about who signed:
// chainTrusted is left out on purpose of the callers, which treat it separately.
bool verified(const Report& r) { return r.contentIntact && r.signatureValid && r.missingDetachedReferences.empty(); }

// Bytes were added after a signature and no verified signature covers them: the file as it is now
// was not signed.
bool changedAfterSigning(const std::vector<Report>& reports) {
    // With two signatures in a PDF, the first normally stops covering the whole file once the
    // second is added. If the second verifies and covers everything, the result is false. If bytes
    // follow both, no report covers the file and the result is true. An empty list gives false.
    const bool changed =
        std::any_of(reports.begin(), reports.end(), [](const Report& r) { return !r.coversWholeFile; });
    const bool covered =
        std::any_of(reports.begin(), reports.end(), [](const Report& r) { return verified(r) && r.coversWholeFile; });
    return changed && !covered;
}

// The worst finding wins, in the order invalid, incomplete, unconfirmed, valid. Each level has its
// own pass over all reports: if the first lacks a document and the second has a bad signature, the
// answer is "invalid", which a single combined loop could miss.
std::string jsonStatus(const std::vector<Report>& reports) {
    if (reports.empty()) return "no_recognized_signature";
    for (const Report& r : reports)
        if (!r.signatureValid || r.contentChanged()) return "invalid";
    if (changedAfterSigning(reports)) return "invalid";
    for (const Report& r : reports)
        if (!r.missingDetachedReferences.empty()) return "incomplete";
    for (const Report& r : reports)
        if (!r.chainTrusted) return "unconfirmed";
    return "valid";
}

nlohmann::json signatureObject(const Report& r, std::size_t index) {
    // The index is the caller's and starts at 1. Missing documents appear as a count, so their
    // names do not reach the output.
    return {{"index", index},
            {"kind", r.kind},
            {"level", r.level},
            {"contentIntact", r.contentIntact},
            {"signatureValid", r.signatureValid},
            {"chainTrusted", r.chainTrusted},
            {"coversWholeFile", r.coversWholeFile},
            {"missingDocumentCount", r.missingDetachedReferences.size()}};
}

// The XAdES reports once the detached files they name have been read beneath the directory
// (component by component, no links followed); a name that cannot be read stays missing.
std::vector<Report> validateXMLWithDocuments(const Bytes& xml, const std::filesystem::path& directory) {
    // The first pass supplies no files and serves to learn which names the signatures refer to.
    // The set merges names shared by several signatures, so each file is read once. With no names
    // missing, this pass is already the answer.
    const std::vector<Report> reports = velmora::Validator::validateXAdES(xml, {});
    std::set<std::string> names;
    for (const Report& r : reports)
        names.insert(r.missingDetachedReferences.begin(), r.missingDetachedReferences.end());
    if (names.empty()) return reports;
    std::map<std::string, Bytes> files;
    for (const std::string& name : names) {
        try {
            // A file that cannot be read is left out of the map, and the second validation then
            // runs without it instead of the command failing.
            files.emplace(name, velmora::DetachedDocumentAccess::read(name, directory));
        } catch (const velmora::DetachedDocumentAccess::AccessError&) {}
    }
    return velmora::Validator::validateXAdES(xml, files);
}

std::filesystem::path documentsDirectory(const std::vector<std::string>& operands, std::size_t index) {
    // Without the operand, detached files are looked for in the current directory.
    return operands.size() > index ? std::filesystem::path(operands[index]) : std::filesystem::path(".");
}

// What this build dispatches; with every command built these are the full lists.
struct Capabilities {
    std::vector<std::string> commands;
    std::vector<std::string> signingFormats;
    std::vector<std::string> verificationFormats;
};

const Capabilities& capabilities() {
    // Built once on first use. The lists are literals, so a new command or format must be entered
    // here by hand to be reported.
    static const Capabilities c = {
        {"capabilities", "help", "version", "readers", "cert", "sign", "xades", "verify", "server", "sign-hex",
         "cms-for-hash", "encrypt", "decrypt", "encryption-certs", "remove-file"},
        {"PAdES-T", "XAdES-BES", "XAdES-T", "XAdES-C"},
        {"PDF", "XAdES"},
    };
    return c;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    // The separator goes before every item but the first: "PDF" and "XAdES" with ", " give "PDF,
    // XAdES", and an empty list gives an empty string.
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

}  // namespace

int runVerify(const std::vector<std::string>& commandLine) {
    if (commandLine.size() < 3) {
        printUsage();
        return 1;
    }
    const std::string& path = commandLine[2];
    const auto bytes = readNamedFile(path);
    if (!bytes) {
        printError("file not found");
        return 1;
    }
    // The name alone decides: a path ending in .pdf in any case goes to the PDF verifier, and
    // everything else is treated as XML. A documents directory given with a PDF is ignored here,
    // whereas the JSON form refuses it.
    const std::vector<Report> reports = lowercase(path).ends_with(".pdf")
                                            ? velmora::SigningService::verify(*bytes, true, {})
                                            : validateXMLWithDocuments(*bytes, documentsDirectory(commandLine, 3));
    if (reports.empty()) {
        print("No signatures found.");
        return 2;
    }
    // Starts from the check over the whole list, since added bytes are a problem even when each
    // signature verifies by itself. The loop can only set it, never clear it, and still prints
    // every summary.
    bool problem = changedAfterSigning(reports);
    for (const Report& r : reports) {
        print(r.summary());
        if (!r.contentIntact || !r.signatureValid) problem = true;
    }
    return problem ? 2 : 0;
}

int runVerifyJSON(const std::vector<std::string>& arguments) {
    // Keeps log lines out of the structured output. The previous sink is not restored on return.
    velmora::VmLog::setSink({});
    std::vector<std::string> operands;
    for (const auto& a : arguments)
        if (a != "--json" && a != "--quiet") operands.push_back(a);
    const auto count = [&](const char* word) { return std::count(arguments.begin(), arguments.end(), word); };
    // The size test comes first because the later conditions read operands[0] and start at the
    // second operand. Words with a leading hyphen are refused as unknown options, so a file called
    // -x.pdf has to be given as ./-x.pdf.
    const bool shaped =
        (operands.size() == 2 || operands.size() == 3) && operands[0] == "verify" &&
        std::none_of(operands.begin() + 1, operands.end(), [](const std::string& o) { return o.starts_with("-"); }) &&
        count("--json") == 1 && count("--quiet") <= 1;
    if (!shaped)
        return writeJSONError("INVALID_ARGUMENT",
                              "Use orlenda verify --json <file.pdf|signature.xml> [documents_directory].");

    const std::filesystem::path file(operands[1]);
    const std::string extension = lowercase(file.extension().string());
    // Stricter than the text form: another extension is refused instead of being tried as XML.
    if (extension != ".pdf" && extension != ".xml")
        return writeJSONError("UNSUPPORTED", "Structured verification accepts PDF and XML files.");

    Bytes bytes;
    try {
        // The reader takes a name and the directory it lies in, so the path is split. A bare
        // "a.pdf" has an empty parent, which becomes the current directory.
        const std::filesystem::path parent = file.parent_path();
        bytes = velmora::DetachedDocumentAccess::read(file.filename().string(), parent.empty() ? "." : parent);
    } catch (const velmora::DetachedDocumentAccess::AccessError&) {
        return writeJSONError("INPUT_UNREADABLE", "The input document could not be read as a regular file.");
    }

    // Comes after the read, so an unreadable PDF given with a directory is reported as
    // INPUT_UNREADABLE.
    if (extension == ".pdf" && operands.size() == 3)
        return writeJSONError("INVALID_ARGUMENT", "A documents directory is only used with XML signatures.");
    const std::vector<Report> reports = extension == ".pdf"
                                            ? velmora::SigningService::verify(bytes, true, {})
                                            : validateXMLWithDocuments(bytes, documentsDirectory(operands, 2));

    const std::string status = jsonStatus(reports);
    nlohmann::json signatures = nlohmann::json::array();
    for (std::size_t i = 0; i < reports.size(); ++i) signatures.push_back(signatureObject(reports[i], i + 1));
    nlohmann::json data = {{"status", status},
                           {"mode", "offline"},
                           {"revocationChecked", false},
                           {"signatureCount", reports.size()},
                           {"signatures", signatures}};
    // An untrusted chain does not fail the command; "invalid", "incomplete" and
    // "no_recognized_signature" give 2. The ok field below stays true for those too: it says that
    // the check ran, and the verdict is in status.
    const int exitStatus = status == "valid" || status == "unconfirmed" ? 0 : 2;
    return writeEnvelope({{"ok", true}, {"data", data}}, exitStatus);
}

int runCapabilities(bool json) {
    const Capabilities& c = capabilities();
    if (json) {
        // The JSON library turns a braced list into an object when each element is a pair starting
        // with a string. The two command names below are plain strings, so they stay an array.
        nlohmann::json data = {
            {"product", "Orlenda"},
            {"interface", "cli"},
            {"platform", "linux"},
            {"commands", c.commands},
            {"structuredOutputCommands", {"capabilities", "verify"}},
            {"documentSigning", {{"available", true}, {"formats", c.signingFormats}}},
            {"verification",
             {{"available", true}, {"formats", c.verificationFormats}, {"requiresCard", false}, {"json", true}}},
            {"mcpServerAvailable", false},
            {"desktopApprovalBrokerAvailable", false},
        };
        return writeEnvelope({{"ok", true}, {"data", data}}, 0, "capability output could not be encoded.");
    }
    print("Orlenda CLI capabilities (schema 1, linux)");
    print("Commands: " + joined(c.commands, ", "));
    print("Structured output: capabilities --json, verify --json");
    print("Document signing: " + joined(c.signingFormats, ", "));
    print("Verification: " + joined(c.verificationFormats, ", ") + "; offline, no card required; text and JSON output");
    print("MCP server: unavailable; desktop approval broker: unavailable");
    return 0;
}

}  // namespace orlenda
