// The catalogue's shape, and the dispatcher's argument, document and verdict rules with chosen
// reports and transports behind its seams.
#include "MCPTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VelmoraMCP/MCPServer.hpp"
#include "core/CompilerQuirks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace velmora::mcp {
namespace {

namespace fs = std::filesystem;
using test::frame;
using test::request;
using Report = Validator::Report;
using velmora::test::TempDir;
using velmora::test::writeText;

// Every object schema, nested ones included, but the output schema's own {"type": "object", "oneOf": ...}.
void eachObjectSchema(const JSON& value, const std::function<void(const JSON&)>& visit) {
    // Walks the tree depth first, handing a schema to visit before its children. The walk descends
    // into every value whether or not it was visited, so the branches under a skipped "oneOf" are
    // still reached.
    if (value.is_object()) {
        // Comparing with the string "object" also skips a properties map that has an entry called
        // "type", since the value there is a schema and not a string.
        if (value.value("type", JSON()) == "object" && !value.contains("oneOf")) visit(value);
        for (const auto& [key, child] : value.items()) eachObjectSchema(child, visit);
    } else if (value.is_array()) {
        for (const JSON& child : value) eachObjectSchema(child, visit);
    }
}

TEST(MCPToolCatalogue, OrderHintsAndSchemas) {
    const JSON tools = MCPServer::tools();
    // Must stop the test on a mismatch: the loop below indexes expected by the position of the
    // tool, and a seventh tool would read past its end.
    ASSERT_EQ(tools.size(), 6u);
    // The flag is readOnlyHint, and openWorldHint is expected to be its opposite. For get_job that
    // means true and false, for cancel_job false and true.
    const std::vector<std::pair<std::string, bool>> expected = {{"capabilities", true},     {"verify_document", true},
                                                                {"prepare_signing", false}, {"sign_document", false},
                                                                {"get_job", true},          {"cancel_job", false}};
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const JSON& tool = tools[i];
        EXPECT_EQ(tool["name"], expected[i].first);
        EXPECT_EQ(tool["annotations"], JSON({{"readOnlyHint", expected[i].second},
                                             {"destructiveHint", false},
                                             {"openWorldHint", !expected[i].second}}));
        EXPECT_FALSE(tool.contains("title"));
        // An exact count, so a member added to a tool has to be considered here too.
        EXPECT_EQ(tool.size(), 5u);
        int objects = 0;
        eachObjectSchema(tool, [&](const JSON& schema) {
            ++objects;
            EXPECT_EQ(schema["additionalProperties"], false) << tool["name"];
            // A required name that is absent from properties could never be supplied, because
            // additional properties are forbidden.
            for (const JSON& name : schema["required"]) EXPECT_TRUE(schema["properties"].contains(name));
        });
        // Without this floor the checks in the visitor would pass unnoticed if the walk found no
        // schemas.
        EXPECT_GE(objects, 4);
        // Branch 0 describes success and branch 1 failure. The constant "ok" tells them apart, so
        // an answer cannot match both.
        const JSON& oneOf = tool["outputSchema"]["oneOf"];
        EXPECT_EQ(oneOf[0]["properties"]["ok"], JSON({{"const", true}}));
        EXPECT_EQ(oneOf[1]["properties"]["ok"], JSON({{"const", false}}));
        EXPECT_EQ(oneOf[0]["properties"]["schemaVersion"], JSON({{"const", 1}}));
        EXPECT_EQ(oneOf[1]["properties"]["error"]["properties"]["message"]["maxLength"], 128);
    }
    EXPECT_EQ(tools[0]["inputSchema"]["properties"], JSON::object());
    EXPECT_EQ(tools[0]["inputSchema"]["required"], JSON::array());
    // The fixed indices from here on rely on the order checked in the loop: 1 is verify_document
    // and 4 is get_job.
    const JSON& input = tools[1]["inputSchema"]["properties"]["input"];
    EXPECT_EQ(input["properties"]["relativePath"]["maxLength"], 1024);
    EXPECT_EQ(input["properties"]["rootId"]["maxLength"], 64);
    const JSON& job = tools[4]["outputSchema"]["oneOf"][0]["properties"]["data"];
    // errorCode is declared but not required, so a job can be reported without one.
    EXPECT_TRUE(job["properties"].contains("errorCode"));
    EXPECT_EQ(job["required"], JSON::array({"jobId", "state"}));
    EXPECT_EQ(tools[1]["outputSchema"]["oneOf"][0]["properties"]["data"]["required"],
              JSON::array({"status", "mode", "revocationChecked", "signatureCount", "signatures"}));
}

