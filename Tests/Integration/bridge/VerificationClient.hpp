// A native client of the bridge's PDF verification route, and pdfsig's verdict on the same file.
#pragma once

#include "VelmoraKit/bridge/BridgeTestSupport.hpp"
#include "VelmoraKit/signing/PDFVerdicts.hpp"
#include "bridge/HTTPWire.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

namespace velmora::bridgetest {

struct Verdict {
    int status = 0;  // of the poll
    std::string contentType;
    std::string body;
    std::string location;  // of the POST's answer
};

// POST the body as a native client (the desktop marker, no Origin), then GET its Location.
inline Verdict verify(VelmoraServer& server, const std::string& body, const std::string& target = "/sign/pdf/verify") {
    Verdict verdict;
    const auto created = parse(route(server, get(target, {"velmora: " + kMarker}, 18480, "POST", body)).value_or(""));
    if (created.status != 201) {
        verdict.status = created.status;
        verdict.body = created.body;
        return verdict;
    }
    verdict.location = created.header("Location").value_or("");
    const std::string path =
        verdict.location.substr(std::min(verdict.location.find("/sign/"), verdict.location.size()));
    const auto polled = parse(route(server, get(path, {"velmora: " + kMarker})).value_or(""));
    verdict.status = polled.status;
    verdict.contentType = polled.header("Content-Type").value_or("");
    verdict.body = polled.body;
    return verdict;
}

inline std::string pdfRequest(const std::string& path) {
    return "<verifyPdfRequestModel><signedFile>" + xmlEscaped(path) + "</signedFile></verifyPdfRequestModel>";
}

inline std::string pdfAnswer(bool valid) {
    return std::string("<verifyPdfResponseModel><valid>") + (valid ? "true" : "false") +
           "</valid></verifyPdfResponseModel>";
}

// pdfsig's word on the file: at least one signature, every one valid, and one covering the whole file.
inline bool pdfsigAccepts(const std::filesystem::path& pdf) {
    const auto signatures = test::verdicts::pdfsig(pdf);
    return !signatures.empty() &&
           std::all_of(signatures.begin(), signatures.end(), [](const auto& s) { return s.valid; }) &&
           std::any_of(signatures.begin(), signatures.end(), [](const auto& s) { return s.total; });
}

// The file with one byte changed inside the data of its first stream (within the first signed range).
inline Bytes tampered(Bytes pdf) {
    const std::string text(pdf.begin(), pdf.end());
    const std::size_t stream = text.find("stream");
    EXPECT_NE(stream, std::string::npos);
    if (stream == std::string::npos) return pdf;
    pdf[stream + 12] ^= 0x01;
    return pdf;
}

}  // namespace velmora::bridgetest
