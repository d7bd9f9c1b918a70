// Independent verdicts on a signed PDF: poppler's pdfsig for each signature, and openssl cms -verify
// of the CMS between the ranges pdfsig names.
#pragma once

#include "CMSPeers.hpp"
#include "Support/TestSupport.hpp"
#include "core/Bytes.hpp"
#include "signing/Validator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test::verdicts {

struct PopplerSignature {
    std::string block;  // pdfsig's lines for this signature
    bool valid = false;
    bool total = false;               // "Total document signed"
    bool notTotal = false;            // "Not total document signed"
    std::vector<std::size_t> ranges;  // a0 a1 b0 b1 as pdfsig prints them
    bool operator==(const PopplerSignature&) const = default;
};

// pdfsig -nocert: the test chain is not in its trust store, and the check would go online.
inline std::vector<PopplerSignature> pdfsig(const std::filesystem::path& pdf) {
    const ProcessResult r = run({"pdfsig", "-nocert", pdf.string()});
    std::vector<PopplerSignature> out;
    std::size_t pos = r.out.find("Signature #");
    while (pos != std::string::npos) {
        const std::size_t next = r.out.find("Signature #", pos + 1);
        PopplerSignature s;
        s.block = r.out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        s.valid = s.block.find("Signature is Valid.") != std::string::npos;
        s.notTotal = s.block.find("Not total document signed") != std::string::npos;
        s.total = !s.notTotal && s.block.find("Total document signed") != std::string::npos;
        const std::size_t ranges = s.block.find("Signed Ranges: ");
        std::size_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
        if (ranges != std::string::npos &&
            std::sscanf(s.block.c_str() + ranges, "Signed Ranges: [%zu - %zu], [%zu - %zu]", &a0, &a1, &b0, &b1) == 4)
            s.ranges = {a0, a1, b0, b1};
        out.push_back(s);
        pos = next;
    }
    return out;
}

// openssl cms -verify -binary of the CMS in the gap over the two ranges (clamped to the file);
// false when the ranges or the CMS cannot be cut out.
inline bool opensslVerifiesRanges(const TempDir& dir, const Bytes& pdf, const std::vector<std::size_t>& ranges) {
    if (ranges.size() != 4 || ranges[1] >= pdf.size() || ranges[2] > pdf.size() || ranges[1] + 2 > ranges[2])
        return false;
    Bytes content(pdf.begin() + static_cast<std::ptrdiff_t>(std::min(ranges[0], pdf.size())),
                  pdf.begin() + static_cast<std::ptrdiff_t>(ranges[1]));
    content.insert(content.end(), pdf.begin() + static_cast<std::ptrdiff_t>(ranges[2]),
                   pdf.begin() + static_cast<std::ptrdiff_t>(std::min(ranges[3], pdf.size())));
    writeFile(dir / "ranges.bin", content);
    std::size_t from = ranges[1], to = ranges[2];
    while (from < to && pdf[from] != '<') ++from;
    while (to > from && pdf[to - 1] != '>') --to;
    if (to - from < 2) return false;
    std::string hexText;
    for (std::size_t i = from + 1; i + 1 < to; ++i)
        if (std::isxdigit(pdf[i])) hexText.push_back(static_cast<char>(pdf[i]));
    if (hexText.size() % 2) return false;
    // openssl reads the first element (DER or BER) and ignores the zero padding after it; the chain is
    // not its question here (-noverify), the signature over the ranges is.
    writeFile(dir / "gap.cms", unhex(hexText));
    const ProcessResult v =
        run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir / "gap.cms").string(), "-content",
             (dir / "ranges.bin").string(), "-noverify", "-out", "/dev/null"});
    return v.exitCode == 0;
}

// The reports next to pdfsig's blocks for the same signatures and openssl over pdfsig's ranges: a
// verified signature is one both accept, one openssl refuses is not verified, and pdfsig's "Total
// document signed" agrees with the coverage.
inline void expectAgreement(const TempDir& dir, const Bytes& pdf, const std::vector<Validator::Report>& reports) {
    writeFile(dir / "agreement.pdf", pdf);
    const auto poppler = pdfsig(dir / "agreement.pdf");
    ASSERT_EQ(poppler.size(), reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(reports[i].summary() + "\n" + poppler[i].block);
        const Validator::Report& r = reports[i];
        const bool verified = r.contentIntact && r.signatureValid;
        const bool openssl = opensslVerifiesRanges(dir, pdf, poppler[i].ranges);
        if (verified) {
            EXPECT_TRUE(openssl);
            EXPECT_TRUE(poppler[i].valid);
        }
        if (!openssl) {
            EXPECT_FALSE(verified);
        }
        if (poppler[i].total) {
            EXPECT_TRUE(r.coversWholeFile);
            EXPECT_EQ(poppler[i].valid, verified);
        }
        if (poppler[i].notTotal) {
            EXPECT_FALSE(verified && r.coversWholeFile);
        }
        EXPECT_TRUE(poppler[i].total != poppler[i].notTotal);
    }
}

// The genTime that openssl ts -reply -token_in -text shows ("Time stamp: Jan  5 12:34:56 2025 GMT", with
// fractions when the token has them) as GeneralizedTime text; "" when there is none.
inline std::string genTimeOf(const std::string& text) {
    const std::size_t at = text.find("Time stamp: ");
    if (at == std::string::npos) return "";
    std::tm tm{};
    char month[4] = {};
    char fraction[16] = {};
    int n = std::sscanf(text.c_str() + at, "Time stamp: %3s %d %d:%d:%d%15[.0-9] %d", month, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, fraction, &tm.tm_year);
    if (n != 7) {
        fraction[0] = 0;
        n = std::sscanf(text.c_str() + at, "Time stamp: %3s %d %d:%d:%d %d", month, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &tm.tm_year);
        if (n != 6) return "";
    }
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char out[48];
    std::snprintf(out, sizeof out, "%04d%02d%02d%02d%02d%02d%sZ", tm.tm_year,
                  static_cast<int>(months.find(month) / 3 + 1), tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return out;
}

}  // namespace velmora::test::verdicts