// Written from the tool descriptions by someone who has not read the catalogue's code.
TEST(MCPToolCatalogue, MatchesTheGoldenListing) {
    const fs::path golden = velmora::test::fixture("mcp/golden-tools-list.json");
    ASSERT_TRUE(fs::exists(golden)) << golden;
    const JSON expected = JSON::parse(velmora::test::readText(golden));
    const MCPServer withUnattended({}, nullptr, nullptr);
    // Goes through a real tools/list request, so the members around the list can be compared as
    // well, which the static tools() would not show.
    const auto answer = withUnattended.handle(frame(request(1, "tools/list").dump()));
    ASSERT_TRUE(answer);
    JSON result = JSON::parse(answer->begin(), answer->end())["result"];
    // The golden file may hold the whole result or only its list of tools.
    if (expected.is_array())
        EXPECT_EQ(result["tools"], expected);
    else
        EXPECT_EQ(result, expected) << result.dump();
}

// Reports chosen by the test; records what it was asked.
class ChosenReports : public MCPDocumentVerifier {
public:
    std::vector<Report> pdfReports;
    // By default no signatures are found. The overrides that call this are noexcept, so an
    // exception from a test's function would end the process instead of failing the test.
    std::function<std::vector<Report>(const std::map<std::string, Bytes>&)> xadesReports =
        [](const std::map<std::string, Bytes>&) { return std::vector<Report>{}; };
    // One entry for each pass over an XML document, holding the detached files supplied to it. The
    // recorders are mutable because the verifier's methods are const.
    mutable std::vector<std::map<std::string, Bytes>> xadesCalls;
    mutable int pdfCalls = 0;

    std::vector<Report> validatePDF(ByteView) const noexcept override {
        ++pdfCalls;
        return pdfReports;
    }
    std::vector<Report> validateXAdES(ByteView, const std::map<std::string, Bytes>& files) const noexcept override {
        // Recorded before the chosen function runs, so the size of the list is the number of
        // passes and its first entry is the pass made without files.
        xadesCalls.push_back(files);
        return xadesReports(files);
    }
};

class RecordingBroker : public MCPApprovalTransport {
public:
    std::vector<std::pair<std::string, Bytes>> prepared;
    std::vector<std::pair<std::string, bool>> jobs;
    bool available() const override { return true; }
    JSON prepare(ByteView pdf, const std::string& name) override {
        // The bytes are copied because the view does not own them and the test looks at them after
        // the call has ended.
        prepared.emplace_back(name, Bytes(pdf.begin(), pdf.end()));
        return {{"jobId", "J"}, {"state", "awaiting_user"}};
    }
    // Both get_job and cancel_job end up here, and only the flag tells them apart. The call is
    // recorded before the throw, so a refused job still shows up in jobs.
    JSON job(const std::string& id, bool cancel) override {
        jobs.emplace_back(id, cancel);
        if (id == "gone") throw MCPFailure(MCPFailure::Kind::unknownJob);
        return {{"jobId", id}, {"state", "awaiting_user"}, {"cancellationRequested", cancel}};
    }
    void disconnect() noexcept override {}
};

// Builds a report whose only problems are the ones named in the arguments. With intact false and
// "a.txt" missing, the absent file alone explains the failure and the verdict is incomplete; with
// intact false and nothing missing, it is invalid.
Report report(bool intact, bool valid, bool trusted, std::vector<std::string> missing = {}, bool wholeFile = true) {
    Report r;
    r.coversWholeFile = wholeFile;
    r.kind = "PAdES";
    r.level = "PAdES-B-T";
    r.contentIntact = intact;
    // What could be checked is intact unless a case says otherwise.
    r.contentIntactApartFromMissing = true;
    r.signatureValid = valid;
    r.chainTrusted = trusted;
    r.missingDetachedReferences = std::move(missing);
    return r;
}

