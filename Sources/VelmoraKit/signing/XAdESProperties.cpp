/*
 * Writes the unsigned XAdES properties as XML text and reads just enough DER from CRLs and OCSP
 * responses to fill them. completeReferences drives most of it: mayFetchCRL decides for each
 * certificate whether a fetch is allowed, then crlReference takes the address from crlURL,
 * downloads the CRL and has crlInfo read it, while the caller's OCSP answer goes through ocspInfo.
 * Input these readers cannot follow yields nothing, and the reference is left out rather than the
 * signature refused. Times found by both readers pass through asn1TimeText.
 */
#include "signing/XAdESProperties.hpp"

#include "core/Base64.hpp"
#include "core/ChainCerts.hpp"
#include "core/TextEncoding.hpp"
#include "signing/CertificateRendering.hpp"
#include "signing/TrustServices.hpp"
#include "signing/Validator.hpp"
#include "signing/ValidatorDetail.hpp"
#include "signing/XMLEscaping.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace velmora::XAdESProperties {

namespace {

using CertificateRendering::derElementLength;
using CertificateRendering::derHeaderLength;

std::optional<std::size_t> find(ByteView bytes, ByteView needle, std::size_t from = 0) {
    return Validator::detail::find(bytes, needle, from);
}

// White space as regular-expression engines read \s, ASCII and Unicode.
bool isSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Scalars of UTF-8 text with their byte offsets.
std::vector<std::pair<std::size_t, char32_t>> scalars(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> out;
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t length = text::scalarAt(bytes, i, c);
        out.emplace_back(i, c);
        // scalarAt has to report at least 1 here, for malformed bytes too, or the loop would stand
        // still.
        i += length;
    }
    return out;
}

// The first match of https?://[^\s"]+\.(crl|crt|cer) in the text (greedy, so a second address
// directly after the first extends the match).
std::optional<std::string> firstAddress(std::string_view text) {
    // Positions are counted in scalars so that a multi-byte space such as U+3000 ends the run; the
    // stored byte offsets serve for cutting the text.
    const auto s = scalars(text);
    for (std::size_t start = 0; start < s.size(); ++start) {
        const std::string_view from = text.substr(s[start].first);
        std::size_t scheme = 0;
        if (from.starts_with("http://"))
            scheme = 7;
        else if (from.starts_with("https://"))
            scheme = 8;
        else
            continue;
        // The run of characters the class takes, as scalar indexes [first, end).
        const std::size_t first = start + scheme;
        std::size_t end = first;
        while (end < s.size() && !isSpace(s[end].second) && s[end].second != '"') ++end;
        // Longest match: the last ".crl", ".crt" or ".cer" with at least one character before it.
        for (std::size_t dot = end >= 4 ? end - 4 : 0; dot > first && dot + 4 <= end; --dot) {
            const std::size_t at = s[dot].first;
            const std::string_view tail = text.substr(at, 4);
            if (tail == ".crl" || tail == ".crt" || tail == ".cer") {
                const std::size_t stop = dot + 4 < s.size() ? s[dot + 4].first : text.size();
                return std::string(text.substr(s[start].first, stop - s[start].first));
            }
        }
    }
    return std::nullopt;
}

Bytes download(const std::string& url) {
    const Bytes response = TrustServices::request("GET", url, std::nullopt, TrustServices::timeout.load());
    return TrustServices::responseBody(response, url);
}

std::string certificateReference(ByteView certDER) {
    const auto names = CertificateRendering::issuerSerial(certDER);
    return "<xades:Cert><xades:CertDigest>" + digestPair(DigestAlgorithm::sha256, sha256(certDER)) +
           "</xades:CertDigest><xades:IssuerSerial><ds:X509IssuerName>" + XMLEscaping::text(names.issuerXML) +
           "</ds:X509IssuerName><ds:X509SerialNumber>" + names.serialDecimal +
           "</ds:X509SerialNumber></xades:IssuerSerial></xades:Cert>";
}

