// Offline verification of the signatures in a PDF: each signature dictionary's byte ranges, its
// CMS over them, the certificate chain, and whether the signed bytes are the whole file.
#include "signing/Validator.hpp"

#include "core/ChainCerts.hpp"
#include "core/CompilerQuirks.hpp"
#include "core/DER.hpp"
#include "core/TextEncoding.hpp"
#include "signing/PDFSignatureScan.hpp"
#include "signing/ValidatorDetail.hpp"

#include <cpcsc.h>

#include <algorithm>
#include <map>

namespace velmora::Validator {

namespace {

using detail::element;
using detail::header;

// The CMS in DER: a BER encoding (indefinite lengths, as NSS writes it) re-encoded by the native
// layer, a DER one cut to its outer element (/Contents is zero-padded); empty when neither reads.
Bytes derCMS(ByteView cms) {
    if (cms.size() >= 2 && cms[1] == 0x80) {
        std::size_t length = 0;
        if (c_cms_to_der(cms.data(), cms.size(), nullptr, &length) != 0 || length == 0) return {};
        Bytes der(length);
        if (c_cms_to_der(cms.data(), cms.size(), der.data(), &length) != 0) return {};
        der.resize(length);
        return der;
    }
    try {
        const ByteView outer = DER::elementOf(cms, DER::parseElement(cms, 0));
        return Bytes(outer.begin(), outer.end());
    } catch (const std::exception&) {
        return {};
    }
}

Bytes setOf(ByteView content) {
    Bytes out{0x31};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else if (n <= 0xFFFF) {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)});
    }
    append(out, content);
    return out;
}

// The positional pieces of a certificate that the chain check compares and verifies.
struct ChainPieces {
    ByteView tbs;  // TBSCertificate, header included
    ByteView issuer;
    ByteView subject;
    ByteView signatureBits;  // signatureValue without its unused-bits byte
};

std::optional<ChainPieces> chainPieces(ByteView c) {
    if (c.size() < 9) return std::nullopt;
    const auto certificate = element(c, 0, c.size());
    if (!certificate) return std::nullopt;
    const std::size_t end = certificate->end();
    const auto tbs = element(c, certificate->contentStart(), end);
    if (!tbs) return std::nullopt;
    std::size_t p = tbs->contentStart();
    const std::size_t tbsEnd = tbs->end();
    auto next = [&]() -> std::optional<detail::TLV> {
        auto e = element(c, p, tbsEnd);
        if (e) p = e->end();
        return e;
    };
    if (p < tbsEnd && c[p] == 0xA0 && !next()) return std::nullopt;
    if (!next() || !next()) return std::nullopt;  // serial, signature algorithm
    const auto issuer = next();
    const auto validity = next();
    const auto subject = next();
    if (!issuer || !validity || !subject) return std::nullopt;
    const auto algorithm = element(c, tbsEnd, end);
    if (!algorithm) return std::nullopt;
    const auto bits = element(c, algorithm->end(), end);
    if (!bits || bits->length < 1) return std::nullopt;
    ChainPieces pieces;
    pieces.tbs = c.subspan(tbs->offset, tbsEnd - tbs->offset);
    pieces.issuer = c.subspan(issuer->offset, issuer->end() - issuer->offset);
    pieces.subject = c.subspan(subject->offset, subject->end() - subject->offset);
    pieces.signatureBits = c.subspan(bits->contentStart() + 1, bits->length - 1);
    return pieces;
}

std::string_view textAt(ByteView bytes, std::size_t from, std::size_t to) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, to - from);
}

// The candidate after a "/T(" at the position: up to the next ")" or the end of the window.
std::optional<std::string> candidateAt(std::string_view window, std::size_t at) {
    const std::size_t start = at + 3;
    const std::size_t close = window.find(')', start);
    const std::string candidate(
        window.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start));
    if (candidate.find("Signature") == std::string::npos) return std::nullopt;
    return candidate;
}

Report defaultReport(const std::string& name, const std::string& kind) {
    Report r;
    r.kind = kind;
    r.name = name;
    VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
    r.signer = "?";
    r.signingTime = "-";
    VELMORA_GCC12_BOGUS_RESTRICT_END
    r.level = kind + "-B-B";
    return r;
}