// A small document tree, three roots over it and replaceable collaborators. The verifier is shared
// with the servers, so a test can change its reports before a call and read its records
// afterwards. broker stays null unless a test sets it.
struct Bench {
    TempDir dir;
    std::shared_ptr<ChosenReports> verifier = std::make_shared<ChosenReports>();
    std::shared_ptr<RecordingBroker> broker;
    MCPServer::Roots roots;

    Bench() {
        fs::create_directories(dir / "docs/sub");
        fs::create_directories(dir / "detached");
        fs::create_directories(dir / "other");
        // The documents differ in one property at a time: almost.pdf has the right name but no
        // dash in its header, noext has a proper header but no extension, and UPPER.PDF differs in
        // case.
        writeText(dir / "docs/a.pdf", "%PDF-1.7\nbody");
        writeText(dir / "docs/sub/UPPER.PDF", "%PDF-1.4\n");
        // std::filesystem regards ".pdf" as a name without an extension, so a check built on
        // extension() would reject this file, while the dispatcher is expected to accept it.
        writeText(dir / "docs/.pdf", "%PDF-1.4\n");
        writeText(dir / "docs/almost.pdf", "%PDF1.7\n");
        // Exactly 15 bytes long. The detached budget test counts on that length, so changing this
        // text means changing the sizes there.
        writeText(dir / "docs/s.xml", "<ds:Signature/>");
        writeText(dir / "docs/notes.txt", "text");
        writeText(dir / "docs/noext", "%PDF-1.7\n");
        roots["docs"] = std::make_shared<const TrustedRoot>((dir / "docs").string(), false);
        roots["detached"] = std::make_shared<const TrustedRoot>((dir / "detached").string(), false);
        roots["other"] = std::make_shared<const TrustedRoot>((dir / "other").string(), false);
    }

    // Sends one tools/call and reduces the reply to what the tests compare: the data on success,
    // or the bare error code as a JSON string on failure. It also checks on every call that the
    // text form and isError agree with the structured content.
    JSON call(const std::string& tool, const JSON& arguments) {
        // A new server for each call picks up a broker assigned since the last one; nothing kept
        // inside a server carries over between calls.
        const MCPServer server(roots, broker, nullptr, verifier);
        const auto answer =
            server.handle(frame(request(1, "tools/call", {{"name", tool}, {"arguments", arguments}}).dump()));
        if (!answer) return JSON("(no reply)");
        const JSON reply = JSON::parse(answer->begin(), answer->end());
        const JSON& content = reply["result"]["structuredContent"];
        // The text form is always the compact, key-sorted JSON of the structured content.
        EXPECT_EQ(reply["result"]["content"][0]["text"], content.dump());
        EXPECT_EQ(reply["result"]["isError"], !content["ok"].get<bool>());
        return content["ok"] == true ? content["data"] : JSON(content["error"]["code"]);
    }
};

// A well-formed input object. Cases that need a missing member or a wrong type write the object
// out themselves.
JSON input(const std::string& root, const std::string& path) { return {{"rootId", root}, {"relativePath", path}}; }

TEST(MCPToolDispatcher, Capabilities) {
    Bench b;
    // A tool without parameters still refuses arguments it does not know.
    EXPECT_EQ(b.call("capabilities", {{"x", 1}}), "INVALID_ARGUMENT");
    const JSON data = b.call("capabilities", JSON::object());
    // The roots appear by identifier only, without their directories, and in sorted order although
    // "docs" was added first. With no broker set, its flag is false.
    EXPECT_EQ(data, JSON({{"product", "Orlenda"},
                          {"protocolVersion", "2026-07-28"},
                          {"rootIds", {"detached", "docs", "other"}},
                          {"verificationFormats", {"PDF", "XAdES"}},
                          {"desktopApprovalBrokerAvailable", false},
                          {"signingFormat", "PAdES-T"},
                          {"unattendedSigningAvailable", false}}));
    b.broker = std::make_shared<RecordingBroker>();
    EXPECT_EQ(b.call("capabilities", JSON::object())["desktopApprovalBrokerAvailable"], true);
}