std::optional<std::string> ocspReference(ByteView response) {
    const auto info = ocspInfo(response);
    if (!info) return std::nullopt;
    std::string responder;
    try {
        responder = TrustServices::ocspURL();
    } catch (const TrustServices::NetworkError&) {}  // no configured responder: the answer came from the caller
    return "<xades:OCSPRef><xades:OCSPIdentifier URI=\"" + XMLEscaping::attribute(responder) +
           "\"><xades:ResponderID><xades:ByName>" + XMLEscaping::text(info->responderName) +
           "</xades:ByName></xades:ResponderID><xades:ProducedAt>" + XMLEscaping::text(info->producedAt) +
           "</xades:ProducedAt></xades:OCSPIdentifier><xades:DigestAlgAndValue>" +
           digestPair(DigestAlgorithm::sha256, sha256(response)) + "</xades:DigestAlgAndValue></xades:OCSPRef>";
}

// A walk over DER that refuses any element running past the end.
struct Walk {
    ByteView bytes;
    std::size_t p = 0;
    // Once false it stays false: inside() then fails, so later enter and skip calls move nothing.
    // A caller can chain steps and test ok once at the end.
    bool ok = true;

    bool inside() const { return ok && p < bytes.size(); }
    std::size_t elementLength() const {
        // Zero means either an unreadable element or one longer than what is left. Comparing with
        // the remainder avoids an overflow in p + n, but needs inside() to have been checked
        // first.
        const std::size_t n = derElementLength(bytes, p);
        return n != 0 && n <= bytes.size() - p ? n : 0;
    }
    // Into the element at p.
    void enter() {
        if (!inside() || elementLength() == 0) {
            ok = false;
            return;
        }
        p += derHeaderLength(bytes, p);
    }
    // Over the element at p.
    void skip() {
        const std::size_t n = inside() ? elementLength() : 0;
        if (n == 0) {
            ok = false;
            return;
        }
        p += n;
    }
};

}  // namespace

std::string digestPair(DigestAlgorithm algorithm, ByteView digest) {
    return "<ds:DigestMethod Algorithm=\"" + std::string(digestURI(algorithm)) +
           "\"></ds:DigestMethod><ds:DigestValue>" + base64Encode(digest) + "</ds:DigestValue>";
}

std::string signatureTimeStamp(std::string_view uuid, ByteView token) {
    // The fragment declares no namespaces; the ds and xades prefixes resolve through the elements
    // it is placed in.
    return "<xades:SignatureTimeStamp Id=\"SignatureTimeStamp-" + std::string(uuid) +
           "\"><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
           "</ds:CanonicalizationMethod><xades:EncapsulatedTimeStamp "
           "Encoding=\"http://uri.etsi.org/01903/v1.2.2#DER\">" +
           base64Encode(token) + "</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp>";
}

std::string completeReferences(std::string_view uuid, ByteView certDER, const std::vector<Bytes>& chainDER,
                               const OCSPBlock& ocspDerBlock) {
    // The order carries meaning: index 0 is the signing certificate and index 1 its issuer, as the
    // OCSP call below relies on.
    std::vector<Bytes> certificates{Bytes(certDER.begin(), certDER.end())};
    certificates.insert(certificates.end(), chainDER.begin(), chainDER.end());
    std::string certRefs, crlRefs, ocspRefs;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        certRefs += certificateReference(certificates[i]);
        // The check comes before the certificate's address is used, so a certificate that fails it
        // causes no download but still gets its Cert reference.
        if (mayFetchCRL(certificates[i]))
            if (auto ref = crlReference(certificates[i])) crlRefs += *ref;
        // Without a chain there is no issuer to name, so the block is not asked and OCSPRefs stays
        // empty. An empty std::function tests false, which lets a caller pass none.
        if (i == 0 && certificates.size() >= 2 && ocspDerBlock) {
            const std::optional<Bytes> response = ocspDerBlock(certificates[1], certificates[0]);
            if (response)
                if (auto ref = ocspReference(*response)) ocspRefs = *ref;
        }
    }
    const std::string id(uuid);
    return "<xades:CompleteCertificateRefs Id=\"CompleteCertificateRefs-" + id + "\"><xades:CertRefs>" + certRefs +
           "</xades:CertRefs></xades:CompleteCertificateRefs><xades:CompleteRevocationRefs "
           "Id=\"CompleteRevocationRefs-" +
           id + "\"><xades:CRLRefs>" + crlRefs + "</xades:CRLRefs><xades:OCSPRefs>" + ocspRefs +
           "</xades:OCSPRefs></xades:CompleteRevocationRefs>";
}

