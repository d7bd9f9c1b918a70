// Reading a detached SignedData for verification: the first SignerInfo's signed attributes as they
// were signed, its signature, the certificate set and the genTime of a signature time-stamp.
#include "signing/Validator.hpp"

#include "core/TextEncoding.hpp"
#include "signing/CertFields.hpp"
#include "signing/ValidatorDetail.hpp"

#include <array>

namespace velmora::Validator {

namespace {

using detail::element;
using detail::header;
using detail::TLV;

constexpr std::array<std::uint8_t, 9> messageDigestOID = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr std::array<std::uint8_t, 9> signingTimeOID = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
constexpr std::array<std::uint8_t, 11> timeStampTokenOID = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                                            0x01, 0x09, 0x10, 0x02, 0x0E};
constexpr std::array<std::uint8_t, 13> tstInfoOIDElement = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                            0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
constexpr std::array<std::uint8_t, 3> subjectKeyIdentifierOID = {0x55, 0x1D, 0x0E};

ByteView contentOf(ByteView bytes, const TLV& t) { return bytes.subspan(t.contentStart(), t.length); }

Bytes copy(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The single value of an attribute: the element after the type OID, or the first element of the SET
// of values when that holds exactly one (a value written without its SET is taken as it stands).
std::optional<TLV> attributeValue(ByteView b, const TLV& type, std::size_t attributeEnd) {
    auto value = element(b, type.end(), attributeEnd);
    if (!value) return std::nullopt;
    if (value->tag != 0x31) return value;
    auto first = element(b, value->contentStart(), value->end());
    if (!first || first->end() != value->end()) return std::nullopt;  // none, or more than one value
    return first;
}

// messageDigest and signingTime from the signed attributes, each required to occur at most once;
// an attribute given twice counts as missing.
void readSignedAttributes(ByteView attrs, CMSParts& parts) {
    int digests = 0, times = 0;
    std::optional<TLV> digest, time;
    std::size_t p = 0;
    while (p < attrs.size()) {
        const auto attribute = element(attrs, p, attrs.size());
        if (!attribute) break;
        p = attribute->end();
        const auto type = element(attrs, attribute->contentStart(), attribute->end());
        if (!type || type->tag != 0x06) continue;
        const ByteView oid = contentOf(attrs, *type);
        if (detail::sameBytes(oid, messageDigestOID)) {
            ++digests;
            digest = attributeValue(attrs, *type, attribute->end());
        } else if (detail::sameBytes(oid, signingTimeOID)) {
            ++times;
            time = attributeValue(attrs, *type, attribute->end());
        }
    }
    if (digests == 1 && digest && digest->tag == 0x04) parts.messageDigest = copy(contentOf(attrs, *digest));
    if (times == 1 && time && (time->tag == 0x17 || time->tag == 0x18))
        parts.signingTime = text::utf8Lenient(contentOf(attrs, *time));
}

// From the TSTInfo content type on by structure: [0] EXPLICIT, OCTET STRING, TSTInfo (version,
// policy, messageImprint, serialNumber), then genTime.
std::optional<std::string> genTime(ByteView u) {
    const auto at = detail::find(u, tstInfoOIDElement);
    if (!at) return std::nullopt;
    std::size_t p = *at + tstInfoOIDElement.size();
    std::size_t limit = u.size();
    for (std::uint8_t tag : {std::uint8_t{0xA0}, std::uint8_t{0x04}, std::uint8_t{0x30}}) {
        const auto h = header(u, p, limit);
        if (!h || h->tag != tag) return std::nullopt;
        p = h->contentStart();
        limit = std::min(limit, h->end());
    }
    for (std::uint8_t tag : {std::uint8_t{0x02}, std::uint8_t{0x06}, std::uint8_t{0x30}, std::uint8_t{0x02}}) {
        const auto e = element(u, p, limit);
        if (!e || e->tag != tag) return std::nullopt;
        p = e->end();
    }
    const auto time = element(u, p, limit);
    if (!time || time->tag != 0x18 || time->length < 1 || time->length > 29) return std::nullopt;
    return text::utf8Lenient(contentOf(u, *time));
}

std::optional<CMSParts> parse(ByteView b) {
    if (b.size() < 9) return std::nullopt;
    // ContentInfo, contentType, [0] content, SignedData: stepped into without checking tags.
    const auto contentInfo = header(b, 0, b.size());
    if (!contentInfo) return std::nullopt;
    std::size_t limit = std::min(b.size(), contentInfo->end());
    const auto contentType = element(b, contentInfo->contentStart(), limit);
    if (!contentType) return std::nullopt;
    const auto explicitContent = header(b, contentType->end(), limit);
    if (!explicitContent) return std::nullopt;
    limit = std::min(limit, explicitContent->end());
    const auto signedData = header(b, explicitContent->contentStart(), limit);
    if (!signedData) return std::nullopt;
    const std::size_t end = std::min(limit, signedData->end());
    std::size_t p = signedData->contentStart();
    for (int i = 0; i < 3; ++i) {  // version, digestAlgorithms, encapContentInfo
        const auto e = element(b, p, end);
        if (!e) return std::nullopt;
        p = e->end();
    }

    CMSParts parts;
    std::optional<TLV> signerInfos;
    while (p < end) {
        const auto h = header(b, p, end);
        if (!h) break;
        if (h->tag == 0xA0 && !parts.cert) {
            // A certificate set whose stated length runs past the bytes keeps what is there.
            const std::size_t available = std::min(h->length, end - h->contentStart());
            parts.cert = copy(b.subspan(h->contentStart(), available));
        }
        if (h->length > end - h->contentStart()) break;
        if (h->tag == 0x31) signerInfos = h;
        p = h->end();
    }
    if (!signerInfos) return std::nullopt;

    // The first SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm,
    // signature, [1] unsignedAttrs.
    const auto signerInfo = element(b, signerInfos->contentStart(), signerInfos->end());
    if (!signerInfo) return parts;
    const std::size_t s = signerInfo->end();
    p = signerInfo->contentStart();
    const auto version = element(b, p, s);
    if (!version) return parts;
    const auto sid = element(b, version->end(), s);
    if (!sid) return parts;
    parts.sid = copy(b.subspan(sid->offset, sid->end() - sid->offset));
    const auto digestAlgorithm = element(b, sid->end(), s);
    if (!digestAlgorithm) return parts;
    p = digestAlgorithm->end();

    if (const auto attrs = element(b, p, s); attrs && attrs->tag == 0xA0) {
        parts.attrsContent = copy(contentOf(b, *attrs));
        readSignedAttributes(parts.attrsContent, parts);
        p = attrs->end();
    }
    const auto signatureAlgorithm = element(b, p, s);
    if (!signatureAlgorithm) return parts;
    p = signatureAlgorithm->end();
    if (const auto signature = element(b, p, s); signature && signature->tag == 0x04) {
        parts.signature = copy(contentOf(b, *signature));
        p = signature->end();
    }
    if (const auto unsignedAttrs = element(b, p, s); unsignedAttrs && unsignedAttrs->tag == 0xA1) {
        const ByteView u = contentOf(b, *unsignedAttrs);
        parts.hasTimestamp = detail::find(u, timeStampTokenOID).has_value();
        if (parts.hasTimestamp) parts.tstGenTime = genTime(u);
    }
    return parts;
}

// The certificates of a set, one after another, up to the first that does not read.
std::vector<ByteView> certificates(ByteView set) {
    std::vector<ByteView> out;
    std::size_t p = 0;
    while (p < set.size()) {
        const auto e = element(set, p, set.size());
        if (!e) break;
        out.push_back(set.subspan(p, e->end() - p));
        p = e->end();
    }
    return out;
}

// The extnValue content of the subject key identifier extension, read by structure.
std::optional<Bytes> subjectKeyIdentifier(ByteView certificate) {
    const auto top = derChildren(certificate);
    if (top.empty() || top.front().first != 0x30) return std::nullopt;
    for (const auto& [tag, field] : derChildren(wrapSequence(top.front().second))) {
        if (tag != 0xA3) continue;
        const auto wrapper = derChildren(wrapSequence(field));
        if (wrapper.empty()) return std::nullopt;
        for (const auto& [extensionTag, extension] : derChildren(wrapSequence(wrapper.front().second))) {
            (void)extensionTag;
            const auto parts = derChildren(wrapSequence(extension));
            if (parts.size() < 2 || parts.front().first != 0x06 || parts.back().first != 0x04) continue;
            if (!detail::sameBytes(parts.front().second, subjectKeyIdentifierOID)) continue;
            const Bytes& value = parts.back().second;
            const auto inner = element(value, 0, value.size());
            if (!inner || inner->tag != 0x04) return std::nullopt;
            return copy(contentOf(value, *inner));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool matchesSid(ByteView certificate, ByteView sid) {
    const auto s = element(sid, 0, sid.size());
    if (!s) return false;
    const ByteView content = contentOf(sid, *s);
    if (s->tag == 0x30) {
        try {
            const CertFields fields = CertFields::parse(certificate);
            Bytes issuerAndSerial = fields.issuerDER;
            append(issuerAndSerial, fields.serialTLV);
            return detail::sameBytes(issuerAndSerial, content);
        } catch (const std::exception&) {
            return false;
        }
    }
    if (s->tag == 0x80) {
        const auto keyIdentifier = subjectKeyIdentifier(certificate);
        return keyIdentifier && detail::sameBytes(*keyIdentifier, content);
    }
    return false;
}

}  // namespace

std::optional<CMSParts> parseCMS(ByteView contentInfo) noexcept {
    try {
        return parse(contentInfo);
    } catch (const std::exception&) {  // allocation failure
        return std::nullopt;
    }
}

std::optional<Bytes> signerCertificate(const CMSParts& parts) {
    if (!parts.cert) return std::nullopt;
    const auto all = certificates(*parts.cert);
    for (ByteView certificate : all)
        if (matchesSid(certificate, parts.sid)) return copy(certificate);
    if (!all.empty()) return copy(all.front());
    // A set that does not split into certificates: its bytes as they are, for the readers to refuse.
    return parts.cert;
}

}  // namespace velmora::Validator
