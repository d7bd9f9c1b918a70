// The verification bench: the independent producer, poppler's signer with an NSS database, the
// orlenda program as a process, and the loopback TSA of the CTest fixture.
#pragma once

#include "Support/TestSupport.hpp"
#include "VelmoraKit/signing/CMSPeers.hpp"
#include "VelmoraKit/signing/CertificatePeers.hpp"
#include "VelmoraKit/signing/PDFVerdicts.hpp"
#include "core/Bytes.hpp"
#include "signing/Validator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace velmora::verifybench {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::TempDir;
namespace cms = test::cms;
namespace certs = test::certs;
namespace verdicts = test::verdicts;

// The TSA's address comes from a file in the state directory. A missing file gives an empty string
// instead of an error, so the caller decides what that means. Line ends are cut because the
// address is passed on as a program argument.
inline std::string tsaURL() {
    const fs::path file = fs::path(VELMORA_VERIFY_STATE_DIR) / "tsa.url";
    if (!fs::exists(file)) return "";
    std::string text = test::readText(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// An empty certfile is allowed; produce and nssDatabase then leave the option for further
// certificates out.
struct Signer {
    fs::path cert, key, certfile;
};

inline Signer testHolder() { return {cms::pki("holder.pem"), cms::pki("holder.key.pem"), cms::pki("chain.pem")}; }

// Tests/Fixtures/verify/make_signed_pdf.py with the options; the file it wrote.
inline Bytes produce(const TempDir& dir, const std::string& name, const Signer& signer,
                     const std::vector<std::string>& options = {}) {
    // The file stays in the directory under the given name after its bytes are returned, so
    // callers can hand the same file to other tools.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     test::fixture("verify/make_signed_pdf.py").string(),
                                     "--out",
                                     (dir / name).string(),
                                     "--cert",
                                     signer.cert.string(),
                                     "--key",
                                     signer.key.string()};
    if (!signer.certfile.empty()) argv.insert(argv.end(), {"--certfile", signer.certfile.string()});
    // The caller's options come last, behind the fixed arguments, so an option that takes several
    // values cannot swallow one of those.
    argv.insert(argv.end(), options.begin(), options.end());
    test::runChecked(argv);
    return test::readFile(dir / name);
}

// A private NSS database holding the signer's key and certificate under the nickname "signer".
inline fs::path nssDatabase(const TempDir& dir, const Signer& signer, const std::string& name) {
    const fs::path db = dir / name;
    fs::create_directory(db);
    std::random_device random;
    // This password protects just the PKCS#12 file on its way from openssl to pk12util, so it is
    // made afresh and not kept. The database has an empty one, so no password needs to be given
    // when pdfsig signs.
    const std::string password = std::to_string(random()) + std::to_string(random());
    // The database must exist before pk12util can import into it.
    test::runChecked({"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"});
    // The -name value becomes the nickname in the database. popplerSigned selects the key by that
    // same word, so the two must change together.
    std::vector<std::string> p12 = {"openssl",
                                    "pkcs12",
                                    "-export",
                                    "-inkey",
                                    signer.key.string(),
                                    "-in",
                                    signer.cert.string(),
                                    "-name",
                                    "signer",
                                    "-passout",
                                    "pass:" + password,
                                    "-out",
                                    (dir / (name + ".p12")).string()};
    if (!signer.certfile.empty()) p12.insert(p12.end(), {"-certfile", signer.certfile.string()});
    test::runChecked(p12);
    test::runChecked({"pk12util", "-i", (dir / (name + ".p12")).string(), "-d", "sql:" + db.string(), "-W", password});
    return db;
}

// A small PDF from Ghostscript, signed by pdfsig -add-signature (BER CMS, /Contents before /ByteRange).
inline Bytes popplerSigned(const TempDir& dir, const fs::path& db, const std::string& name) {
    const fs::path plain = dir / (name + "-plain.pdf");
    // A plain file left by an earlier call with the same name is signed again instead of being
    // drawn anew.
    if (!fs::exists(plain))
        test::runChecked({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", plain.string(), "-c",
                          "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Signed by poppler) show showpage"});
    const fs::path out = dir / (name + ".pdf");
    // The field name is fixed, and the tests expect it in the reports.
    test::runChecked({"pdfsig", "-nssdir", "sql:" + db.string(), "-add-signature", "-nick", "signer",
                      "-new-signature-field-name", "Signature1", plain.string(), out.string()});
    return test::readFile(out);
}

// The result comes back whatever the exit status, since many tests expect a refusal; a checked run
// would not suit them.
inline ProcessResult orlenda(const std::vector<std::string>& arguments, const test::ProcessOptions& options = {}) {
    std::vector<std::string> argv = {ORLENDA_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::run(argv, options);
}

}  // namespace velmora::verifybench
