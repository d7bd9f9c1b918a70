// The XAdES signer against independent readers: python3-lxml for what the document says and for the
// canonical forms the callbacks must receive, xmllint for the document's own canonical form, and
// xmlsec1 for every reference and the signature. Signed with a key of the test PKI through openssl.
#include "signing/XAdESSigner.hpp"

#include "XAdESPeers.hpp"
#include "core/Base64.hpp"
#include "core/CardError.hpp"
#include "core/ChainCerts.hpp"
#include "signing/TrustServices.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmora;
using namespace velmora::test;
using namespace velmora::test::xades;

namespace {

using Format = XAdESSigner::Format;
using SigType = XAdESSigner::SigType;

// Signs small files through XAdESSigner and compares the document with what outside tools read in
// it. The fixture's sign() wraps the signing, time-stamp and OCSP callbacks and records their
// order and input, which tests then hold against the canonical forms from facts(). A fixed UUID
// and clock make Ids and signing time predictable, so expected values are built from this
// constant. Tests that need other callbacks, contents already in memory or a foreign key call the
// signer directly. The tests at the end cover its static functions without the fixture.
const std::string U = kUUID;

class XAdESSignerTest : public ::testing::Test {
protected:
    // softwareSigner keeps a reference to this folder, so it has to outlive every signer a test
    // makes from it.
    TempDir dir;
    ScopedEnv zone{"TZ", "EET-2"};
    // The certificate and the key below belong together. A test that replaces one and signs
    // through sign() must replace the other too, or the signature will not match the embedded
    // certificate.
    Bytes certificate = readFile(pki("holder.der"));
    std::string key = "holder.key.pem";

    // Writes a file below the temporary folder and returns its path. The folder may be nested or
    // contain odd characters, which lets a test tell the full path from the last component.
    fs::path file(const std::string& name, const std::string& content, const std::string& folder = "in") {
        fs::create_directories(dir / folder);
        const fs::path p = dir.path() / folder / name;
        writeText(p, content);
        return p;
    }

    // Signs with the holder's key; records what each callback received.
    Bytes sign(const std::vector<fs::path>& files, Format format, SigType type, DigestAlgorithm digest,
               const std::vector<Bytes>& chain = {}, XAdESSigner::TSABlock tsa = {}, XAdESSigner::OCSPBlock ocsp = {}) {
        const auto signer = softwareSigner(dir, digest, key);
        return XAdESSigner(fixedEnvironment())
            .sign(
                files, format, type, digest, certificate, chain,
                [&](ByteView signedInfo) {
                    // Recorded before the work is done, so a callback that throws still leaves its
                    // entry in calls.
                    calls.push_back("sign");
                    signedInfoGiven = std::string(textOf(signedInfo));
                    return signer(signedInfo);
                },
                [&](ByteView signatureValue) {
                    calls.push_back("tsa");
                    signatureValueGiven = std::string(textOf(signatureValue));
                    // A test that passes no time-stamp callback gets a tiny fixed DER value as
                    // token, enough where the token's content is not examined.
                    return tsa ? tsa(signatureValue) : Bytes{0x30, 0x03, 0x02, 0x01, 0x00};
                },
                [&](const std::optional<Bytes>& issuer, ByteView cert) -> std::optional<Bytes> {
                    calls.push_back("ocsp");
                    ocspIssuer = issuer;
                    // The argument is only a view of the signer's bytes, so a copy is kept for
                    // checks made after signing has returned.
                    ocspCertificate.assign(cert.begin(), cert.end());
                    // No callback means no answer, which the signer must accept as a normal
                    // outcome.
                    return ocsp ? ocsp(issuer, cert) : std::nullopt;
                });
    }

