// The XAdES bench: the loopback TSA, OCSP responder and CRL server of the CTest fixture
// (Tests/Fixtures/xades/bench.py), holders whose CRL addresses point at that server, xadesjs as a
// second verifier, and the orlenda program as a process.
#pragma once

#include "Support/TestSupport.hpp"
#include "VelmoraKit/signing/XAdESPeers.hpp"
#include "core/Bytes.hpp"
#include "signing/XAdESSigner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::xadesbench {

namespace fs = std::filesystem;
using test::ProcessOptions;
using test::ProcessResult;
using test::TempDir;
using test::cms::pki;

inline fs::path stateDir() { return VELMORA_XADES_STATE_DIR; }

struct Bench {
    std::string tsa, ocsp, crl;
    fs::path pkiA, pkiB, subCA, crlFiles;
};

inline const Bench& peers() {
    static const Bench b = [] {
        const auto j = nlohmann::json::parse(test::readText(stateDir() / "bench.json"));
        return Bench{j["tsa"],
                     j["ocsp"],
                     j["crl"],
                     j["pkiA"].get<std::string>(),
                     j["pkiB"].get<std::string>(),
                     j["subCA"].get<std::string>(),
                     j["crlFiles"].get<std::string>()};
    }();
    return b;
}

// The numbered request log of a peer ("xades-tsa", "xades-ocsp", "xades-crl"), oldest first.
inline std::vector<fs::path> requestLog(const std::string& peer, const std::string& extension) {
    std::vector<fs::path> files;
    const fs::path folder = stateDir() / (peer + ".requests");
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == extension) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The request line of a logged request head ("GET /signing-ca.crl HTTP/1.1").
inline std::string requestLine(const fs::path& head) {
    const std::string text = test::readText(head);
    return text.substr(0, text.find("\r\n"));
}

// Switches the OCSP responder's answers (respond, respond-by-key, http-error, ...).
inline void ocspMode(const std::string& mode) {
    test::runChecked({"/usr/bin/python3", test::fixture("trust/trustctl.py").string(), "mode", "--state",
                      stateDir().string(), "xades-ocsp", mode});
}

// xadesjs (Tests/Fixtures/xades/xadesjs_verify.js) over several documents at once, each with the
// folder its detached files are read from.
struct XadesjsVerdict {
    std::string xml;
    bool valid = false;
    std::string error;
};
inline std::vector<XadesjsVerdict> xadesjsVerify(const TempDir& dir,
                                                 const std::vector<std::pair<fs::path, fs::path>>& documents) {
    nlohmann::json manifest = nlohmann::json::array();
    for (const auto& [xml, folder] : documents) manifest.push_back({{"xml", xml.string()}, {"dir", folder.string()}});
    test::writeText(dir / "xadesjs-manifest.json", manifest.dump());
    ProcessOptions options;
    options.env["XADESJS_NODE_MODULES"] = std::string(XADESJS_NODE_MODULES);
    const ProcessResult r = test::run(
        {"node", test::fixture("xades/xadesjs_verify.js").string(), (dir / "xadesjs-manifest.json").string()}, options);
    std::vector<XadesjsVerdict> verdicts;
    nlohmann::json out;
    try {
        out = nlohmann::json::parse(r.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "xadesjs: " << r.out << r.err;
        return verdicts;
    }
    for (const auto& v : out) verdicts.push_back({v["xml"], v["valid"], v.value("error", "")});
    return verdicts;
}

// openssl's facts about a CRL file: lastUpdate in ISO form, the number in hexadecimal, the issuer
// in RFC 2253.
inline std::map<std::string, std::string> opensslCRL(const fs::path& crl) {
    const ProcessResult r =
        test::runChecked({"openssl", "crl", "-inform", "DER", "-in", crl.string(), "-noout", "-lastupdate",
                          "-crlnumber", "-issuer", "-nameopt", "RFC2253", "-dateopt", "iso_8601"});
    std::map<std::string, std::string> facts;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t nl = r.out.find('\n', at);
        const std::string line = r.out.substr(at, nl - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return facts;
}

inline std::string sha256Base64(const fs::path& file) {
    return test::runChecked({"bash", "-c", "openssl dgst -sha256 -binary \"$0\" | base64 -w0", file.string()}).out;
}

}  // namespace velmora::xadesbench
