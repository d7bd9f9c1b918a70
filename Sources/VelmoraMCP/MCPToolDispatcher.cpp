// The tools' work: argument rules, documents read through trusted roots, offline verification and
// the hand-over of signing work to the approval spool or the unattended signer.
#include "VelmoraMCP/MCPServer.hpp"

#include "VelmoraMCP/MCPFailure.hpp"
#include "core/TextEncoding.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

namespace velmora::mcp {

namespace {

using Kind = MCPFailure::Kind;

// A validation that yields a 65th report is refused whole rather than cut short, so a status never
// rests on part of the signatures.
constexpr std::size_t maximumReports = 64;
constexpr std::size_t maximumMissingDocuments = 32;

// Being noreturn, a call ends the caller's path, so the lines after a failed check may rely on
// what it tested.
[[noreturn]] void fail(Kind kind) { throw MCPFailure(kind); }

// Every required key present, every key present required or optional.
void checkArguments(const JSON& arguments, std::initializer_list<std::string_view> required,
                    std::initializer_list<std::string_view> optional) {
    // Callers index the arguments with the const operator[], which must not meet a missing key, so
    // the required keys are proved present first.
    for (std::string_view key : required)
        if (!arguments.contains(key)) fail(Kind::invalidArgument);
    // An unlisted key is an error, not ignored: a misspelt optional key such as "detachedRootID"
    // would otherwise silently change what is verified.
    for (const auto& item : arguments.items()) {
        const std::string& key = item.key();
        const auto listed = [&key](std::initializer_list<std::string_view> keys) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        if (!listed(required) && !listed(optional)) fail(Kind::invalidArgument);
    }
}

// A path ending in a slash gives an empty name: "a/" gives "", which has no extension either.
std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text after the last full stop of the last component, in ASCII lower case; "" without one.
std::string extension(const std::string& path) {
    // The directories are cut off first, so a full stop in one of them does not count:
    // "v1.pdf/readme" gives "", and "in/Report.PDF" gives "pdf".
    const std::string last = lastComponent(path);
    const std::size_t dot = last.rfind('.');
    std::string ext = dot == std::string::npos ? "" : last.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Document type declarations and entities are refused before any XML parser sees the text, in any
// letter case.
bool declaresDocumentTypeOrEntity(const std::string& text) {
    std::string upper;
    // The root locale keeps the result independent of the machine's language. Under Turkish rules
    // the "i" of "<!entity" would become a dotted capital and the search below would miss it.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    return upper.find("<!DOCTYPE") != std::string::npos || upper.find("<!ENTITY") != std::string::npos;
}

}  // namespace

// The first rule that matches decides, from worst to best: "invalid", "incomplete", "unconfirmed",
// "valid". One altered signature beside one with a missing document gives "invalid". Each verdict
// covers the whole file, so a single bad report outweighs any number of good ones.
std::string MCPServer::status(const std::vector<Validator::Report>& reports, bool pdf) {
    if (reports.empty()) return "no_recognized_signature";
    for (const auto& r : reports)
        if (!r.signatureValid || r.contentChanged()) return "invalid";
    // A PDF changed after its last verified signature was not signed as it is now.
    const auto coversFile = [](const Validator::Report& r) {
        return r.signatureValid && r.contentIntact && r.coversWholeFile;
    };
    // One sound signature over the whole file is enough. Earlier signatures in a PDF that was
    // extended and signed again cover only their own part, and they do not make the file invalid.
    if (pdf && std::none_of(reports.begin(), reports.end(), coversFile)) return "invalid";
    for (const auto& r : reports)
        if (!r.missingDetachedReferences.empty()) return "incomplete";
    // Reached only when every signature holds and nothing is missing; what is left open is whether
    // each chain leads to a trusted certificate.
    for (const auto& r : reports)
        if (!r.chainTrusted) return "unconfirmed";
    return "valid";
}

// Names not matched here go to documentTool, which verifies for "verify_document", signs
// unattended for "sign_document" and stages an approval job for any other name.
JSON MCPServer::dispatch(const std::string& name, const JSON& arguments) const {
    if (name == "capabilities") return capabilities(arguments);
    if (name == "get_job") return jobTool(arguments, false);
    if (name == "cancel_job") return jobTool(arguments, true);
    return documentTool(name, arguments);
}

// Any argument at all is refused. Both signing routes may be absent, so a null broker reports
// false instead of being asked.
JSON MCPServer::capabilities(const JSON& arguments) const {
    checkArguments(arguments, {}, {});
    JSON rootIds = JSON::array();
    for (const auto& [id, root] : roots_) rootIds.push_back(id);
    return {{"product", "Orlenda"},
            {"protocolVersion", protocolVersion},
            {"rootIds", std::move(rootIds)},
            {"verificationFormats", {"PDF", "XAdES"}},
            {"desktopApprovalBrokerAvailable", broker_ ? broker_->available() : false},
            {"signingFormat", "PAdES-T"},
            {"unattendedSigningAvailable", unattended_ != nullptr}};
}

// Reading and cancelling share one path and one reply; only the flag passed to the broker differs.
// The id is checked before the broker, so a malformed id gives invalidArgument even when there is
// no broker.
JSON MCPServer::jobTool(const JSON& arguments, bool cancel) const {
    checkArguments(arguments, {"jobId"}, {});
    const JSON& jobId = arguments["jobId"];
    if (!jobId.is_string() || !validIdentifier(jobId.get_ref<const std::string&>())) fail(Kind::invalidArgument);
    if (!broker_) fail(Kind::brokerUnavailable);
    return broker_->job(jobId.get<std::string>(), cancel);
}

// Arguments, root and extension are settled before the file is read, so a bad request touches no
// document. The read in turn comes before the check for a signer or broker, so an unreadable path
// is reported ahead of a disabled signing route.
JSON MCPServer::documentTool(const std::string& name, const JSON& arguments) const {
    const bool verify = name == "verify_document";
    if (verify) {
        checkArguments(arguments, {"input"}, {"detachedRootId"});
    } else {
        checkArguments(arguments, {"input", "format"}, {});
        // A format that is not a string compares unequal too, so it needs no type check of its
        // own.
        if (arguments["format"] != "PAdES-T") fail(Kind::invalidArgument);
    }

    const JSON& input = arguments["input"];
    // Two members, both of them named here, leave no room for an extra key.
    if (!input.is_object() || input.size() != 2 || !input.contains("rootId") || !input.contains("relativePath"))
        fail(Kind::invalidArgument);
    const JSON& rootId = input["rootId"];
    const JSON& relative = input["relativePath"];
    if (!rootId.is_string() || !validIdentifier(rootId.get_ref<const std::string&>()) || !relative.is_string())
        fail(Kind::invalidArgument);
    const auto root = roots_.find(rootId.get<std::string>());
    if (root == roots_.end()) fail(Kind::invalidArgument);
    const std::string& relativePath = relative.get_ref<const std::string&>();

    const std::string ext = extension(relativePath);
    // XML is accepted for verification only; both signing routes take PDF alone.
    if (ext != "pdf" && !(verify && ext == "xml")) fail(Kind::unsupported);

    const TrustedRoot* detachedRoot = nullptr;
    if (verify && arguments.contains("detachedRootId")) {
        const JSON& detached = arguments["detachedRootId"];
        // A detached root is refused for a PDF, not ignored, because only the XML path uses it.
        if (ext != "xml" || !detached.is_string()) fail(Kind::invalidArgument);
        const auto found = roots_.find(detached.get<std::string>());
        if (found == roots_.end()) fail(Kind::invalidArgument);
        // Borrowed: roots_ keeps the ownership, and the pointer is used only within this call.
        detachedRoot = found->second.get();
    }

    const Bytes document = root->second->read(relativePath, maximumDocumentBytes, false);

    if (!verify) {
        static constexpr std::string_view header = "%PDF-";
        // The length is tested first because taking the first five bytes of a shorter view is not
        // allowed.
        if (document.size() < header.size() || textOf(ByteView(document).first(header.size())) != header)
            fail(Kind::unsupported);
        // The signer and the broker receive the file name without its directories: "in/may/a.pdf"
        // is passed on as "a.pdf".
        const std::string documentName = lastComponent(relativePath);
        if (name == "sign_document") {
            if (!unattended_) fail(Kind::signingDisabled);
            return unattended_->sign(document, documentName);
        }
        if (!broker_) fail(Kind::brokerUnavailable);
        return broker_->prepare(document, documentName);
    }

    if (ext == "pdf") return verification(verifier_->validatePDF(document), true);
    return verifyXML(document, detachedRoot);
}

JSON MCPServer::verifyXML(const Bytes& xml, const TrustedRoot* detachedRoot) const {
    // The declaration search works on UTF-8 text. In another encoding, such as UTF-16, a
    // declaration would not be found by it, so such input is refused first.
    if (!text::isValidUTF8(xml)) fail(Kind::unsupported);
    if (declaresDocumentTypeOrEntity(std::string(textOf(xml)))) fail(Kind::unsupported);

    // The first pass supplies no documents; its purpose is also to learn which detached references
    // the signatures name.
    std::vector<Validator::Report> reports = verifier_->validateXAdES(xml, {});
    // A set, so a document missing from several signatures counts once against the limit and is
    // read once.
    std::set<std::string> missing;
    for (const auto& report : reports)
        missing.insert(report.missingDetachedReferences.begin(), report.missingDetachedReferences.end());
    if (missing.size() > maximumMissingDocuments) fail(Kind::limitExceeded);

    if (detachedRoot != nullptr) {
        // The XML and its detached documents share one size limit. The XML was read under that
        // same limit, so the budget starts at zero or above.
        std::int64_t budget = maximumDocumentBytes - static_cast<std::int64_t>(xml.size());
        std::map<std::string, Bytes> found;
        for (const std::string& name : missing) {
            try {
                // Only a successful read uses up budget. A file too large for the remainder stays
                // missing, while a smaller one later in name order can still fit.
                Bytes bytes = detachedRoot->read(name, budget, false);
                budget -= static_cast<std::int64_t>(bytes.size());
                found.emplace(name, std::move(bytes));
            } catch (const std::exception&) {
                // stays missing: the verdict says "incomplete"
            }
        }
        // The second pass replaces the first reports completely. With nothing found it could learn
        // nothing new, so the first reports stand.
        if (!found.empty()) reports = verifier_->validateXAdES(xml, found);
    }
    return verification(std::move(reports), false);
}

// Shared by both formats; `pdf` only turns on the whole-file rule in status. Names of missing
// documents are not passed on, just their number for each signature.
JSON MCPServer::verification(std::vector<Validator::Report> reports, bool pdf) const {
    if (reports.size() > maximumReports) fail(Kind::limitExceeded);
    JSON signatures = JSON::array();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& r = reports[i];
        signatures.push_back({{"index", i + 1},
                              {"kind", r.kind},
                              {"level", r.level},
                              {"contentIntact", r.contentIntact},
                              {"signatureValid", r.signatureValid},
                              {"chainTrusted", r.chainTrusted},
                              {"missingDocumentCount", r.missingDetachedReferences.size()}});
    }
    // The mode and the revocation flag are constants: they tell the agent that even "valid" says
    // nothing about revocation.
    return {{"status", status(reports, pdf)},
            {"mode", "offline"},
            {"revocationChecked", false},
            {"signatureCount", reports.size()},
            {"signatures", std::move(signatures)}};
}

}  // namespace velmora::mcp