std::vector<Report> validate(ByteView pdf) {
    std::vector<Report> reports;
    std::size_t ordinal = 0;
    const PDFSignatureScan::Result found = PDFSignatureScan::scan(pdf);
    // The field whose value is a signature names it; a later definition of the field wins.
    std::map<std::uint64_t, PDFSignatureScan::Span> fieldNames;
    for (const auto& field : found.fields) fieldNames[field.valueObject] = field.name;
    for (const auto& d : found.signatures) {
        ++ordinal;  // every /ByteRange entry counts, also those skipped below
        if (!d.byteRange || !d.objectEnds || !d.contents || !d.contentsIsHex) continue;
        const ByteView string = pdf.subspan(d.contents->begin, d.contents->end - d.contents->begin);
        const auto cms = PDFSignatureScan::decodeHexString(string);
        if (!cms) continue;
        // Else a /T near the signature, else its ordinal.
        const auto linked = fieldNames.find(d.objectNumber);
        const std::string name = text::utf8Lenient(
            bytesOf(linked != fieldNames.end()
                        ? std::string(textAt(pdf, linked->second.begin, linked->second.end))
                        : fieldName(pdf, d.byteRangeAt).value_or("Signature" + std::to_string(ordinal))));

        // The signed bytes must be everything before and after this signature's own /Contents
        // string, from the first byte on; only then are they digested. Bytes after them are a
        // later change.
        const auto [a, b, c, dLength] = *d.byteRange;
        const std::uint64_t size = pdf.size();
        const bool inside = a <= size && b <= size - a && c <= size && dLength <= size - c;
        const bool coverage = inside && a == 0 && a + b == d.contents->begin && c == d.contents->end;
        Bytes content;
        if (coverage) {
            content.assign(pdf.begin(), pdf.begin() + static_cast<std::ptrdiff_t>(b));
            content.insert(content.end(), pdf.begin() + static_cast<std::ptrdiff_t>(c),
                           pdf.begin() + static_cast<std::ptrdiff_t>(c + dLength));
        }
        Report report = verifyPDFSignature(*cms, content, name, "PAdES");
        if (!coverage) report.contentIntact = false;
        if (c <= size && dLength < size - c) report.coversWholeFile = false;
        reports.push_back(std::move(report));
    }
    return reports;
}

}  // namespace

std::vector<Report> validatePDF(ByteView pdf) noexcept {
    try {
        return validate(pdf);
    } catch (const std::exception&) {  // allocation failure
        return {};
    }
}

Report verifyPDFSignature(ByteView cms, ByteView signedContent, const std::string& name, const std::string& kind) {
    Report report = defaultReport(name, kind);
    if (cms.size() < 5) return report;
    const Bytes der = derCMS(cms);
    const auto parts = parseCMS(der);
    if (!parts) return report;
    const auto certificate = signerCertificate(*parts);
    if (certificate) {
        report.signer = subjectCN(*certificate).value_or("?");
        report.certificateDetails = certificateDetails(*certificate);
    }
    report.signingTime = readableDate(parts->signingTime.value_or("-"));
    report.contentIntact =
        !parts->messageDigest.empty() && detail::sameBytes(parts->messageDigest, sha256(signedContent));
    if (parts->hasTimestamp) {
        report.level = kind + "-B-T";
        if (parts->tstGenTime) report.timestampTime = readableDate(*parts->tstGenTime);
    }
    if (certificate) {
        report.signatureValid = verifyRSASignature(*certificate, sha256(setOf(parts->attrsContent)), parts->signature);
        report.chainTrusted = verifyChain(*certificate);
    }
    return report;
}

bool verifyChain(ByteView signerCertificate) noexcept {
    try {
        const auto signer = chainPieces(signerCertificate);
        const auto qualified = chainPieces(ChainCerts::mdQSign());
        const auto root = chainPieces(ChainCerts::mdTrustCA());
        if (!signer || !qualified || !root) return false;
        if (!detail::sameBytes(signer->issuer, qualified->subject) ||
            !detail::sameBytes(qualified->issuer, root->subject))
            return false;
        return verifyRSASignature(ChainCerts::mdQSign(), sha256(signer->tbs), signer->signatureBits) &&
               verifyRSASignature(ChainCerts::mdTrustCA(), sha256(qualified->tbs), qualified->signatureBits);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> fieldName(ByteView pdf, std::size_t position) {
    position = std::min(position, pdf.size());
    const std::size_t from = position > 6000 ? position - 6000 : 0;
    const std::size_t to = std::min(pdf.size(), position + 6000);
    const std::string_view window = textAt(pdf, from, to);
    const std::size_t last = window.rfind("/T(");
    if (last == std::string_view::npos) return std::nullopt;
    if (auto name = candidateAt(window, last)) return name;
    return candidateAt(window, window.find("/T("));
}

}  // namespace velmora::Validator