bool mayFetchCRL(ByteView certDER) noexcept {
    if (certDER.empty()) return false;
    for (const Bytes* builtIn : {&ChainCerts::mdQSign(), &ChainCerts::mdTrustCA()})
        if (!builtIn->empty() && Validator::detail::sameBytes(*builtIn, certDER)) return true;
    return Validator::verifyChain(certDER);
}

std::optional<std::string> crlURL(ByteView certDER) {
    static constexpr std::uint8_t distributionPoints[] = {0x55, 0x1D, 0x1F};
    static constexpr std::uint8_t http[] = {'h', 't', 't', 'p', ':', '/', '/'};
    // A search over raw bytes, not a DER parse: the needle is the identifier's content without its
    // tag and length.
    const auto oid = find(certDER, distributionPoints);
    if (!oid) return std::nullopt;
    const auto start = find(certDER, http, *oid + sizeof distributionPoints);
    if (!start) return std::nullopt;
    // The 200 bytes count from the address, cut to what is left: with 1500 bytes and a start at
    // 1400 the window is 100. It can run on into binary DER, hence the lenient decoding and the
    // need for firstAddress to end its match at the extension.
    const std::size_t length = std::min<std::size_t>(200, certDER.size() - *start);
    return firstAddress(text::utf8Lenient(certDER.subspan(*start, length)));
}

std::optional<std::string> crlReference(ByteView certDER) {
    const auto url = crlURL(certDER);
    if (!url) return std::nullopt;
    Bytes crl;
    try {
        crl = download(*url);
    } catch (const std::exception&) {
        return std::nullopt;  // a CRL that cannot be had is not referenced
    }
    if (crl.size() <= 100) return std::nullopt;
    const auto info = crlInfo(crl);
    if (!info) return std::nullopt;
    return "<xades:CRLRef><xades:DigestAlgAndValue>" + digestPair(DigestAlgorithm::sha256, sha256(crl)) +
           "</xades:DigestAlgAndValue><xades:CRLIdentifier URI=\"" + XMLEscaping::attribute(*url) +
           "\"><xades:Issuer>" + XMLEscaping::text(info->issuer) + "</xades:Issuer><xades:IssueTime>" +
           XMLEscaping::text(info->issueTime) + "</xades:IssueTime><xades:Number>" + info->number +
           "</xades:Number></xades:CRLIdentifier></xades:CRLRef>";
}