TEST(MCPToolDispatcher, ArgumentAndDocumentRules) {
    // No broker is set, so the table also shows the order of checks: "not valid" as a job
    // identifier and almost.pdf as a document are refused for what they are, and
    // BROKER_UNAVAILABLE appears only when the arguments and the document are good.
    Bench b;
    struct Case {
        std::string tool;
        JSON arguments;
        std::string failure;
    };
    const JSON format = "PAdES-T";
    // A missing file and a path that climbs out with ".." get the same PATH_DENIED, even though
    // "../docs/a.pdf" would lead back to an existing document. A detached root is refused for a
    // PDF even when the root exists.
    const std::vector<Case> cases = {
        {"verify_document", JSON::object(), "INVALID_ARGUMENT"},
        {"verify_document", {{"input", input("docs", "a.pdf")}, {"extra", 1}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", "docs/a.pdf"}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", {{"rootId", "docs"}}}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", {{"rootId", "docs"}, {"relativePath", "a.pdf"}, {"x", 1}}}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", input("nowhere", "a.pdf")}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", input("do cs", "a.pdf")}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", {{"rootId", 1}, {"relativePath", "a.pdf"}}}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", {{"rootId", "docs"}, {"relativePath", 7}}}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", input("docs", "notes.txt")}}, "UNSUPPORTED"},
        {"verify_document", {{"input", input("docs", "noext")}}, "UNSUPPORTED"},
        {"verify_document", {{"input", input("docs", "missing.pdf")}}, "PATH_DENIED"},
        {"verify_document", {{"input", input("docs", "../docs/a.pdf")}}, "PATH_DENIED"},
        {"verify_document", {{"input", input("docs", "a.pdf")}, {"detachedRootId", "detached"}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", input("docs", "s.xml")}, {"detachedRootId", "nowhere"}}, "INVALID_ARGUMENT"},
        {"verify_document", {{"input", input("docs", "s.xml")}, {"detachedRootId", 3}}, "INVALID_ARGUMENT"},
        {"prepare_signing", {{"input", input("docs", "a.pdf")}}, "INVALID_ARGUMENT"},
        {"prepare_signing", {{"input", input("docs", "a.pdf")}, {"format", "PAdES-B"}}, "INVALID_ARGUMENT"},
        {"prepare_signing", {{"input", input("docs", "s.xml")}, {"format", format}}, "UNSUPPORTED"},
        {"prepare_signing", {{"input", input("docs", "almost.pdf")}, {"format", format}}, "UNSUPPORTED"},
        {"prepare_signing", {{"input", input("docs", "a.pdf")}, {"format", format}}, "BROKER_UNAVAILABLE"},
        {"get_job", {{"jobId", "J"}}, "BROKER_UNAVAILABLE"},
        {"get_job", {{"jobId", "not valid"}}, "INVALID_ARGUMENT"},
        {"get_job", {{"jobId", 5}}, "INVALID_ARGUMENT"},
        {"cancel_job", JSON::object(), "INVALID_ARGUMENT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(b.call(c.tool, c.arguments), c.failure) << c.tool << " " << c.arguments.dump();
    // None of the refusals above may reach the PDF verifier. This has to be checked before the two
    // accepted paths below, which do call it.
    EXPECT_EQ(b.verifier->pdfCalls, 0);
    // Upper-case and bare extensions are PDFs too.
    for (const char* path : {"sub/UPPER.PDF", ".pdf"})
        EXPECT_EQ(b.call("verify_document", {{"input", input("docs", path)}})["status"], "no_recognized_signature");
}

TEST(MCPToolDispatcher, SigningAndJobsGoToTheBroker) {
    Bench b;
    b.broker = std::make_shared<RecordingBroker>();
    EXPECT_EQ(b.call("prepare_signing", {{"input", input("docs", "sub/UPPER.PDF")}, {"format", "PAdES-T"}}),
              JSON({{"jobId", "J"}, {"state", "awaiting_user"}}));
    ASSERT_EQ(b.broker->prepared.size(), 1u);
    // Only the last component of the relative path is passed on as the name; the folder "sub" is
    // dropped.
    EXPECT_EQ(b.broker->prepared[0].first, "UPPER.PDF");
    EXPECT_EQ(b.broker->prepared[0].second, bytesOf("%PDF-1.4\n"));
    // Digits, a hyphen and an underscore are allowed in a job identifier, in contrast to the space
    // refused in the table of argument rules.
    EXPECT_EQ(b.call("cancel_job", {{"jobId", "J-1_x"}})["cancellationRequested"], true);
    // The failure thrown by the broker comes back as the tool's error code, not as a protocol
    // error.
    EXPECT_EQ(b.call("get_job", {{"jobId", "gone"}}), "UNKNOWN_JOB");
    EXPECT_EQ(b.broker->jobs, (std::vector<std::pair<std::string, bool>>{{"J-1_x", true}, {"gone", false}}));
}

// The rules over all reports, through the XML path (where detached documents can be missing) and the
// PDF path (where the signed bytes must also cover the whole file).
TEST(MCPToolDispatcher, VerdictOverAllReports) {
    struct Case {
        std::vector<Report> reports;
        std::string status;
    };
    // These hold for both formats. The worst report decides: one bad signature makes the document
    // invalid beside a good one, and one untrusted chain makes it unconfirmed. No reports at all
    // is a status of its own, not an error.
    const std::vector<Case> either = {
        {{}, "no_recognized_signature"},
        {{report(true, true, true)}, "valid"},
        {{report(true, true, false)}, "unconfirmed"},
        {{report(true, true, true), report(true, false, true)}, "invalid"},
        {{report(false, true, true)}, "invalid"},
        {{report(true, true, true), report(true, true, false)}, "unconfirmed"},
    };
    // "a.txt" is missing and, apart from that, something that could be checked does not match.
    // Only the second flag separates this from the incomplete case.
    Report changedBesidesMissing = report(false, true, true, {"a.txt"});
    changedBesidesMissing.contentIntactApartFromMissing = false;
    // Incomplete ranks between invalid and unconfirmed: a missing file outweighs an untrusted
    // chain in the second case, but does not excuse the bad signature in the third.
    const std::vector<Case> xml = {
        {{report(false, true, true, {"a.txt"})}, "incomplete"},
        {{report(true, true, true, {"a.txt"}), report(true, true, false)}, "incomplete"},
        {{report(false, false, true, {"a.txt"})}, "invalid"},
        // A supplied file or the signed properties changed: missing files do not excuse it.
        {{changedBesidesMissing}, "invalid"},
        {{report(true, true, true), changedBesidesMissing}, "invalid"},
    };
    // Bytes after the signed ones: the file as it is was not signed, unless another signature covers it.
    const std::vector<Case> pdf = {
        {{report(true, true, true, {}, false)}, "invalid"},
        {{report(true, true, true, {}, false), report(true, true, false, {}, false)}, "invalid"},
        {{report(true, true, true, {}, false), report(true, true, true)}, "valid"},
        {{report(true, true, true, {}, false), report(true, true, false)}, "unconfirmed"},
    };
    // Runs one case on a fresh Bench, with the same reports on both paths, so that only the choice
    // of a.pdf or s.xml decides which rules apply.
    const auto check = [](const Case& c, bool asPDF) {
        Bench b;
        b.verifier->pdfReports = c.reports;
        b.verifier->xadesReports = [&](const std::map<std::string, Bytes>&) { return c.reports; };
        const JSON data = b.call("verify_document", {{"input", input("docs", asPDF ? "a.pdf" : "s.xml")}});
        EXPECT_EQ(data["status"], c.status) << (asPDF ? "PDF " : "XML ") << data.dump();
        // Every report counts, including those that make the document invalid.
        EXPECT_EQ(data["signatureCount"], c.reports.size());
        EXPECT_EQ(data["mode"], "offline");
        EXPECT_EQ(data["revocationChecked"], false);
        for (std::size_t i = 0; i < c.reports.size(); ++i) {
            // The index starts at 1. The entry is compared whole, so it must give the number of
            // missing documents without their names and must not reveal whether the signature
            // covers the file.
            EXPECT_EQ(data["signatures"][i],
                      JSON({{"index", i + 1},
                            {"kind", "PAdES"},
                            {"level", "PAdES-B-T"},
                            {"contentIntact", c.reports[i].contentIntact},
                            {"signatureValid", c.reports[i].signatureValid},
                            {"chainTrusted", c.reports[i].chainTrusted},
                            {"missingDocumentCount", c.reports[i].missingDetachedReferences.size()}}));
        }
    };
    for (const Case& c : either) {
        check(c, true);
        check(c, false);
    }
    for (const Case& c : xml) check(c, false);
    // Coverage is judged over all reports. A first signature that stops short is accepted once a
    // second covers the whole file, giving valid; if that second one has an untrusted chain, the
    // result drops to unconfirmed.
    for (const Case& c : pdf) check(c, true);
}

TEST(MCPToolDispatcher, SignatureCountLimit) {
    Bench b;
    // 64 signatures are still reported in full. The 65th, added below, turns the whole answer into
    // an error rather than a shortened list.
    b.verifier->pdfReports.assign(64, report(true, true, true));
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "a.pdf")}})["signatureCount"], 64);
    b.verifier->pdfReports.push_back(report(true, true, true));
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "a.pdf")}}), "LIMIT_EXCEEDED");
}

