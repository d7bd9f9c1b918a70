// Independent counterparts for the XAdES tests: a software signer with a key of the test PKI
// (openssl pkeyutl), xmlsec1's verifier, xmllint's and python3-lxml's canonicalisation, and what
// lxml reads in a signature document.
#pragma once

#include "CMSPeers.hpp"
#include "Support/TestSupport.hpp"
#include "core/Base64.hpp"
#include "core/Bytes.hpp"
#include "signing/XAdESSigner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace velmora::test::xades {

namespace fs = std::filesystem;
using cms::pki;

inline const std::string kUUID = "0F1E2D3C-4B5A-4968-8776-655443322110";

// 2025-03-01 12:05:09 UTC: 14:05:09+02:00 under TZ=EET-2.
inline std::chrono::system_clock::time_point fixedTime() { return std::chrono::system_clock::from_time_t(1740830709); }

inline XAdESSigner::Environment fixedEnvironment(const std::string& uuid = kUUID) {
    return {[uuid] { return uuid; }, [] { return fixedTime(); }};
}

// The DigestInfo of the canonical SignedInfo with the chosen digest, signed with a key of the test PKI.
inline XAdESSigner::SignBlock softwareSigner(const TempDir& dir, DigestAlgorithm digest,
                                             const std::string& key = "holder.key.pem") {
    return [&dir, digest, key](ByteView signedInfo) {
        return cms::softwareSign(dir, digestInfo(digest, signedInfo), key);
    };
}

// A document from the signer with a key of the test PKI (the holder's by default); T and C carry
// the given bytes as token, C asks no OCSP responder. A C signature of the holder would fetch the
// CRL its certificate names: unit tests sign C as the time-stamping unit, whose certificate names
// none.
struct SoftwareSigner {
    std::string certificate = "holder.der";
    std::string key = "holder.key.pem";
};
inline Bytes softwareXAdES(const TempDir& dir, const std::vector<fs::path>& files, XAdESSigner::Format format,
                           XAdESSigner::SigType type, DigestAlgorithm digest = DigestAlgorithm::sha256,
                           const std::vector<Bytes>& chain = {}, const SoftwareSigner& who = {}) {
    return XAdESSigner(fixedEnvironment())
        .sign(
            files, format, type, digest, readFile(pki(who.certificate)), chain, softwareSigner(dir, digest, who.key),
            [](ByteView) {
                return Bytes{0x30, 0x03, 0x02, 0x01, 0x07};
            },
            [](const std::optional<Bytes>&, ByteView) { return std::optional<Bytes>(); });
}

// Tests/Fixtures/xades/resign.py: the SignedInfo signed again with a key of the test PKI.
inline Bytes resigned(const TempDir& dir, const std::string& document, const std::string& digest = "sha256") {
    writeText(dir / "resign.xml", document);
    runChecked({"/usr/bin/python3", fixture("xades/resign.py").string(), (dir / "resign.xml").string(),
                pki("holder.key.pem").string(), digest});
    return readFile(dir / "resign.xml");
}

// Tests/Fixtures/xades/xmlsec_sign.py: a document signed by xmlsec1 over a compact template.
inline Bytes xmlsecSigned(const TempDir& dir, const std::vector<std::string>& options,
                          const std::string& name = "xmlsec-signed.xml") {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     fixture("xades/xmlsec_sign.py").string(),
                                     "--out",
                                     (dir / name).string(),
                                     "--key",
                                     pki("holder.key.pem").string(),
                                     "--cert",
                                     pki("holder.pem").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    runChecked(argv);
    return readFile(dir / name);
}

inline std::string afterDeclaration(ByteView xml) {
    const std::string text(textOf(xml));
    const auto end = text.find("?>");
    return end == std::string::npos ? text : text.substr(end + 2);
}