std::optional<CRLInfo> crlInfo(ByteView crl) noexcept {
    try {
        // Enters CertificateList and tbsCertList by passing their headers, which leaves p on the
        // first field. A header length of 0 means unreadable DER.
        const std::size_t outer = derHeaderLength(crl, 0);
        if (outer == 0) return std::nullopt;
        const std::size_t tbs = derHeaderLength(crl, outer);
        if (tbs == 0) return std::nullopt;
        std::size_t p = outer + tbs;
        if (crl.size() <= p + 2) return std::nullopt;
        auto stepOver = [&]() {
            const std::size_t n = derElementLength(crl, p);
            if (n == 0 || n > crl.size() - p) return false;
            p += n;
            return true;
        };
        // The version is optional, so it is stepped over only if the tag is INTEGER; otherwise p
        // already stands on the signature algorithm.
        if (crl[p] == 0x02 && !stepOver()) return std::nullopt;  // version
        if (!stepOver()) return std::nullopt;                    // signature algorithm
        const std::size_t issuerStart = p;
        if (!stepOver()) return std::nullopt;
        CRLInfo info;
        info.issuer = CertificateRendering::distinguishedName(crl.subspan(issuerStart, p - issuerStart),
                                                              CertificateRendering::NameForm::display);
        info.issueTime = asn1TimeText(crl, p);
        info.number.assign(1, '0');
        static constexpr std::uint8_t crlNumber[] = {0x55, 0x1D, 0x14};
        if (const auto at = find(crl, crlNumber)) {
            // Headers are entered one by one until an INTEGER turns up. With 04 03 02 01 05 after
            // the identifier, the first step passes the two-byte OCTET STRING header, the second
            // finds 02 with length 1, and the number is 5. The four-step limit also ends the loop
            // if a header length of 0 leaves q in place.
            std::size_t q = *at + sizeof crlNumber;
            for (int step = 0; step < 4 && q + 1 < crl.size(); ++step) {
                if (crl[q] == 0x02) {
                    const std::size_t length = crl[q + 1];
                    if (length <= crl.size() - (q + 2))
                        info.number = CertificateRendering::decimalString(crl.subspan(q + 2, length));
                    break;
                }
                q += derHeaderLength(crl, q);
            }
        }
        return info;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OCSPInfo> ocspInfo(ByteView response) noexcept {
    try {
        // The steps run unchecked because Walk remembers the first failure; the test after them
        // covers them all.
        Walk w{response};
        w.enter();  // OCSPResponse
        w.skip();   // responseStatus
        w.enter();  // [0] responseBytes
        w.enter();  // ResponseBytes
        w.skip();   // responseType
        w.enter();  // OCTET STRING
        w.enter();  // BasicOCSPResponse
        w.enter();  // ResponseData
        if (!w.ok || response.size() < w.p + 3) return std::nullopt;
        // The version may be absent, since it has a default; p then already stands on the
        // responder choice.
        if (response[w.p] == 0xA0) w.skip();  // version
        if (!w.inside()) return std::nullopt;
        OCSPInfo info;
        const std::uint8_t tag = response[w.p];
        if (tag == 0xA1) {
            const std::size_t n = w.elementLength();
            if (n == 0) return std::nullopt;
            // The [1] tag wraps the name, so its header is cut off before parsing: for an element
            // starting A1 20 30 1E, n is 34, h is 2 and distinguishedName gets the 32 bytes that
            // begin with 30.
            const std::size_t h = derHeaderLength(response, w.p);
            info.responderName = CertificateRendering::distinguishedName(response.subspan(w.p + h, n - h),
                                                                         CertificateRendering::NameForm::display);
            w.skip();
        } else if (tag == 0xA2) {
            w.skip();
        }
        if (!w.ok) return std::nullopt;
        info.producedAt = asn1TimeText(response, w.p);
        return info;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string asn1TimeText(ByteView bytes, std::size_t offset) {
    // Three bytes are the least an element with content takes: tag, length and one byte. Testing
    // offset first keeps the subtraction from wrapping.
    if (offset >= bytes.size() || bytes.size() - offset < 3) return "";
    const std::size_t h = derHeaderLength(bytes, offset);
    const std::size_t n = derElementLength(bytes, offset);
    if (n <= h || n > bytes.size() - offset) return "";
    const std::string text = text::utf8Lenient(bytes.subspan(offset + h, n - h));
    const auto instant = Validator::detail::certificateInstant(bytes[offset], text);
    if (!instant) return text;
    return localTimeText(std::chrono::system_clock::from_time_t(*instant));
}

std::string localTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // localtime_r is not required to read the TZ setting, so tzset does it first.
    tzset();
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "";
    // Seconds east of UTC at that instant, daylight saving included. For -12600 the sign is
    // printed as '-', 12600 / 3600 gives 03 and 12600 / 60 % 60 gives 30, so the text ends in
    // -03:30; formatting the negative value itself would repeat the sign.
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60);
    return text;
}

}  // namespace velmora::XAdESProperties
