// `orlenda verify` (text and JSON) and `orlenda capabilities` as processes: statuses, standard
// output and standard error, JSON read back by python3's json module.
#include "VerifyBench.hpp"

#include "core/VmLog.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace velmora::verifybench {
namespace {

// python3's reading of the output: the same text when re-encoded compactly with sorted keys.
nlohmann::json readByPython(const std::string& out) {
    // Text goes to python on standard input and comes back as python's own dump, so nlohmann
    // parses ASCII-only JSON whatever the program printed.
    test::ProcessOptions options;
    options.input = out;
    // The assertion compares bytes, so spaces after separators, unsorted keys, escaped non-ASCII
    // characters or a missing final newline fail it. For example, {"b":1,"a":2} fails because the
    // re-dump starts with "a". The assertion carries the text, so it appears in python's error
    // output and in the failure message.
    const ProcessResult r =
        test::run({"/usr/bin/python3", "-c",
                   "import json,sys; t=sys.stdin.read(); d=json.loads(t); "
                   "assert t == json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=False) + '\\n', t; "
                   "print(json.dumps(d))"},
                  options);
    EXPECT_EQ(r.exitCode, 0) << out << r.err;
    // After a failed read there may be nothing to parse, and parse would throw. The null value
    // returned here lets callers fail on their own checks instead.
    if (r.exitCode != 0) return nlohmann::json();
    return nlohmann::json::parse(r.out);
}

// SetUp writes five PDFs into a fresh directory, and the tests run the orlenda program on them as
// a child process. The tampered and changed files are copies of the valid one with a single edit,
// so a different verdict has a single cause.
class OrlendaVerify : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink is set through a static call and outlives this fixture object, so TearDown puts
        // defaultLogSink back for the tests that follow.
        VmLog::setSink({});
        valid = dir / "valid.pdf";
        test::writeFile(valid, produce(dir, "valid.pdf", testHolder()));
        const auto ca = certs::throwAwayCA(dir);
        // The holder's certificate comes from a CA made for this run, which is passed on as the
        // signer's certfile. The signature itself checks out and the chain alone lacks trust.
        const auto other = certs::issue(dir, ca, {"other", "/C=XT/CN=Other Holder", 2048, "sha256", {}, ""});
        untrusted = dir / "untrusted.pdf";
        produce(dir, "untrusted.pdf", {other.pem, other.key, ca.pem});
        tampered = dir / "tampered.pdf";
        Bytes t = test::readFile(valid);
        const std::string text(t.begin(), t.end());
        // One letter changes case in place, so the length and the byte ranges stay as they were.
        // The signature still covers the whole file, but the content digest no longer matches. The
        // phrase must stand uncompressed in the produced file for the search to find it.
        t[text.find("independent producer")] = 'I';
        test::writeFile(tampered, t);
        changed = dir / "changed.pdf";
        Bytes c = test::readFile(valid);
        // These bytes land behind the signed ranges. The digest still matches, but the signature
        // stops covering the whole file.
        append(c, bytesOf("\n% appended after signing\n"));
        test::writeFile(changed, c);
        unsigned_ = dir / "unsigned.pdf";
        test::writeText(unsigned_, "%PDF-1.7\n1 0 obj\n<</Type/Catalog>>\nendobj\ntrailer\n<</Root 1 0 R>>\n%%EOF\n");
    }
    void TearDown() override { VmLog::setSink(defaultLogSink); }

    TempDir dir;
    fs::path valid, untrusted, tampered, changed, unsigned_;
};

TEST_F(OrlendaVerify, TextForm) {
    // An expected out is compared as a prefix, since the rest of the line varies with the signing
    // time; err is compared whole.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // expected start of standard output
        std::string err;
    };
    // Opening a FIFO for reading blocks until a writer arrives. A program that opened the path
    // before looking at its type would hang on this case instead of answering "file not found".
    ASSERT_EQ(::mkfifo((dir / "fifo.pdf").c_str(), 0600), 0);
    fs::copy_file(valid, dir / "UPPER.PDF");
    test::writeText(dir / "signature.xml", "<x/>");
    // The text stops right before the signing time, which differs from run to run.
    const std::string validLine = "Signature1: VALID \u2014 ANA TESTOVA, PAdES-B-B, signed ";
    // Status 0 means the signature holds, even when the chain is not trusted. Status 2 means a
    // broken signature, a document changed after signing, or no signature at all, and status 1
    // means wrong usage or an unreadable path. The changed file therefore starts with VALID and
    // still exits with 2.
    const Case cases[] = {
        {{"verify"}, 1, "Usage: orlenda <command> [options]\n", ""},
        {{"verify", valid.string()}, 0, validLine, ""},
        {{"--quiet", "verify", valid.string(), "ignored-for-pdf"}, 0, validLine, ""},
        {{"verify", (dir / "UPPER.PDF").string()}, 0, validLine, ""},
        {{"verify", untrusted.string()}, 0, "Signature1: VALID \u2014 Other Holder", ""},
        {{"verify", tampered.string()}, 2, "Signature1: INVALID \u2014 ANA TESTOVA", ""},
        {{"verify", changed.string()}, 2, validLine, ""},
        {{"verify", unsigned_.string()}, 2, "No signatures found.\n", ""},
        {{"verify", (dir / "missing.pdf").string()}, 1, "", "error: file not found\n"},
        {{"verify", (dir / "fifo.pdf").string()}, 1, "", "error: file not found\n"},
        {{"verify", dir.path().string()}, 1, "", "error: file not found\n"},
        {{"verify", (dir / "signature.xml").string()}, 2, "No signatures found.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const ProcessResult r = orlenda(c.arguments);
        EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
        // A prefix of length zero matches any output, so the cases that expect silence need this
        // separate comparison.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(r.err, c.err);
    }
    // The changed file's line starts like the valid one's, so the closing note is what tells the
    // two apart. The same goes for the missing chain trust below.
    const ProcessResult note = orlenda({"verify", changed.string()});
    EXPECT_TRUE(note.out.ends_with(", chain trusted, document changed after signing!\n")) << note.out;
    EXPECT_TRUE(orlenda({"verify", untrusted.string()}).out.ends_with(", chain not trusted\n"));
}

