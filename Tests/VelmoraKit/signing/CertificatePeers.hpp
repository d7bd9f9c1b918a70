// Certificates made by the openssl command line for the verification tests (a throw-away CA, holders
// under it with chosen keys, digests and extensions), and python3-cryptography's reading of them.
#pragma once

#include "CMSPeers.hpp"
#include "Support/TestSupport.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test::certs {

// Paths only; the files lie in the test's temporary folder and are usable as long as it exists.
struct Issued {
    std::filesystem::path pem, der, key;
};

// A self-signed CA of its own, not the test PKI's (so nothing chains to the built-in CAs).
inline Issued throwAwayCA(const TempDir& dir, const std::string& name = "throwaway-ca") {
    // All three file names come from the one name, so two CAs in the same folder need different
    // names or the second overwrites the first.
    Issued ca{dir / (name + ".pem"), dir / (name + ".der"), dir / (name + ".key.pem")};
    // The CA flag and the right to sign certificates are set explicitly, because holders issued
    // under this certificate are meant to chain to it.
    runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca.key.string(), "-out",
                ca.pem.string(), "-days", "30", "-subj", "/C=XT/O=Throw-away test CA/CN=" + name, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // Both forms are kept: issue passes the PEM file to openssl, while the DER file holds the raw
    // encoding.
    runChecked({"openssl", "x509", "-in", ca.pem.string(), "-outform", "DER", "-out", ca.der.string()});
    return ca;
}

// Each field but the name has a working default, so a test sets only what it is about. The name
// must be unique within the folder, since it also names the output files.
struct Request {
    std::string name;  // file stem
    std::string subject = "/C=XT/CN=Test Holder";
    int bits = 2048;
    std::string digest = "sha256";
    std::vector<std::string> extensions;  // -addext values
    // Lines for extensions that are easier to write in a section than as single -addext values.
    // May be combined with the list above.
    std::string configExtensions;         // a [ext] section of a configuration file, when set
};

// A certificate issued by the CA (openssl req -x509 -CA), its DER and key.
inline Issued issue(const TempDir& dir, const Issued& ca, const Request& r) {
    Issued out{dir / (r.name + ".pem"), dir / (r.name + ".der"), dir / (r.name + ".key.pem")};
    // The key is made in a step of its own so that its size can be chosen per request; it has to
    // exist before the certificate command below reads it.
    runChecked({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(r.bits),
                "-out", out.key.string()});
    // The digest becomes an option of its own, so sha256 turns into -sha256. The -CA and -CAkey
    // pair makes the CA the issuer, where -x509 alone would give a self-signed certificate.
    std::vector<std::string> argv = {
        "openssl",       "req",          "-x509", "-new", "-key",  out.key.string(), "-CA",  ca.pem.string(), "-CAkey",
        ca.key.string(), "-" + r.digest, "-days", "30",   "-subj", r.subject,        "-out", out.pem.string()};
    if (!r.configExtensions.empty()) {
        const auto config = dir / (r.name + ".cnf");
        // The dn section stays empty because the subject comes from -subj; it is present since
        // openssl req looks up distinguished_name in its configuration. The caller's lines land
        // under [ext], the section chosen by -extensions below.
        writeText(config, "[req]\ndistinguished_name = dn\n[dn]\n[ext]\n" + r.configExtensions + "\n");
        argv.insert(argv.end(), {"-config", config.string(), "-extensions", "ext"});
    }
    // Each value needs its own -addext in front of it.
    for (const auto& e : r.extensions) argv.insert(argv.end(), {"-addext", e});
    runChecked(argv);
    runChecked({"openssl", "x509", "-in", out.pem.string(), "-outform", "DER", "-out", out.der.string()});
    return out;
}

// What python3-cryptography reads in a certificate, with the labels the details use.
inline nlohmann::json cryptographyFacts(const std::filesystem::path& der) {
    // An extension that the certificate lacks leaves its key out of the result, so a caller can
    // tell absent from empty. The serial is a decimal string, since it can be larger than a JSON
    // number holds exactly, and binary values are upper-case hex. Encipher only and decipher only
    // are read only together with key agreement, because the library raises an error for them
    // otherwise. Several CRL addresses are joined with line breaks into one text.
    static const char* script = R"PY(
import json, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.x509.oid import ExtensionOID, AuthorityInformationAccessOID
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
facts = {
    'serial': str(c.serial_number),
    'fingerprint': c.fingerprint(hashes.SHA256()).hex().upper(),
    'keyBits': c.public_key().key_size,
    'algorithm': c.signature_algorithm_oid.dotted_string,
    'notBefore': c.not_valid_before.strftime('%Y%m%d%H%M%SZ'),
    'notAfter': c.not_valid_after.strftime('%Y%m%d%H%M%SZ'),
    'extensions': {},
}
for e in c.extensions:
    facts['extensions'][e.oid.dotted_string] = e.value.public_bytes().hex().upper()
try:
    ku = c.extensions.get_extension_for_oid(ExtensionOID.KEY_USAGE).value
    names = [('digital_signature', 'Digital signature'), ('content_commitment', 'Content commitment'),
             ('key_encipherment', 'Key encipherment'), ('data_encipherment', 'Data encipherment'),
             ('key_agreement', 'Key agreement'), ('key_cert_sign', 'Certificate signing'),
             ('crl_sign', 'CRL signing')]
    used = [label for attr, label in names if getattr(ku, attr)]
    if ku.key_agreement:
        if ku.encipher_only: used.append('Encipher only')
        if ku.decipher_only: used.append('Decipher only')
    facts['keyUsage'] = ', '.join(used)
except x509.ExtensionNotFound:
    pass
try:
    aia = c.extensions.get_extension_for_oid(ExtensionOID.AUTHORITY_INFORMATION_ACCESS).value
    for d in aia:
        key = {AuthorityInformationAccessOID.OCSP: 'OCSP responder',
               AuthorityInformationAccessOID.CA_ISSUERS: 'Issuer certificate URL'}.get(d.access_method)
        facts[key or 'Authority ' + d.access_method.dotted_string] = d.access_location.value
except x509.ExtensionNotFound:
    pass
try:
    crl = c.extensions.get_extension_for_oid(ExtensionOID.CRL_DISTRIBUTION_POINTS).value
    facts['crl'] = '\n'.join(n.value for p in crl for n in (p.full_name or []))
except x509.ExtensionNotFound:
    pass
try:
    facts['ski'] = c.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_KEY_IDENTIFIER).value.digest.hex().upper()
except x509.ExtensionNotFound:
    pass
try:
    aki = c.extensions.get_extension_for_oid(ExtensionOID.AUTHORITY_KEY_IDENTIFIER).value.key_identifier
    if aki is not None: facts['aki'] = aki.hex().upper()
except x509.ExtensionNotFound:
    pass
print(json.dumps(facts))
)PY";
    // With -c, the path after the script arrives as sys.argv[1].
    const ProcessResult r = runChecked({"/usr/bin/python3", "-c", script, der.string()});
    // A failed script gives a null value instead of a parse error on incomplete output.
    if (r.exitCode != 0) return nlohmann::json();
    return nlohmann::json::parse(r.out);
}

}  // namespace velmora::test::certs