// xmllint --c14n of the whole document (Canonical XML 1.0 without comments).
inline std::string xmllintC14N(const TempDir& dir, ByteView xml, const std::string& name = "c14n-input.xml") {
    writeFile(dir / name, Bytes(xml.begin(), xml.end()));
    const ProcessResult r = runChecked({"xmllint", "--c14n", (dir / name).string()});
    return r.out;
}

// What python3-lxml reads in the document (Tests/Fixtures/xades/facts.py).
inline nlohmann::json facts(const TempDir& dir, ByteView xml, const std::string& name = "facts-input.xml") {
    writeFile(dir / name, Bytes(xml.begin(), xml.end()));
    const ProcessResult r = runChecked({"/usr/bin/python3", fixture("xades/facts.py").string(), (dir / name).string()});
    if (r.exitCode != 0) return nlohmann::json();
    return nlohmann::json::parse(r.out);
}

// openssl ts -verify of the document's EncapsulatedTimeStamp (from facts()) over its SignatureValue
// element as lxml canonicalises it, which is what a XAdES-T signer time-stamps, up to the test root
// with the time-stamping unit's certificate.
inline ::testing::AssertionResult timeStampVerifies(const TempDir& dir, const nlohmann::json& facts) {
    const nlohmann::json::json_pointer tokenAt("/unsigned/timestamp/token"), dataAt("/c14n/signatureValue");
    if (!facts.contains(tokenAt) || !facts.contains(dataAt))
        return ::testing::AssertionFailure() << "no time-stamp in the document";
    const auto token = base64Decode(facts[tokenAt].get<std::string>());
    if (!token) return ::testing::AssertionFailure() << "the EncapsulatedTimeStamp is not base64";
    writeText(dir / "tst-data.bin", facts[dataAt].get<std::string>());
    writeFile(dir / "tst-token.der", *token);
    const ProcessResult r = run({"openssl", "ts", "-verify", "-data", (dir / "tst-data.bin").string(), "-in",
                                 (dir / "tst-token.der").string(), "-token_in", "-CAfile", pki("chain.pem").string(),
                                 "-untrusted", pki("tsa.pem").string()});
    if (r.exitCode != 0 || r.out.find("Verification: OK") == std::string::npos)
        return ::testing::AssertionFailure() << "openssl ts -verify: " << r.out << r.err;
    return ::testing::AssertionSuccess();
}

struct XmlsecVerdict {
    bool verified = false;
    int referencesOK = -1;
    int references = -1;
    std::string output;
};

// xmlsec1 --verify up to the test root with the signing CA as intermediate; the xades:SignedProperties
// Id is registered as an ID, detached files are mapped by their reference URI.
inline XmlsecVerdict xmlsec1Verify(const TempDir& dir, ByteView xml,
                                   const std::map<std::string, fs::path>& detached = {},
                                   const std::string& name = "xmlsec-input.xml") {
    writeFile(dir / name, Bytes(xml.begin(), xml.end()));
    std::vector<std::string> argv = {"xmlsec1",         "--verify",
                                     "--trusted-pem",   pki("root-ca.pem").string(),
                                     "--untrusted-pem", pki("signing-ca.pem").string(),
                                     "--id-attr:Id",    "http://uri.etsi.org/01903/v1.3.2#:SignedProperties"};
    for (const auto& [uriName, path] : detached) {
        argv.push_back("--url-map:file:/" + uriName);
        argv.push_back(path.string());
    }
    argv.push_back((dir / name).string());
    const ProcessResult r = run(argv);
    XmlsecVerdict v;
    v.output = r.out + r.err;
    v.verified = r.exitCode == 0 && ("\n" + v.output).find("\nOK\n") != std::string::npos;
    const std::string counts = "SignedInfo References (ok/all): ";
    const auto at = v.output.find(counts);
    if (at != std::string::npos)
        std::sscanf(v.output.c_str() + at + counts.size(), "%d/%d", &v.referencesOK, &v.references);
    return v;
}

}  // namespace velmora::test::xades