TEST_F(OrlendaVerify, JSONForm) {
    test::writeText(dir / "signature.xml", "<x/>");
    test::writeText(dir / "notes.txt", "text");
    // The link points to the valid file, so its refusal below comes from the link itself and not
    // from the content behind it.
    fs::create_symlink(valid, dir / "link.pdf");
    fs::copy_file(valid, dir / "UPPER.PDF");
    // The length of covers is also the expected number of signatures, so an empty list stands for
    // a file without any.
    struct Result {
        std::vector<std::string> arguments;
        int status;
        std::string verdict;
        std::vector<bool> covers;  // per signature
    };
    // The verdict is finer than the exit status: "valid" and "unconfirmed" both exit with 0, while
    // "invalid" and "no_recognized_signature" both exit with 2.
    const Result results[] = {
        {{"verify", "--json", valid.string()}, 0, "valid", {true}},
        {{"--quiet", "verify", valid.string(), "--json"}, 0, "valid", {true}},
        {{"verify", "--json", (dir / "UPPER.PDF").string()}, 0, "valid", {true}},
        {{"verify", "--json", untrusted.string()}, 0, "unconfirmed", {true}},
        {{"verify", "--json", tampered.string()}, 2, "invalid", {true}},
        {{"verify", "--json", changed.string()}, 2, "invalid", {false}},
        {{"verify", "--json", unsigned_.string()}, 2, "no_recognized_signature", {}},
    };
    for (const Result& c : results) {
        SCOPED_TRACE(c.arguments.back());
        const ProcessResult r = orlenda(c.arguments);
        EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        const nlohmann::json j = readByPython(r.out);
        // The lookups below use operator[] on a constant value, which requires an object that
        // holds the key. A null from a failed read has to stop the test here.
        ASSERT_TRUE(j.is_object());
        EXPECT_EQ(j["schemaVersion"], 1);
        EXPECT_EQ(j["ok"], true);
        const nlohmann::json& data = j["data"];
        EXPECT_EQ(data["status"], c.verdict);
        EXPECT_EQ(data["mode"], "offline");
        EXPECT_EQ(data["revocationChecked"], false);
        EXPECT_EQ(data["signatureCount"], c.covers.size());
        // The loop indexes both lists together, so a difference in length must end the test first.
        ASSERT_EQ(data["signatures"].size(), c.covers.size());
        for (std::size_t i = 0; i < c.covers.size(); ++i) {
            const nlohmann::json& s = data["signatures"][i];
            EXPECT_EQ(s["index"], i + 1);
            EXPECT_EQ(s["kind"], "PAdES");
            EXPECT_EQ(s["level"], "PAdES-B-B");
            EXPECT_EQ(s["coversWholeFile"], c.covers[i]);
            EXPECT_EQ(s["missingDocumentCount"], 0);
            // The tampered and changed files were signed by the trusted holder, so their chain
            // stays trusted although their verdict is invalid.
            EXPECT_EQ(s["chainTrusted"], c.verdict != "unconfirmed");
            // This stays true even for the tampered file, because the key's signature is judged
            // apart from the document digest; that mismatch shows in contentIntact.
            EXPECT_EQ(s["signatureValid"], true);
            // The tampered file is invalid with full coverage, which gives false || false, so its
            // content is not intact. The changed file is invalid without coverage, which gives
            // false || true, so the signed bytes are intact and the addition is the reason for the
            // verdict.
            EXPECT_EQ(s["contentIntact"], c.verdict != "invalid" || !c.covers[i]);
            // The eight members are the ones checked above, so adding a member to the output fails
            // here until the test knows it.
            EXPECT_EQ(s.size(), 8u) << s.dump();
        }
    }

    // A refusal exits with 1 and reports twice: a JSON object with the code on standard output,
    // and the plain message on standard error.
    struct Refusal {
        std::vector<std::string> arguments;
        std::string code, message;
    };
    const std::string use = "Use orlenda verify --json <file.pdf|signature.xml> [documents_directory].";
    // The cases that share the usage text are malformed command lines: no file, a repeated or
    // unknown option, or too many operands. The others are well formed and refused for what the
    // operands are, with a message of their own.
    const Refusal refusals[] = {
        {{"verify", "--json"}, "INVALID_ARGUMENT", use},
        {{"verify", "--json", "--json", valid.string()}, "INVALID_ARGUMENT", use},
        {{"verify", "--json", "--pin-stdin", valid.string()}, "INVALID_ARGUMENT", use},
        {{"--quiet", "verify", "--json", "--quiet", valid.string()}, "INVALID_ARGUMENT", use},
        {{"verify", "--json", valid.string(), "a", "b"}, "INVALID_ARGUMENT", use},
        {{"verify", "--json", valid.string(), dir.path().string()},
         "INVALID_ARGUMENT",
         "A documents directory is only used with XML signatures."},
        {{"verify", "--json", (dir / "notes.txt").string()},
         "UNSUPPORTED",
         "Structured verification accepts PDF and XML files."},
        {{"verify", "--json", (dir / "missing.pdf").string()},
         "INPUT_UNREADABLE",
         "The input document could not be read as a regular file."},
        {{"verify", "--json", (dir / "link.pdf").string()},
         "INPUT_UNREADABLE",
         "The input document could not be read as a regular file."},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.arguments.back());
        const ProcessResult r = orlenda(c.arguments);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "error: " + c.message + "\n");
        const nlohmann::json j = readByPython(r.out);
        // The whole object is compared, so an extra member fails as surely as a wrong one.
        EXPECT_EQ(j, nlohmann::json({{"schemaVersion", 1},
                                     {"ok", false},
                                     {"error", {{"code", c.code}, {"retryable", false}, {"message", c.message}}}}));
    }
}

