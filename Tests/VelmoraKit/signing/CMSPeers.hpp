// Independent counterparts for the CMS tests: a software signer (openssl pkeyutl with the test
// holder's key), openssl's own time-stamping unit, and a reading of a CMS by python3-asn1crypto.
#pragma once

#include "Support/TestSupport.hpp"
#include "core/Bytes.hpp"
#include "core/DER.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace velmora::test::cms {

inline std::filesystem::path pki(const std::string& file) { return std::filesystem::path(VELMORA_TEST_PKI_DIR) / file; }

// RSA PKCS#1 v1.5 over the DigestInfo as given (no hashing), with a key from the test PKI.
inline Bytes softwareSign(const TempDir& dir, ByteView digestInfo, const std::string& key = "holder.key.pem") {
    writeFile(dir / "digestinfo.bin", Bytes(digestInfo.begin(), digestInfo.end()));
    runChecked({"openssl", "pkeyutl", "-sign", "-inkey", pki(key).string(), "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
                (dir / "digestinfo.bin").string(), "-out", (dir / "signature.bin").string()});
    return readFile(dir / "signature.bin");
}

// A TimeStampToken from openssl ts -reply over SHA-256 of the data (the token only, no status).
inline Bytes opensslToken(const TempDir& dir, ByteView data) {
    writeFile(dir / "tsa-data.bin", Bytes(data.begin(), data.end()));
    runChecked({"openssl", "ts", "-query", "-data", (dir / "tsa-data.bin").string(), "-sha256", "-cert", "-no_nonce",
                "-out", (dir / "query.tsq").string()});
    ProcessOptions inDir;
    inDir.cwd = dir.path();  // openssl keeps the token serial in its working folder
    runChecked({"openssl", "ts", "-reply", "-config", pki("tsa.cnf").string(), "-queryfile",
                (dir / "query.tsq").string(), "-inkey", pki("tsa.key.pem").string(), "-signer", pki("tsa.pem").string(),
                "-chain", pki("chain.pem").string(), "-token_out", "-out", (dir / "token.der").string()},
               inDir);
    return readFile(dir / "token.der");
}

// id-aa-timeStampToken attribute around a token.
inline Bytes timeStampAttribute(ByteView token) {
    static const Bytes oid = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
    Bytes content = oid;
    append(content, DER::encodeTLV(0x31, token));
    return DER::encodeTLV(0x30, content);
}

// openssl ts -verify of a token for the data, up to the test root.
inline ProcessResult verifyToken(const TempDir& dir, ByteView token, ByteView data) {
    writeFile(dir / "verify-token.der", Bytes(token.begin(), token.end()));
    writeFile(dir / "verify-data.bin", Bytes(data.begin(), data.end()));
    return run({"openssl", "ts", "-verify", "-data", (dir / "verify-data.bin").string(), "-in",
                (dir / "verify-token.der").string(), "-token_in", "-CAfile", pki("chain.pem").string()});
}

// openssl cms -verify of a detached CMS over the content file, up to the test root.
inline ProcessResult verifyCMS(const TempDir& dir, ByteView cms, const std::filesystem::path& content) {
    writeFile(dir / "verify.cms", Bytes(cms.begin(), cms.end()));
    return run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir / "verify.cms").string(),
                "-content", content.string(), "-CAfile", pki("chain.pem").string(), "-out",
                (dir / "verified-content.bin").string()});
}

// What python3-asn1crypto reads in a CMS (strict DER), as JSON; the first unsigned attribute value
// (the time-stamp token) is written to tokenOut when given.
inline nlohmann::json asn1cryptoFacts(const TempDir& dir, ByteView cms, const std::string& tokenOut = "") {
    static const char* script = R"PY(
import hashlib, json, sys
from asn1crypto import cms
data = open(sys.argv[1], 'rb').read()
info = cms.ContentInfo.load(data, strict=True)
sd = info['content']
si = sd['signer_infos'][0]
def alg(a):
    return [a['algorithm'].dotted, a['parameters'].dump().hex()]
attrs = si['signed_attrs']
unsigned = si['unsigned_attrs']
values = {a['type'].dotted: a['values'] for a in attrs}
facts = {
    'contentType': info['content_type'].dotted,
    'version': sd['version'].native,
    'digestAlgorithms': [alg(a) for a in sd['digest_algorithms']],
    'encapContentType': sd['encap_content_info']['content_type'].dotted,
    'eContentPresent': sd['encap_content_info']['content'].native is not None,
    'certificateHashes': [hashlib.sha256(c.chosen.dump()).hexdigest() for c in sd['certificates']],
    'crlsPresent': sd['crls'].native is not None,
    'signerInfoCount': len(sd['signer_infos']),
    'signerVersion': si['version'].native,
    'sid': si['sid'].name,
    'sidIssuer': si['sid'].chosen['issuer'].dump().hex(),
    'sidSerial': si['sid'].chosen['serial_number'].contents.hex(),
    'digestAlgorithm': alg(si['digest_algorithm']),
    'signatureAlgorithm': alg(si['signature_algorithm']),
    'signedAttrTypes': [a['type'].dotted for a in attrs],
    'signedAttrValueCounts': [len(a['values']) for a in attrs],
    'signedAttrsContents': attrs.contents.hex(),
    'contentTypeValue': values['1.2.840.113549.1.9.3'][0].dotted,
    'signingTime': values['1.2.840.113549.1.9.5'][0].chosen.native.isoformat(),
    'signingTimeTag': values['1.2.840.113549.1.9.5'][0].name,
    'messageDigest': values['1.2.840.113549.1.9.4'][0].native.hex(),
    'signingCertificateV2': values['1.2.840.113549.1.9.16.2.47'][0].dump().hex(),
    'signature': si['signature'].native.hex(),
    'unsignedAttrTypes': [a['type'].dotted for a in unsigned] if unsigned.native is not None else None,
    'unsignedAttrsContents': unsigned.contents.hex() if unsigned.native is not None else None,
}
if len(sys.argv) > 2 and unsigned.native is not None:
    open(sys.argv[2], 'wb').write(unsigned[0]['values'][0].dump())
print(json.dumps(facts))
)PY";
    writeFile(dir / "facts.cms", Bytes(cms.begin(), cms.end()));
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, (dir / "facts.cms").string()};
    if (!tokenOut.empty()) argv.push_back((dir / tokenOut).string());
    const ProcessResult result = runChecked(argv);
    if (result.exitCode != 0) return nlohmann::json();
    return nlohmann::json::parse(result.out);
}

inline std::string lowerHex(ByteView bytes) {
    std::string text = hexString(bytes);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace velmora::test::cms