// Coverage of the file is a PDF matter: an XAdES report never fails on it.
TEST(MCPToolDispatcher, WholeFileRuleOnlyForPDF) {
    Bench b;
    b.verifier->xadesReports = [](const std::map<std::string, Bytes>&) {
        return std::vector<Report>{report(true, true, true, {}, false)};
    };
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "s.xml")}})["status"], "valid");
    // The same report that passed as XML above now fails, so the difference comes from the path
    // taken and not from the report.
    b.verifier->pdfReports = {report(true, true, true, {}, false)};
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "a.pdf")}})["status"], "invalid");
}

TEST(MCPToolDispatcher, XMLRefusedBeforeAnyParser) {
    Bench b;
    // Keywords are recognized in any mix of case. In the third text the byte C3 opens a two-byte
    // UTF-8 sequence that 28 cannot continue. The last one spells ENTITY with a dotless i, U+0131,
    // whose upper-case form is a plain I.
    for (const std::string& xml : {std::string("<!doctype x><ds:Signature/>"), std::string("<x><!EnTiTy a 'b'></x>"),
                                   std::string("<x>\xC3\x28</x>"), std::string("<!ENT\xC4\xB1TY x>")}) {
        writeText(b.dir / "docs/bad.xml", xml);
        EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "bad.xml")}}), "UNSUPPORTED") << xml;
    }
    // The verifier was never called, so the refusals come from the dispatcher's own look at the
    // bytes.
    EXPECT_TRUE(b.verifier->xadesCalls.empty());
}

