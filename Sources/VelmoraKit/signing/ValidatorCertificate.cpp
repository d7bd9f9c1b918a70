// The labelled description of a signer's certificate in a verification report. Reads hostile DER:
// every read is bounded, and whatever does not read is left out.
#include "signing/Validator.hpp"

#include "core/CardError.hpp"
#include "core/DER.hpp"
#include "core/TextEncoding.hpp"
#include "core/X509Name.hpp"
#include "signing/CertificateRendering.hpp"
#include "signing/ValidatorDetail.hpp"

#include <array>

namespace velmora::Validator {

namespace {

using Children = std::vector<std::pair<std::uint8_t, Bytes>>;

// The element's header when it decodes and the element fits in the bytes.
std::optional<DER::Length> fittingLength(ByteView bytes, std::size_t offset) {
    try {
        const DER::Length l = DER::parseLength(bytes, static_cast<std::ptrdiff_t>(offset));
        // The sign test has to come before the casts: a length of -1 with a 2-byte header would
        // wrap to 1 and pass as fitting. The offset must not exceed the size, or the subtraction
        // wraps; callers pass 0 or a position they have just tested against the end.
        if (l.contentLength < 0 ||
            static_cast<std::size_t>(l.headerLength) + static_cast<std::size_t>(l.contentLength) >
                bytes.size() - offset)
            return std::nullopt;
        return l;
    } catch (const CardError&) {
        return std::nullopt;
    }
}

// The length must have been read at offset 0 of these same bytes, because no offset is added here.
ByteView contentAt(ByteView bytes, const DER::Length& l) {
    return bytes.subspan(static_cast<std::size_t>(l.headerLength), static_cast<std::size_t>(l.contentLength));
}

// Child contents from derChildren have lost their header, while derChildren itself expects a whole
// element, so a SEQUENCE header is put in front again. The original tag does not matter, since
// derChildren steps into the outer element without checking it.
Children childrenOf(ByteView content) { return derChildren(wrapSequence(content)); }

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

std::string attributeLabel(const std::string& type) {
    static const std::map<std::string, std::string> labels = {
        {"CN", "Name"},
        {"SN", "Surname"},
        {"GN", "Given names"},
        {"serialNumber", "Personal identifier"},
        {"C", "Country"},
        {"L", "City"},
        {"ST", "Region"},
        {"O", "Organization"},
        {"OU", "Department"},
        {"organizationIdentifier", "Organization identifier"},
        {"2.5.4.20", "Telephone"},
        {"T", "Title"},
    };
    const auto it = labels.find(type);
    // A type without a label is shown under its own name, so no attribute is dropped.
    return it != labels.end() ? it->second : type;
}

void addName(std::map<std::string, std::string>& details, ByteView certificate, bool subject) {
    Bytes name;
    try {
        name = X509Name::extractName(certificate, subject);
    } catch (const CardError&) {
        return;
    }
    for (const auto& attribute : X509Name::attributes(name)) {
        // Report::signerIDNP is described by the label "Subject · Personal identifier", so the
        // prefix, the middle dot and the attribute label have to stay in step with it.
        const std::string key =
            std::string(subject ? "Subject" : "Issuer") + " \u00B7 " + attributeLabel(attribute.type);
        // A name may repeat an attribute: two OU values "A" and "B" end up as "A; B" under one
        // Department label.
        auto [it, inserted] = details.emplace(key, attribute.value);
        if (!inserted) it->second += "; " + attribute.value;
    }
}

void addValidity(std::map<std::string, std::string>& details, const Children& tbs) {
    if (tbs.empty()) return;
    // The version field [0] is optional and shifts what follows. With it the order is version,
    // serial, algorithm, issuer, validity, so validity is at 4; without it, at 3.
    const std::size_t index = tbs.front().first == 0xA0 ? 4 : 3;
    if (tbs.size() <= index) return;
    const Children times = childrenOf(tbs[index].second);
    if (times.size() < 2) return;
    const auto from = detail::readableCertificateTime(times[0].first, textOf(times[0].second));
    const auto until = detail::readableCertificateTime(times[1].first, textOf(times[1].second));
    // The two ends are independent: one unreadable time leaves only its own line out.
    if (from) details["Valid from"] = *from;
    if (until) details["Valid until"] = *until;
}

void addPublicKey(std::map<std::string, std::string>& details, const Children& tbs) {
    if (tbs.empty()) return;
    // Counted as in addValidity, with subject and then the key info after validity: 6 with a
    // version field, 5 without.
    const std::size_t index = tbs.front().first == 0xA0 ? 6 : 5;
    if (tbs.size() <= index) return;
    const Children info = childrenOf(tbs[index].second);
    // The second element is the BIT STRING holding the key. Its first content byte counts unused
    // bits, so one byte or less means there is no key, and the key proper starts at byte 1.
    if (info.size() < 2 || info[1].second.size() <= 1) return;
    const ByteView key = ByteView(info[1].second).subspan(1);
    const Children rsa = derChildren(key);
    // An RSA key is a SEQUENCE that opens with the modulus as an INTEGER; a key that does not read
    // that way gets no line.
    if (rsa.empty() || rsa.front().first != 0x02) return;
    const Bytes& modulus = rsa.front().second;
    // DER puts a zero byte before a positive INTEGER whose top bit is set, so a 2048-bit modulus
    // takes 257 bytes: one is skipped and 8 * 256 gives 2048.
    std::size_t skip = 0;
    while (skip < modulus.size() && modulus[skip] == 0) ++skip;
    // The modulus's own bit length: a 2047-bit key is not shown as a 2048-bit one.
    std::size_t bits = 8 * (modulus.size() - skip);
    // Takes off one bit for each leading zero bit of the first nonzero byte: 0x40 in a 256-byte
    // modulus gives 2047. The guard keeps an all-zero modulus from being read past its end, and
    // the nonzero byte guarantees that the shifting stops.
    if (skip < modulus.size())
        for (std::uint8_t top = modulus[skip]; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
    details["Public key"] = "RSA " + std::to_string(bits) + " bits";
}

void addAuthorityInformationAccess(std::map<std::string, std::string>& details, const Bytes& value) {
    for (const auto& [tag, description] : derChildren(value)) {
        (void)tag;
        const Children parts = childrenOf(description);
        // Each description is an access method OID followed by a location; only a location in URI
        // form (0x86) is shown.
        if (parts.size() < 2 || parts[1].first != 0x86) continue;
        const std::string method = X509Name::dottedOID(parts[0].second);
        const std::string label = method == "1.3.6.1.5.5.7.48.1"   ? "OCSP responder"
                                  : method == "1.3.6.1.5.5.7.48.2" ? "Issuer certificate URL"
                                                                   : "Authority " + method;
        // Assignment replaces, so when a method occurs twice the later address stays.
        details[label] = text::utf8Lenient(parts[1].second);
    }
}

void addPolicies(std::map<std::string, std::string>& details, const Bytes& value) {
    for (const auto& [tag, information] : derChildren(value)) {
        (void)tag;
        const Children parts = childrenOf(information);
        if (parts.empty()) continue;
        const std::string policy = X509Name::dottedOID(parts[0].second);
        // collectStrings needs an element with its header, which derChildren removed. A policy
        // without collectable text shows its OID as the value.
        const auto texts = collectStrings(wrapSequence(information));
        details["Certificate policy " + policy] = texts.empty() ? policy : joined(texts, "\n");
    }
}

void addQualifiedStatements(std::map<std::string, std::string>& details, const Bytes& value) {
    std::vector<std::string> lines;
    for (const auto& [tag, statement] : derChildren(value)) {
        (void)tag;
        const Children parts = childrenOf(statement);
        if (parts.empty()) continue;
        const std::string oid = X509Name::dottedOID(parts[0].second);
        lines.push_back(oid == "0.4.0.1862.1.1" ? "QC compliance declaration (" + oid + ")" : oid);
    }
    // Written even when no statement could be read, with an empty value.
    details["Qualified certificate statements"] = joined(lines, "\n");
}

// False means nothing was added, and the caller then shows the raw bytes in hex.
bool addKeyUsage(std::map<std::string, std::string>& details, const Bytes& value) {
    static constexpr std::array<const char*, 9> names = {
        "Digital signature",   "Content commitment", "Key encipherment", "Data encipherment", "Key agreement",
        "Certificate signing", "CRL signing",        "Encipher only",    "Decipher only"};
    const auto l = fittingLength(value, 0);
    // The first content byte is the count of unused bits, so at least two bytes are needed before
    // there is a usage bit to read.
    if (!l || l->contentLength <= 1) return false;
    const ByteView bits = contentAt(value, *l).subspan(1);
    std::vector<std::string> set;
    // Bits count from the most significant end. For the value 03 02 06 C0 the bits are C0, giving
    // "Digital signature, Content commitment". The ninth name lies in a second byte that is often
    // absent, hence the size test.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (i / 8 < bits.size() && (bits[i / 8] & (0x80 >> (i % 8)))) set.push_back(names[i]);
    details["Key usage"] = joined(set, ", ");
    return true;
}

void addOtherExtension(std::map<std::string, std::string>& details, const std::string& oid, const Bytes& value) {
    // Text comes first: an extension that yields any is shown as that text, one item per line, and
    // the decoding below is not tried.
    if (const auto texts = collectStrings(value); !texts.empty()) {
        const std::string label = oid == "2.5.29.31"   ? "Revocation lists"
                                  : oid == "2.5.29.17" ? "Alternative names"
                                                       : "Extension " + oid;
        details[label] = joined(texts, "\n");
        return;
    }
    bool added = false;
    if (oid == "2.5.29.14") {
        // The extension value is itself an OCTET STRING, so its inner header is removed to show
        // just the identifier.
        if (const auto l = fittingLength(value, 0)) {
            details["Subject key identifier"] = hexString(contentAt(value, *l));
            added = true;
        }
    } else if (oid == "2.5.29.35") {
        for (const auto& [tag, content] : derChildren(value))
            if (tag == 0x80) {
                details["Authority key identifier"] = hexString(content);
                added = true;
                break;
            }
    } else if (oid == "2.5.29.15") {
        added = addKeyUsage(details, value);
    }
    // The fallback keeps an undecoded extension visible under its OID.
    if (!added) details["Extension " + oid] = hexString(value);
}

void addExtensions(std::map<std::string, std::string>& details, const Children& tbs) {
    const Bytes* field = nullptr;
    for (const auto& [tag, content] : tbs)
        if (tag == 0xA3) {
            field = &content;
            break;
        }
    if (!field) return;
    // The [3] field holds a single SEQUENCE, which in turn holds the extensions, so two levels are
    // opened before the loop.
    const Children wrapper = childrenOf(*field);
    if (wrapper.empty()) return;
    for (const auto& [tag, extension] : childrenOf(wrapper.front().second)) {
        (void)tag;
        const Children parts = childrenOf(extension);
        // An extension is an OID, an optional critical flag and an OCTET STRING. Taking the first
        // and last parts works with or without the flag.
        if (parts.empty() || parts.back().first != 0x04) continue;
        const std::string oid = X509Name::dottedOID(parts.front().second);
        const Bytes& value = parts.back().second;
        if (oid == "1.3.6.1.5.5.7.1.1")
            addAuthorityInformationAccess(details, value);
        else if (oid == "2.5.29.32")
            addPolicies(details, value);
        else if (oid == "1.3.6.1.5.5.7.1.3")
            addQualifiedStatements(details, value);
        else
            addOtherExtension(details, oid, value);
    }
}

std::map<std::string, std::string> details(ByteView bytes) {
    std::map<std::string, std::string> out;
    const auto outer = fittingLength(bytes, 0);
    if (!outer) return out;
    // Cut to the first element, so that bytes after it, such as further certificates of a set, do
    // not change the fingerprint.
    const ByteView certificate =
        bytes.first(static_cast<std::size_t>(outer->headerLength) + static_cast<std::size_t>(outer->contentLength));

    out["Serial number"] = CertificateRendering::issuerSerial(certificate).serialDecimal;
    out["SHA-256 fingerprint"] = hexString(sha256(certificate));
    addName(out, certificate, true);
    addName(out, certificate, false);

    const Children top = derChildren(certificate);
    const Children tbs = top.empty() ? Children{} : childrenOf(top.front().second);
    addValidity(out, tbs);
    addPublicKey(out, tbs);
    addExtensions(out, tbs);
    if (top.size() >= 2) {
        const Children algorithm = childrenOf(top[1].second);
        // An algorithm other than the one named below is shown as its dotted OID, and an empty
        // algorithm field as an empty value.
        const std::string oid = algorithm.empty() ? "" : X509Name::dottedOID(algorithm.front().second);
        out["Certificate signature algorithm"] = oid == "1.2.840.113549.1.1.11" ? "SHA-256 with RSA" : oid;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::uint8_t, Bytes>> derChildren(ByteView element) {
    Children out;
    const auto outer = fittingLength(element, 0);
    if (!outer) return out;
    const ByteView content = contentAt(element, *outer);
    std::size_t p = 0;
    while (p < content.size()) {
        const auto l = fittingLength(content, p);
        // Children read before the bad one are kept, so a damaged tail does not hide what precedes
        // it.
        if (!l) break;
        const ByteView child =
            content.subspan(p + static_cast<std::size_t>(l->headerLength), static_cast<std::size_t>(l->contentLength));
        out.emplace_back(content[p], Bytes(child.begin(), child.end()));
        p += static_cast<std::size_t>(l->headerLength) + static_cast<std::size_t>(l->contentLength);
    }
    return out;
}

Bytes wrapSequence(ByteView content) {
    // Contents here are parts of a certificate that DER::parseLength read, so they fit three bytes.
    if (content.size() > 0xFFFFFF) return {};
    return DER::encodeTLV(0x30, content);
}

std::vector<std::string> collectStrings(ByteView element, int depth) {
    std::vector<std::string> out;
    // The depth limit bounds the recursion, since the input decides how deeply elements nest.
    if (depth > 19 || element.empty()) return out;
    const auto l = fittingLength(element, 0);
    if (!l) return out;
    const std::uint8_t tag = element[0];
    const ByteView content = contentAt(element, *l);
    if (tag == 0x81 || tag == 0x82 || tag == 0x86 || tag == 0x16) {
        out.push_back(text::utf8Lenient(content));
    } else if (tag & 0x20) {
        // Bit 0x20 marks a constructed element, the only kind that is searched further; other
        // primitive types are passed over.
        for (const auto& [childTag, child] : derChildren(element)) {
            Bytes rebuilt;
            try {
                // The child is rebuilt with its own tag rather than through wrapSequence, because
                // the recursive call decides by tag whether it is text. A child that cannot be
                // encoded is skipped and its siblings are still searched.
                rebuilt = DER::encodeTLV(childTag, child);
            } catch (const std::exception&) {
                continue;
            }
            for (std::string& t : collectStrings(rebuilt, depth + 1)) out.push_back(std::move(t));
        }
    }
    return out;
}

std::map<std::string, std::string> certificateDetails(ByteView certificate) noexcept {
    // The function is noexcept, so an exception that got out would end the process. On a caught
    // one the partly filled map is lost and the caller gets an empty one.
    try {
        return details(certificate);
    } catch (const std::exception&) {  // allocation failure
        return {};
    }
}

}  // namespace velmora::Validator