TEST(OrlendaCapabilities, JSONAndText) {
    const ProcessResult json = orlenda({"capabilities", "--json"});
    // Later comparisons take this output as their reference, so the test stops if it could not be
    // made.
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"capabilities", "--json", "--quiet"},
                                                                       {"--quiet", "capabilities", "--json"},
                                                                       {"--json", "capabilities"}}) {
        const ProcessResult again = orlenda(arguments);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.out, json.out) << "the same bytes whatever the order";
    }
    const nlohmann::json j = readByPython(json.out);
    // Object members compare without regard to order, but arrays do not, so the order of the
    // commands is part of what is checked. The two raw literals join into one JSON text.
    EXPECT_EQ(j,
              nlohmann::json::parse(R"({"ok":true,"schemaVersion":1,"data":{
        "product":"Orlenda","interface":"cli","platform":"linux",
        "commands":["capabilities","help","version","readers","cert","sign","xades","verify","server",)"
                                    R"("sign-hex","cms-for-hash","encrypt","decrypt","encryption-certs","remove-file"],
        "structuredOutputCommands":["capabilities","verify"],
        "documentSigning":{"available":true,"formats":["PAdES-T","XAdES-BES","XAdES-T","XAdES-C"]},
        "verification":{"available":true,"formats":["PDF","XAdES"],"requiresCard":false,"json":true},
        "mcpServerAvailable":false,"desktopApprovalBrokerAvailable":false}})"));
    // The parsed comparison above cannot see the order of members. This looks at the raw bytes,
    // where "data" sorts ahead of "ok" and "schemaVersion".
    EXPECT_TRUE(json.out.starts_with("{\"data\":{\"commands\":[\"capabilities\","));

    const ProcessResult text = orlenda({"capabilities"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_EQ(text.out,
              "Orlenda CLI capabilities (schema 1, linux)\n"
              "Commands: capabilities, help, version, readers, cert, sign, xades, verify, server, sign-hex, "
              "cms-for-hash, encrypt, decrypt, encryption-certs, remove-file\n"
              "Structured output: capabilities --json, verify --json\n"
              "Document signing: PAdES-T, XAdES-BES, XAdES-T, XAdES-C\n"
              "Verification: PDF, XAdES; offline, no card required; text and JSON output\n"
              "MCP server: unavailable; desktop approval broker: unavailable\n");
    // The quiet option leaves the requested text in place.
    EXPECT_EQ(orlenda({"--quiet", "capabilities"}).out, text.out);

    // A repeated option is an error here too, and standard output still carries a JSON error
    // object for the caller to parse.
    const ProcessResult twice = orlenda({"capabilities", "--json", "--json"});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_EQ(twice.err, "error: Use orlenda capabilities [--json] [--quiet].\n");
    EXPECT_EQ(readByPython(twice.out)["error"]["code"], "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace velmora::verifybench