TEST(MCPToolDispatcher, DetachedDocumentsReadWithinTheBudget) {
    Bench b;
    writeText(b.dir / "detached/one.txt", "first");
    writeText(b.dir / "detached/two.txt", "second");
    // Every document is missing until it is supplied.
    b.verifier->xadesReports = [](const std::map<std::string, Bytes>& files) {
        std::vector<std::string> missing;
        for (const char* name : {"one.txt", "two.txt", "absent.txt"})
            if (files.count(name) == 0) missing.push_back(name);
        // The content counts as intact only once nothing is missing, so the status follows from
        // which files were supplied.
        return std::vector<Report>{report(missing.empty(), true, true, missing)};
    };
    const JSON data = b.call("verify_document", {{"input", input("docs", "s.xml")}, {"detachedRootId", "detached"}});
    EXPECT_EQ(data["status"], "incomplete");
    EXPECT_EQ(data["signatures"][0]["missingDocumentCount"], 1);
    // The first pass runs without files to learn which names are missing, and the second gets
    // those that could be read. "absent.txt" does not exist and is left out, so one of three stays
    // missing and the verdict is incomplete rather than an error.
    ASSERT_EQ(b.verifier->xadesCalls.size(), 2u);
    EXPECT_TRUE(b.verifier->xadesCalls[0].empty());
    EXPECT_EQ(b.verifier->xadesCalls[1],
              (std::map<std::string, Bytes>{{"one.txt", bytesOf("first")}, {"two.txt", bytesOf("second")}}));

    // Without a detached root nothing is read and the first pass stands.
    b.verifier->xadesCalls.clear();
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "s.xml")}})["signatures"][0]["missingDocumentCount"],
              3);
    EXPECT_EQ(b.verifier->xadesCalls.size(), 1u);

    // Nothing readable: no second pass. The detached root's name need not be an identifier the agent could give.
    b.verifier->xadesCalls.clear();
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "s.xml")}, {"detachedRootId", "other"}})["status"],
              "incomplete");
    EXPECT_EQ(b.verifier->xadesCalls.size(), 1u);
}