    // sign() appends and never clears, so a test that signs in a loop and looks at this list has
    // to empty it in each round.
    std::vector<std::string> calls;
    std::string signedInfoGiven, signatureValueGiven;
    std::optional<Bytes> ocspIssuer;
    Bytes ocspCertificate;
};

std::string b64(ByteView bytes) { return base64Encode(bytes); }

// A port that listens and never accepts: a connection attempt shows as pending.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves the port at 0, which asks the kernel for a free one.
        // getsockname below then tells which port it chose, so parallel runs do not collide.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Polls with a timeout of 0 and so returns at once. The kernel completes a TCP connection
    // without accept(), and as nobody accepts here it stays queued; asking once after signing is
    // enough to see an earlier attempt.
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Changes the time limit shared by all trust service calls and puts the former value back at the
// end of the scope, also when a failed ASSERT leaves the test early. Otherwise later tests would
// run with the short limit.
class ScopedTimeout {
public:
    explicit ScopedTimeout(double seconds) : old_(TrustServices::timeout.load()) { TrustServices::timeout = seconds; }
    ~ScopedTimeout() { TrustServices::timeout = old_; }

private:
    double old_;
};

// python3-cryptography's view of a certificate's issuer (RFC 4514, with the organisational unit by
// its number as the XML form writes every attribute without a short name) and decimal serial.
std::pair<std::string, std::string> pythonIssuerSerial(const fs::path& der) {
    static const char* script = R"PY(
import sys
from cryptography import x509
from cryptography.x509.oid import NameOID
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
print(c.issuer.rfc4514_string({NameOID.ORGANIZATIONAL_UNIT_NAME: '2.5.4.11'}))
print(c.serial_number)
)PY";
    const ProcessResult r = runChecked({"/usr/bin/python3", "-c", script, der.string()});
    const auto nl = r.out.find('\n');
    // The output is two lines, issuer and serial. The second length leaves out the first newline
    // and the last one: for "CN=A\n42\n" the size is 8 and nl is 4, so 8 - 4 - 2 = 2 characters
    // remain.
    return {r.out.substr(0, nl), r.out.substr(nl + 1, r.out.size() - nl - 2)};
}

std::string sha256Base64OfFile(const fs::path& path) {
    // The path is handed over as $0 instead of being pasted into the command, so the shell does
    // not interpret characters in it. With -w0 base64 adds no newline and the output can be
    // compared directly.
    const ProcessResult r =
        runChecked({"bash", "-c", "openssl dgst -sha256 -binary \"$0\" | base64 -w0", path.string()});
    return r.out;
}

}  // namespace

