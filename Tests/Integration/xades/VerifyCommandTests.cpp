// `orlenda verify` of XML signatures as a process: the text line and the JSON envelope, detached
// documents read beneath the named folder (or the working folder) without following links.
#include "XAdESBench.hpp"

#include "core/Base64.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::xadesbench;
using test::ScopedEnv;
using Format = XAdESSigner::Format;
using SigType = XAdESSigner::SigType;

namespace {

// Runs the verify command as a child process and judges it by exit code and standard output alone.
// The fixture lays out two documents and one detached signature over both; a test then removes,
// edits, moves or links files and runs the command again. Changes made on disk stay for the rest
// of that test, so the order of its steps matters. Exit code 0 goes with a valid result, and 2
// with an incomplete, invalid or unsigned one. The helper fixes the time zone so that the printed
// signing time can be compared literally.
ProcessResult orlenda(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    std::vector<std::string> argv = {ORLENDA_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.env["TZ"] = "UTC";
    return test::run(argv, options);
}

// Output that does not parse is recorded as a failure together with both streams, and a null value
// comes back instead of an exception.
nlohmann::json envelope(const ProcessResult& r) {
    try {
        return nlohmann::json::parse(r.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "not JSON: " << r.out << r.err;
        return {};
    }
}

class XAdESVerifyCommand : public ::testing::Test {
protected:
    // Must stay the first member: docs and signature below are built from it, and members are
    // initialized in declaration order.
    TempDir dir;
    // Holds characters that XML must escape, spaces and a two-byte UTF-8 letter, so the name has
    // to survive being written into the signature and matched to a file again. The hex escape ends
    // at the dot; a digit or a letter from a to f there would be taken into it.
    const std::string name = "act & <annex> \"2\" \xC8\x99.txt";
    fs::path docs = dir / "docs";
    fs::path signature = dir / "sig.xml";

    void SetUp() override {
        fs::create_directories(docs);
        test::writeText(docs / name, "the signed act\n");
        test::writeText(docs / "plain.txt", "plain\n");
        // The signature covers both files, so they are written first, and a folder with neither of
        // them gives a missing count of 2.
        test::writeFile(signature, test::xades::softwareXAdES(dir, {docs / name, docs / "plain.txt"}, Format::t,
                                                              SigType::detached));
    }
};

}  // namespace

TEST_F(XAdESVerifyCommand, TextForm) {
    // Compared as a whole line, line feed included, so a change of wording, order or time zone
    // shows up here.
    const std::string valid = "Signature-" + test::xades::kUUID +
                              ": VALID \u2014 ANA TESTOVA, XAdES-T, signed Mar 1, 2025, 12:05:09, tst present (not "
                              "checked), chain trusted\n";
    ProcessResult r = orlenda({"verify", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, valid);

    ProcessOptions inDocs;
    // The signature lies one level above docs, so this run would not find the documents by looking
    // beside the signature.
    inDocs.cwd = docs;
    r = orlenda({"verify", signature.string()}, inDocs);
    EXPECT_EQ(r.exitCode, 0) << "the working folder is the default";
    EXPECT_EQ(r.out, valid);

    // This folder is never created. A folder that does not exist is reported as missing documents.
    r = orlenda({"verify", signature.string(), (dir / "elsewhere").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find(": INCOMPLETE \u2014 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", original document unavailable"), std::string::npos) << r.out;

    // One changed byte of a detached file: the content is modified, the signature itself is valid.
    std::string text = test::readText(docs / "plain.txt");
    // Turns "plain" into "Plain": the length stays the same, so the digest has to reveal the
    // change.
    text[0] = 'P';
    test::writeText(docs / "plain.txt", text);
    r = orlenda({"verify", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find(": INVALID \u2014 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", content modified!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bad signature"), std::string::npos) << r.out;

    // Not an XML signature at all.
    test::writeText(dir / "notes.txt", "hello");
    r = orlenda({"verify", (dir / "notes.txt").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "No signatures found.\n");
}

TEST_F(XAdESVerifyCommand, JSONForm) {
    ProcessResult r = orlenda({"verify", "--json", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    nlohmann::json e = envelope(r);
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["data"]["status"], "valid");
    EXPECT_EQ(e["data"]["mode"], "offline");
    EXPECT_EQ(e["data"]["revocationChecked"], false);
    EXPECT_EQ(e["data"]["signatureCount"], 1);
    // Refers into e, so it must not be used once e is assigned again below.
    const auto& s = e["data"]["signatures"][0];
    // The reported index counts from 1, although the array is read from 0.
    EXPECT_EQ(s["index"], 1);
    EXPECT_EQ(s["kind"], "XAdES");
    EXPECT_EQ(s["level"], "XAdES-T");
    EXPECT_EQ(s["contentIntact"], true);
    EXPECT_EQ(s["signatureValid"], true);
    EXPECT_EQ(s["chainTrusted"], true);
    EXPECT_EQ(s["missingDocumentCount"], 0);

    r = orlenda({"verify", "--json", signature.string(), (dir / "elsewhere").string()});
    EXPECT_EQ(r.exitCode, 2);
    e = envelope(r);
    EXPECT_EQ(e["data"]["status"], "incomplete");
    EXPECT_EQ(e["data"]["signatures"][0]["missingDocumentCount"], 2);

    // The extension is compared without case; a directory is accepted for XML only.
    fs::copy_file(signature, dir / "SIG.XML");
    // The copy has the same bytes, so the name is all that differs from the first run.
    r = orlenda({"verify", "--json", (dir / "SIG.XML").string(), docs.string()});
    EXPECT_EQ(envelope(r)["data"]["status"], "valid");

    std::string text = test::readText(docs / name);
    // Flips the case bit of the second letter: 'h' (0x68) becomes 'H' (0x48), and the length is
    // kept.
    text[1] ^= 0x20;
    test::writeText(docs / name, text);
    r = orlenda({"verify", "--json", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(envelope(r)["data"]["status"], "invalid");

    test::writeText(dir / "empty.xml", "<root/>");
    // Well-formed XML without a signature gets its own status and a count of 0, not "invalid".
    r = orlenda({"verify", "--json", (dir / "empty.xml").string()});
    EXPECT_EQ(r.exitCode, 2);
    e = envelope(r);
    EXPECT_EQ(e["data"]["status"], "no_recognized_signature");
    EXPECT_EQ(e["data"]["signatureCount"], 0);
}

// One file missing and the other changed after signing: the change is still found and shown, not
// hidden behind "incomplete".
TEST_F(XAdESVerifyCommand, AMissingFileDoesNotHideAChangedOne) {
    // The file removed is the one handed to the signer first, and the one changed below came
    // second.
    fs::remove(docs / name);
    std::string text = test::readText(docs / "plain.txt");
    text[0] = 'P';
    test::writeText(docs / "plain.txt", text);
    ProcessResult r = orlenda({"verify", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find(": INVALID \u2014 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", original document unavailable, content modified!"), std::string::npos) << r.out;
    r = orlenda({"verify", "--json", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 2);
    const auto e = envelope(r);
    EXPECT_EQ(e["data"]["status"], "invalid");
    EXPECT_EQ(e["data"]["signatures"][0]["contentIntact"], false);
    // The changed file is present, so it does not add to the missing count.
    EXPECT_EQ(e["data"]["signatures"][0]["missingDocumentCount"], 1);
}

// A detached document reached through a symbolic link is not read: it counts as missing.
TEST_F(XAdESVerifyCommand, ALinkedDetachedDocumentCountsAsMissing) {
    const fs::path real = dir / "real";
    fs::create_directories(real);
    fs::rename(docs / "plain.txt", real / "plain.txt");
    // The target still has the signed bytes. Following the link would therefore give "valid", and
    // "incomplete" proves that it was not followed.
    fs::create_symlink(real / "plain.txt", docs / "plain.txt");
    ProcessResult r = orlenda({"verify", signature.string(), docs.string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("INCOMPLETE"), std::string::npos) << r.out;
    r = orlenda({"verify", "--json", signature.string(), docs.string()});
    const auto e = envelope(r);
    EXPECT_EQ(e["data"]["status"], "incomplete");
    EXPECT_EQ(e["data"]["signatures"][0]["missingDocumentCount"], 1);

    // A linked folder named as the documents directory is followed (it is the user's own path).
    fs::remove(docs / "plain.txt");
    // Removing the link left its target in place, so the real file can move back and both
    // documents are regular files again.
    fs::rename(real / "plain.txt", docs / "plain.txt");
    fs::create_directory_symlink(docs, dir / "docs-link");
    r = orlenda({"verify", signature.string(), (dir / "docs-link").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(XAdESVerifyCommand, EnvelopedAndWrappedDocuments) {
    const Bytes xml = test::xades::softwareXAdES(dir, {docs / "plain.txt"}, Format::bes, SigType::enveloping);
    test::writeFile(dir / "env.xml", xml);
    // No folder is named, because an enveloping signature carries its document inside itself.
    ProcessResult r = orlenda({"verify", "--json", (dir / "env.xml").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(envelope(r)["data"]["status"], "valid");

    std::string text(textOf(xml));
    // If this text is not found, substr throws and the test fails instead of going on with an
    // unchanged document.
    const auto at = text.find("<ds:Object Encoding");
    const std::string object = text.substr(at, text.find("</ds:Signature>") - at);
    // The signed object is kept whole inside a comment, and a live one with the same start tag but
    // other content takes its place. The verifier must digest the live element, not the original
    // text that is still in the file.
    text.replace(at, object.size(),
                 "<!--" + object + "-->" + object.substr(0, object.find('>') + 1) + base64Encode(bytesOf("other")) +
                     "</ds:Object>");
    test::writeText(dir / "wrapped.xml", text);
    r = orlenda({"verify", (dir / "wrapped.xml").string()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find(", content modified!"), std::string::npos) << r.out;
}