TEST(MCPToolDispatcher, DetachedBudgetAndNameLimit) {
    Bench b;
    // The XML and the detached files share 8 MiB: names are read in ascending order while they fit.
    const std::int64_t xmlSize = 15;
    // The budget is 8388608 bytes. After 15 for the XML and 4194304 for a.bin, 4194289 remain.
    // b.bin has 4194290, one too many, and is skipped; c.bin has exactly 4194289 and still fits.
    // So a file that is too large does not end the reading.
    writeText(b.dir / "detached/a.bin", std::string(4 * 1024 * 1024, 'a'));
    writeText(b.dir / "detached/b.bin", std::string(4 * 1024 * 1024 - xmlSize + 1, 'b'));
    writeText(b.dir / "detached/c.bin", std::string(4 * 1024 * 1024 - xmlSize - 0, 'c'));
    b.verifier->xadesReports = [](const std::map<std::string, Bytes>& files) {
        std::vector<std::string> missing;
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            if (files.count(name) == 0) missing.push_back(name);
        return std::vector<Report>{report(true, true, true, missing)};
    };
    // The answer is not needed; what counts is the set of files handed to the second pass.
    b.call("verify_document", {{"input", input("docs", "s.xml")}, {"detachedRootId", "detached"}});
    ASSERT_EQ(b.verifier->xadesCalls.size(), 2u);
    std::vector<std::string> read;
    // Walking the map gives the names in ascending order, which the comparison below relies on.
    for (const auto& [name, bytes] : b.verifier->xadesCalls[1]) read.push_back(name);
    EXPECT_EQ(read, (std::vector<std::string>{"a.bin", "c.bin"}));

    b.verifier->xadesCalls.clear();
    // The first report misses f0 to f19 and the second f10 to f32. The ten names they share are
    // the same documents, which leaves 33 distinct ones.
    b.verifier->xadesReports = [](const std::map<std::string, Bytes>&) {
        std::vector<std::string> missing;
        VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
        for (int i = 0; i < 33; ++i) missing.push_back("f" + std::to_string(i));
        VELMORA_GCC12_BOGUS_RESTRICT_END
        return std::vector<Report>{report(true, true, true, {missing.begin(), missing.begin() + 20}),
                                   report(true, true, true, {missing.begin() + 10, missing.end()})};
    };
    EXPECT_EQ(b.call("verify_document", {{"input", input("docs", "s.xml")}, {"detachedRootId", "detached"}}),
              "LIMIT_EXCEEDED");
    // Too many names are refused right after the first pass, so no second pass takes place.
    EXPECT_EQ(b.verifier->xadesCalls.size(), 1u);
}

}  // namespace
}  // namespace velmora::mcp