TEST_F(XAdESSignerTest, DetachedBESReadsAsWrittenAndEveryReaderAgrees) {
    // The nested folder makes two rules visible: the reference URI carries just notes.txt, while
    // the description holds the whole path.
    const fs::path notes = file("notes.txt", "Minutes of the meeting\n", "a/b");
    const Bytes xml = sign({notes}, Format::bes, SigType::detached, DigestAlgorithm::sha256);

    const auto f = facts(dir, xml);
    ASSERT_FALSE(f.is_null());
    EXPECT_EQ(f["signatureId"], "Signature-" + U);
    EXPECT_EQ(f["signedInfoId"], "SignedInfo-" + U);
    EXPECT_EQ(f["signatureValueId"], "SignatureValue-" + U);
    EXPECT_EQ(f["keyInfoId"], "KeyInfo-" + U);
    EXPECT_EQ(f["qualifyingTarget"], "#Signature-" + U);
    EXPECT_EQ(f["c14nMethod"], "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
    EXPECT_EQ(f["signatureMethod"], "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
    // The signed properties come first and the files follow in the order given, so file i is found
    // at references[i + 1] throughout these tests.
    ASSERT_EQ(f["references"].size(), 2u);
    EXPECT_EQ(f["references"][0]["id"], "SignedProperties-Reference-" + U);
    EXPECT_EQ(f["references"][0]["type"], "http://uri.etsi.org/01903#SignedProperties");
    EXPECT_EQ(f["references"][0]["uri"], "#SignedProperties-" + U);
    EXPECT_EQ(f["references"][1]["id"], "SignedFile-Reference-" + U + "-notes.txt");
    EXPECT_EQ(f["references"][1]["uri"], "file:/notes.txt") << "the last path component only";
    EXPECT_EQ(f["references"][1]["digestMethod"], "http://www.w3.org/2001/04/xmlenc#sha256");
    EXPECT_EQ(f["references"][1]["digest"], sha256Base64OfFile(notes));
    EXPECT_EQ(f["certificates"], nlohmann::json::array({b64(certificate)}));

    const auto& props = f["signedProperties"];
    EXPECT_EQ(props["id"], "SignedProperties-" + U);
    EXPECT_EQ(props["signingTime"], "2025-03-01T14:05:09+02:00");
    EXPECT_EQ(props["dataObjectPropertiesId"], "SignedDataObjectProperties-" + U);
    // The digest covers the DER certificate, so hashing the file gives the same value.
    EXPECT_EQ(props["certDigest"]["digest"], sha256Base64OfFile(pki("holder.der")));
    const auto [issuer, serial] = pythonIssuerSerial(pki("holder.der"));
    EXPECT_EQ(props["issuerSerial"]["issuerName"], issuer);
    EXPECT_EQ(props["issuerSerial"]["serial"], serial);
    ASSERT_EQ(props["formats"].size(), 1u);
    EXPECT_EQ(props["formats"][0]["objectReference"], "SignedFile-Reference-" + U + "-notes.txt");
    EXPECT_EQ(props["formats"][0]["description"], notes.string());
    EXPECT_EQ(props["formats"][0]["mimeType"], "text/plain");
    EXPECT_TRUE(f["unsigned"].is_null()) << "BES writes no unsigned properties";
    EXPECT_EQ(f["objects"].size(), 0u);

    // The card signs exactly what a canonicaliser makes of the SignedInfo, and the document is
    // its own canonical form.
    EXPECT_EQ(signedInfoGiven, f["c14n"]["signedInfo"]);
    // Canonical XML drops the XML declaration, so it is cut from the document before the two are
    // compared.
    EXPECT_EQ(xmllintC14N(dir, xml), afterDeclaration(xml));
    // The declaration is exactly 54 characters long.
    EXPECT_EQ(std::string(textOf(xml)).substr(0, 54), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>");
    EXPECT_EQ(calls, std::vector<std::string>{"sign"}) << "BES asks for no time-stamp and no OCSP answer";

    // The URI file:/notes.txt does not lead to the real file, so xmlsec1 needs the map from that
    // name to the path. It then recomputes both digests: one for the properties, one for the file.
    const XmlsecVerdict v = xmlsec1Verify(dir, xml, {{"notes.txt", notes}});
    EXPECT_TRUE(v.verified) << v.output;
    EXPECT_EQ(v.referencesOK, 2);
    EXPECT_EQ(v.references, 2);
}

TEST_F(XAdESSignerTest, EnvelopedFilesEachHaveAnIdOfTheirOwn) {
    // One file and several files are named differently: a single object has the plain Id, while
    // three get the suffixes -1, -2 and -3.
    for (const std::size_t count : {1u, 3u}) {
        std::vector<fs::path> files;
        // Each file gets its own length and letter, part1.bin 100 times b and part3.bin 300 times
        // d, so objects or digests that were swapped would show.
        for (std::size_t i = 1; i <= count; ++i)
            files.push_back(
                file("part" + std::to_string(i) + ".bin", std::string(100 * i, static_cast<char>('a' + i))));
        const Bytes xml = sign(files, Format::bes, SigType::enveloping, DigestAlgorithm::sha1);
        const auto f = facts(dir, xml);
        ASSERT_EQ(f["objects"].size(), count);
        EXPECT_EQ(f["c14nMethod"], "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments");
        EXPECT_EQ(f["signatureMethod"], "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
        for (std::size_t i = 0; i < count; ++i) {
            const std::string id = count == 1 ? "FileObject-" + U : "FileObject-" + U + "-" + std::to_string(i + 1);
            EXPECT_EQ(f["objects"][i]["id"], id);
            EXPECT_EQ(f["objects"][i]["encoding"], "UTF-8");
            // Compared as hexadecimal text, which holds for arbitrary bytes where a JSON string
            // would need valid UTF-8.
            EXPECT_EQ(f["objects"][i]["content"], cms::lowerHex(readFile(files[i])));
            EXPECT_EQ(f["references"][i + 1]["uri"], "#" + id);
            EXPECT_EQ(f["references"][i + 1]["digestMethod"], "http://www.w3.org/2000/09/xmldsig#sha1");
            // For an enveloped file the digest covers the canonical ds:Object element with its
            // base64 text, not the bytes of the file. It is therefore recomputed here from lxml's
            // canonical form.
            EXPECT_EQ(f["references"][i + 1]["digest"], b64(sha1(bytesOf(f["c14n"]["objects"][i].get<std::string>()))));
            EXPECT_EQ(f["signedProperties"]["formats"][i]["mimeType"], "application/octet-stream");
        }
        // No file map is needed, since every reference points into the document itself.
        const XmlsecVerdict v = xmlsec1Verify(dir, xml);
        EXPECT_TRUE(v.verified) << count << " files\n" << v.output;
        EXPECT_EQ(v.referencesOK, static_cast<int>(count) + 1);
        EXPECT_EQ(v.references, static_cast<int>(count) + 1);
        EXPECT_EQ(xmllintC14N(dir, xml), afterDeclaration(xml));
    }
}

// Names and paths from outside are escaped as Canonical XML escapes them: the document stays well
// formed, its text stays canonical and every reader finds the name it was given.
TEST_F(XAdESSignerTest, NamesWithMarkupCharactersAreEscapedSoTheTextStaysCanonical) {
    // A parser turns a raw carriage return into a line feed, and tabs and line ends in attributes
    // into spaces, so these survive only as character references. The last name already looks
    // escaped and must be escaped again, or a reader would find "&<.txt" instead. The non-ASCII
    // name checks that UTF-8 passes through unchanged.
    const std::vector<std::string> names = {"a&b.txt",
                                            "x<y.txt",
                                            "q\"q.txt",
                                            "g>t.txt",
                                            "sp ace.pdf",
                                            "\xC8\x99tiin\xC8\x9B\xC4\x83.txt",
                                            "tab\tand\nline\rend.txt",
                                            "&amp;&lt;.txt"};
    for (const auto& type : {SigType::detached, SigType::enveloping}) {
        for (const std::string& name : names) {
            // The folder has markup characters of its own. They reach the document through the
            // description, which holds the full path and is element text, not an attribute.
            const fs::path path = file(name, "content of " + name, "dir &<\"> \xC8\x99");
            calls.clear();
            const Bytes xml = sign({path}, Format::bes, type, DigestAlgorithm::sha256);
            const auto f = facts(dir, xml);
            ASSERT_FALSE(f.is_null()) << name;
            EXPECT_EQ(f["references"][1]["id"], "SignedFile-Reference-" + U + "-" + name);
            // An enveloped file is referenced by the Id of its object, so the name shows in the
            // URI for detached signatures alone.
            if (type == SigType::detached) {
                EXPECT_EQ(f["references"][1]["uri"], "file:/" + name);
            }
            EXPECT_EQ(f["signedProperties"]["formats"][0]["objectReference"], "SignedFile-Reference-" + U + "-" + name);
            EXPECT_EQ(f["signedProperties"]["formats"][0]["description"], path.string());
            EXPECT_EQ(signedInfoGiven, f["c14n"]["signedInfo"]) << name;
            EXPECT_EQ(xmllintC14N(dir, xml), afterDeclaration(xml)) << name;
            std::map<std::string, fs::path> detached;
            if (type == SigType::detached) detached[name] = path;
            const XmlsecVerdict v = xmlsec1Verify(dir, xml, detached);
            EXPECT_TRUE(v.verified) << name << "\n" << v.output;
            EXPECT_EQ(v.referencesOK, 2) << name;
        }
    }
}

// Relies on the order of the list: the absent file comes first, so reading before all names are
// checked would raise a read error in place of the expected message.
TEST_F(XAdESSignerTest, NamesXMLCannotCarryAreRefusedBeforeAnythingIsRead) {
    const fs::path missing = dir / "never-read.txt";  // would fail to read if it were reached
    struct Case {
        fs::path path;
        std::string message;
    };
    // The refused names hold a byte that is not UTF-8, control characters, and U+FFFE, which XML
    // 1.0 excludes. The folder counts too, because the whole path is written as the description.
    // The last case has the same name in two folders: reference Ids and URIs are built from the
    // last component, so both files would share them.
    const Case cases[] = {
        {dir / "bad\xFF.txt", "This file name cannot be written into an XML signature"},
        {dir / "ctl\x01.txt", "This file name cannot be written into an XML signature"},
        {dir / "ff\x0C.txt", "This file name cannot be written into an XML signature"},
        {dir / "nc\xEF\xBF\xBE.txt", "This file name cannot be written into an XML signature"},
        {dir / "dir\x1F" / "ok.txt", "This file name cannot be written into an XML signature"},
        {dir / "other" / "never-read.txt", "Two files with the same name cannot be signed together"},
    };
    for (const Case& c : cases) {
        calls.clear();
        try {
            // Format T has both a signing and a time-stamp step, so an empty call list shows that
            // neither was reached.
            sign({missing, c.path}, Format::t, SigType::detached, DigestAlgorithm::sha256);
            ADD_FAILURE() << c.path;
        } catch (const CardError& e) {
            // Both the kind and the exact text are checked, so a refusal for some other reason
            // does not pass as the expected one.
            EXPECT_EQ(e.kind(), CardError::Kind::signFailed);
            EXPECT_EQ(e.text(), c.message) << c.path;
        }
        EXPECT_TRUE(calls.empty()) << c.path;
    }
    // Tabs, line ends and the last characters before the excluded ones are carried.
    EXPECT_NO_THROW(
        XAdESSigner::checkFileNames({dir / "t\tn\nr\r.txt", dir / "\xEF\xBF\xBD.txt", dir / "\xF4\x8F\xBF\xBF"}));
}

TEST_F(XAdESSignerTest, ReadFailuresAndCallbackErrorsPassThroughUnchanged) {
    EXPECT_THROW(sign({dir / "absent.txt"}, Format::bes, SigType::detached, DigestAlgorithm::sha256), Error);
    EXPECT_TRUE(calls.empty());
    // On POSIX systems a folder can often be opened like a file and fails only when read, so this
    // is a separate case from the absent file. The .txt ending makes it look like an ordinary
    // input.
    fs::create_directory(dir / "folder.txt");
    EXPECT_THROW(sign({dir / "folder.txt"}, Format::bes, SigType::detached, DigestAlgorithm::sha256), Error);

    const fs::path f = file("f.txt", "x");
    // Fails in the first callback. The time-stamp and OCSP callbacks can therefore be left empty
    // below, even though format T would need a time-stamp later.
    const auto failing = [](ByteView) -> Bytes { throw CardError::wrongPIN(2); };
    try {
        XAdESSigner(fixedEnvironment())
            .sign({f}, Format::t, SigType::detached, DigestAlgorithm::sha256, certificate, {}, failing, {}, {});
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e, CardError::wrongPIN(2));
    }
    try {
        // Here signing succeeds and the time-stamp fails, so the error has to travel out of the
        // second stage with its text unaltered.
        sign({f}, Format::t, SigType::detached, DigestAlgorithm::sha256, {},
             [](ByteView) -> Bytes { throw CardError::signFailed("TSA did not grant the time-stamp"); });
        ADD_FAILURE();
    } catch (const CardError& e) {
        EXPECT_EQ(e.text(), "TSA did not grant the time-stamp");
    }
}

// Contents already read are signed as given and the paths only named: a file now at the path (here
// other content, and a name that no longer exists) changes nothing.
TEST_F(XAdESSignerTest, ContentsAlreadyReadAreSignedWithoutOpeningThePath) {
    const fs::path swapped = file("swapped.txt", "what a link now leads to");
    // Holds the same bytes as the contents passed for swapped.txt, so outside tools can compute
    // the expected digest from a real file.
    const fs::path kept = file("kept.txt", "what was read");
    const auto signer = softwareSigner(dir, DigestAlgorithm::sha256, key);
    for (const SigType type : {SigType::detached, SigType::enveloping}) {
        // The first path exists with other content and the second does not exist, so opening
        // either would change the digest or fail.
        const Bytes xml = XAdESSigner(fixedEnvironment())
                              .sign({XAdESInputFile{swapped, bytesOf("what was read")},
                                     XAdESInputFile{dir / "in/gone.txt", bytesOf("second")}},
                                    Format::bes, type, DigestAlgorithm::sha256, certificate, {}, signer, {}, {});
        const auto f = facts(dir, xml);
        ASSERT_EQ(f["signedProperties"]["formats"].size(), 2u);
        EXPECT_EQ(f["signedProperties"]["formats"][0]["description"], swapped.string());
        EXPECT_EQ(f["signedProperties"]["formats"][1]["description"], (dir / "in/gone.txt").string());
        if (type == SigType::detached) {
            // Equal to the digest of kept.txt, not of swapped.txt: the bytes given were hashed.
            EXPECT_EQ(f["references"][1]["digest"], sha256Base64OfFile(kept));
            const fs::path second = file("second.txt", "second");
            // Maps the names in the document to files that hold the signed contents; mapping
            // swapped.txt to its own path would make the reference fail.
            const XmlsecVerdict v = xmlsec1Verify(dir, xml, {{"swapped.txt", kept}, {"gone.txt", second}});
            EXPECT_TRUE(v.verified) << v.output;
        } else {
            const XmlsecVerdict v = xmlsec1Verify(dir, xml);
            EXPECT_TRUE(v.verified) << v.output;
            // The object holds the given bytes as one unbroken run of base64, so the encoded text
            // can be searched for directly.
            EXPECT_NE(std::string(textOf(xml)).find(base64Encode(bytesOf("what was read"))), std::string::npos);
        }
    }
    // The names are checked as for paths.
    EXPECT_THROW(XAdESSigner(fixedEnvironment())
                     .sign({XAdESInputFile{dir / "a/x.txt", {}}, XAdESInputFile{dir / "b/x.txt", {}}}, Format::bes,
                           SigType::detached, DigestAlgorithm::sha256, certificate, {}, signer, {}, {}),
                 CardError);
}

TEST_F(XAdESSignerTest, AnEmptyFileListSignsOnlyTheProperties) {
    // No file is needed for a valid signature: the reference to the signed properties remains, so
    // SignedInfo is never without a reference.
    const Bytes xml = sign({}, Format::bes, SigType::detached, DigestAlgorithm::sha256);
    const auto f = facts(dir, xml);
    ASSERT_EQ(f["references"].size(), 1u);
    EXPECT_EQ(f["references"][0]["uri"], "#SignedProperties-" + U);
    EXPECT_TRUE(f["signedProperties"]["formats"].empty());
    // Canonical XML has no short form for empty elements, so the start and end tags must both be
    // written out.
    EXPECT_NE(std::string(textOf(xml))
                  .find("<xades:SignedDataObjectProperties Id=\"SignedDataObjectProperties-" + U +
                        "\"></xades:SignedDataObjectProperties>"),
              std::string::npos);
    EXPECT_TRUE(xmlsec1Verify(dir, xml).verified);
}

TEST_F(XAdESSignerTest, MediaTypeIsTextOnlyForTxtNames) {
    // Covers the three branches: an upper-case ending still counts as text, only the last ending
    // decides, so notes.txt.pdf does not, and a name without an ending falls back to the general
    // type.
    const Bytes xml = sign({file("NOTES.TXT", "a"), file("notes.txt.pdf", "b"), file("readme", "c")}, Format::bes,
                           SigType::detached, DigestAlgorithm::sha256);
    // Copies the list out of the temporary that facts() returns; a reference into it would dangle
    // after this line.
    const auto formats = facts(dir, xml)["signedProperties"]["formats"];
    EXPECT_EQ(formats[0]["mimeType"], "text/plain");
    EXPECT_EQ(formats[1]["mimeType"], "application/octet-stream");
    EXPECT_EQ(formats[2]["mimeType"], "application/octet-stream");
}

// T: the time-stamp is asked over the SignatureValue element with its inherited ds declaration, as
// a canonicaliser writes it, and the token is embedded as given.
TEST_F(XAdESSignerTest, TimeStampIsOverTheCanonicalSignatureValue) {
    // Differs from the value sign() would supply by default, so finding it in the document shows
    // that the callback's own answer was embedded.
    const Bytes token = {0x30, 0x05, 0x02, 0x03, 0x01, 0x02, 0x03};
    const Bytes xml = sign({file("f.txt", "x")}, Format::t, SigType::detached, DigestAlgorithm::sha256, {},
                           [&](ByteView) { return token; });
    const auto f = facts(dir, xml);
    // The order is forced by the data: the time-stamp covers the signature value, which exists
    // only after signing.
    EXPECT_EQ(calls, (std::vector<std::string>{"sign", "tsa"}));
    EXPECT_EQ(signatureValueGiven, f["c14n"]["signatureValue"]);
    const std::string start =
        "<ds:SignatureValue xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"SignatureValue-" + U + "\">";
    EXPECT_EQ(signatureValueGiven.substr(0, start.size()), start);
    const auto& stamp = f["unsigned"]["timestamp"];
    EXPECT_EQ(stamp["id"], "SignatureTimeStamp-" + U);
    EXPECT_EQ(stamp["c14nMethod"], "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
    EXPECT_EQ(stamp["encoding"], "http://uri.etsi.org/01903/v1.2.2#DER");
    EXPECT_EQ(stamp["token"], b64(token));
    // T stops at the time-stamp; the certificate and revocation references appear only in C.
    EXPECT_EQ(f["unsigned"]["children"], nlohmann::json::array({"SignatureTimeStamp"}));
    // The time-stamp is added after signing and no reference covers it, so the signature still
    // verifies.
    EXPECT_TRUE(xmlsec1Verify(dir, xml, {{"f.txt", dir.path() / "in/f.txt"}}).verified);
}

// C with a signer that does not chain to the built-in CAs: its certificate names a CRL address,
// and nothing is fetched from it.
TEST_F(XAdESSignerTest, CompleteReferencesWithoutChainAskNoOCSPAndFetchNoUntrustedCRL) {
    const SilentListener crl;
    // The address leads to the listener above, so a fetch would leave a connection waiting there.
    const std::string url = "http://127.0.0.1:" + std::to_string(crl.port()) + "/stranger.crl";
    const ScopedTimeout quick(2.0);  // bounds the wait should a request go out after all
    writeText(
        dir / "req.cnf",
        "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Stranger\n[v3]\ncrlDistributionPoints=URI:" + url + "\n");
    // Self-signed, with the address in its CRL distribution point extension. It has everything a
    // fetch needs except a chain to the built-in CAs.
    runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "stranger.key").string(),
                "-out", (dir / "stranger.pem").string(), "-days", "30", "-config", (dir / "req.cnf").string(),
                "-extensions", "v3"});
    runChecked({"openssl", "x509", "-in", (dir / "stranger.pem").string(), "-outform", "DER", "-out",
                (dir / "stranger.der").string()});
    // Set on the fixture although the signer is called directly below; the matching key goes to
    // the signer made in the next line.
    certificate = readFile(dir / "stranger.der");
    const auto signer = softwareSigner(dir, DigestAlgorithm::sha256, (dir / "stranger.key").string());
    const fs::path f = file("f.txt", "x");
    // An empty chain leaves no issuer for the signer's certificate, and an OCSP request cannot
    // identify a certificate without one.
    bool ocspAsked = false;
    const Bytes xml = XAdESSigner(fixedEnvironment())
                          .sign(
                              {f}, Format::c, SigType::detached, DigestAlgorithm::sha256, certificate, {}, signer,
                              [](ByteView) {
                                  return Bytes{0x30, 0x00};
                              },
                              [&](const std::optional<Bytes>&, ByteView) -> std::optional<Bytes> {
                                  ocspAsked = true;
                                  return std::nullopt;
                              });
    EXPECT_FALSE(ocspAsked);
    EXPECT_FALSE(crl.connected()) << "no request for a certificate that does not chain to the built-in CAs";
    const std::string text(textOf(xml));
    // Both lists are written even when empty, next to each other and with explicit end tags.
    EXPECT_NE(text.find("<xades:CRLRefs></xades:CRLRefs><xades:OCSPRefs></xades:OCSPRefs>"), std::string::npos);
    // The trailing underscore keeps the variable from hiding the function. It must stay alive as
    // long as u, which refers into it.
    const auto facts_ = facts(dir, xml);
    const auto& u = facts_["unsigned"];
    EXPECT_EQ(u["children"],
              nlohmann::json::array({"SignatureTimeStamp", "CompleteCertificateRefs", "CompleteRevocationRefs"}));
    EXPECT_EQ(u["certRefsId"], "CompleteCertificateRefs-" + U);
    EXPECT_EQ(u["revocationRefsId"], "CompleteRevocationRefs-" + U);
    // The signer's own certificate is referenced even when no chain is given.
    ASSERT_EQ(u["certRefs"].size(), 1u);
    EXPECT_EQ(u["certRefs"][0]["digestMethod"], "http://www.w3.org/2001/04/xmlenc#sha256");
    EXPECT_EQ(u["certRefs"][0]["digest"], sha256Base64OfFile(dir / "stranger.der"));
    EXPECT_EQ(u["certRefs"][0]["issuerName"], "CN=Stranger");
    EXPECT_TRUE(u["crlRefsPresent"].get<bool>());
    EXPECT_TRUE(u["ocspRefsPresent"].get<bool>());
    EXPECT_EQ(xmllintC14N(dir, xml), afterDeclaration(xml));
}

// C with the two built-in CAs as chain: three certificate references and one OCSP reference from the
// one call the signer makes, for the signer under its issuer. The signer is the time-stamping unit's
// certificate: it chains to the built-in CAs and, like them, names no CRL address, so nothing is
// fetched (the bench's tests fetch CRLs from a real server).
TEST_F(XAdESSignerTest, CompleteReferencesOfAChainOfTwoWithAnOCSPAnswer) {
    if (ChainCerts::mdQSign().empty()) GTEST_SKIP() << "this build embeds no CA certificates";
    // Certificate and key change together, so that sign() signs with the key that belongs to the
    // embedded certificate.
    certificate = readFile(pki("tsa.der"));
    key = "tsa.key.pem";
    // The request asks about the holder's certificate, not the time-stamping unit's. What matters
    // here is a real response whose address and digest the signer can record.
    runChecked({"openssl", "ocsp", "-issuer", pki("signing-ca.pem").string(), "-cert", pki("holder.pem").string(),
                "-no_nonce", "-reqout", (dir / "req.der").string()});
    runChecked({"openssl", "ocsp", "-index", pki("ocsp-index.txt").string(), "-rsigner",
                pki("ocsp-signer.pem").string(), "-rkey", pki("ocsp-signer.key.pem").string(), "-CA",
                pki("signing-ca.pem").string(), "-reqin", (dir / "req.der").string(), "-respout",
                (dir / "resp.der").string()});
    const Bytes response = readFile(dir / "resp.der");
    // Supplies the address written into the OCSP reference. The callback below returns the
    // prepared response, so nothing has to listen there.
    const ScopedEnv responder("KAVRO_OCSP_URL", "http://127.0.0.1:9/");
    int asked = 0;
    const Bytes xml = sign({file("f.txt", "x")}, Format::c, SigType::enveloping, DigestAlgorithm::sha256,
                           {ChainCerts::mdQSign(), ChainCerts::mdTrustCA()}, {},
                           [&](const std::optional<Bytes>&, ByteView) -> std::optional<Bytes> {
                               ++asked;
                               return response;
                           });
    // One question for the signer's certificate; the two CAs in the chain cause none.
    EXPECT_EQ(asked, 1);
    // The first certificate of the chain is taken as the issuer, so the caller must pass the chain
    // in order from the signing CA upwards.
    EXPECT_EQ(ocspIssuer, ChainCerts::mdQSign());
    EXPECT_EQ(ocspCertificate, certificate);
    // Takes a copy, because the JSON returned by facts() is a temporary that ends with this
    // statement.
    const auto u = facts(dir, xml)["unsigned"];
    // The signer comes first, then the chain in the order given, which is why indices 1 and 2 are
    // the signing CA and the root.
    ASSERT_EQ(u["certRefs"].size(), 3u);
    EXPECT_EQ(u["certRefs"][1]["digest"], sha256Base64OfFile(pki("signing-ca.der")));
    EXPECT_EQ(u["certRefs"][2]["digest"], sha256Base64OfFile(pki("root-ca.der")));
    EXPECT_EQ(u["certRefs"][1]["issuerName"], pythonIssuerSerial(pki("signing-ca.der")).first);
    EXPECT_EQ(u["certRefs"][2]["serial"], pythonIssuerSerial(pki("root-ca.der")).second);
    ASSERT_EQ(u["ocspRefs"].size(), 1u);
    EXPECT_EQ(u["ocspRefs"][0]["uri"], "http://127.0.0.1:9/");
    // The digest covers the complete DER response, so hashing the saved file gives the same value.
    EXPECT_EQ(u["ocspRefs"][0]["digest"], sha256Base64OfFile(dir / "resp.der"));
    // Still two references, the properties and one file: what C adds is unsigned and leaves
    // SignedInfo unchanged.
    EXPECT_EQ(xmlsec1Verify(dir, xml).referencesOK, 2);
}

TEST(XAdESSignerStatic, DigestInfoForSHA256WrapsTheDigestAsGiven) {
    const Bytes digest(32, 0xAB);
    Bytes expected = bytesFromHex("3031300D060960864801650304020105000420");
    append(expected, digest);
    EXPECT_EQ(XAdESSigner::digestInfoForSHA256(digest), expected);
    // The input's size is not checked and both lengths follow from it. The algorithm part takes 15
    // bytes and the octet string header 2, so 5 bytes give 15 + 2 + 5 = 22 = 0x16, and 32 bytes
    // give 49 = 0x31.
    EXPECT_EQ(XAdESSigner::digestInfoForSHA256(Bytes(5, 1)),
              bytesFromHex("3016300D0609608648016503040201050004050101010101"));
}

TEST(XAdESSignerStatic, OCSPWithoutIssuerAsksNobody) {
    // An address is configured, so the empty result comes from the absent issuer and not from a
    // lack of somewhere to ask. The three bytes are no certificate and do not have to be.
    const ScopedEnv responder("KAVRO_OCSP_URL", "http://127.0.0.1:1/");
    EXPECT_EQ(XAdESSigner::fetchOCSPResponse(std::nullopt, Bytes{1, 2, 3}), std::nullopt);
}

TEST(XAdESSignerStatic, RandomUUIDsAreUpperCaseVersion4) {
    const std::string a = XAdESSigner::randomUUID(), b = XAdESSigner::randomUUID();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The hyphens stand after groups of 8, 4, 4 and 4 digits, at indices 8, 13, 18 and 23.
        // Lower-case digits fail the check in the other branch.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
    // Index 14 is the first digit of the third group, where a UUID states its version.
    EXPECT_EQ(a[14], '4');
}

TEST(XAdESSignerStatic, TheChainIsTheBuiltInSigningCAOrNothing) {
    // The result depends on the build: with embedded certificates it is the signing CA alone,
    // without the root, and otherwise an empty list.
    const auto chain = XAdESSigner::builtInChain();
    if (ChainCerts::mdQSign().empty())
        EXPECT_TRUE(chain.empty());
    else
        EXPECT_EQ(chain, std::vector<Bytes>{ChainCerts::mdQSign()});
}
