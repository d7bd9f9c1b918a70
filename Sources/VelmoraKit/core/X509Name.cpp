/*
 * Reads distinguished names from DER. extractName walks a certificate by its lengths and cuts out
 * the issuer or the subject; attributes splits such a name into type and value pairs in encoded
 * order, and commonName and displayString both build on that list. The two halves treat damage
 * differently: an unreadable length inside a name drops pairs without an error, while one that
 * breaks the walk through the certificate throws.
 */
#include "core/X509Name.hpp"

#include "core/CardError.hpp"
#include "core/CompilerQuirks.hpp"
#include "core/DER.hpp"
#include "core/TextEncoding.hpp"

#include <algorithm>

namespace velmora::X509Name {

namespace {

// Short names of the attribute types the system shows; every other type is shown by its dotted OID.
struct ShortName {
    std::uint8_t oid[3];
    const char* name;
};
constexpr ShortName shortNames[] = {
    {{0x55, 0x04, 0x03}, "CN"},
    {{0x55, 0x04, 0x04}, "SN"},
    {{0x55, 0x04, 0x2A}, "GN"},
    {{0x55, 0x04, 0x05}, "serialNumber"},
    {{0x55, 0x04, 0x06}, "C"},
    {{0x55, 0x04, 0x07}, "L"},
    {{0x55, 0x04, 0x08}, "ST"},
    {{0x55, 0x04, 0x0A}, "O"},
    {{0x55, 0x04, 0x0B}, "OU"},
    {{0x55, 0x04, 0x0C}, "T"},
    {{0x55, 0x04, 0x61}, "organizationIdentifier"},
};

const char* shortNameOf(ByteView oid) {
    // Given both ends, std::equal compares the lengths too, so a longer OID that begins with these
    // three bytes does not match.
    for (const auto& entry : shortNames)
        if (std::equal(oid.begin(), oid.end(), std::begin(entry.oid), std::end(entry.oid))) return entry.name;
    return nullptr;
}

// A malformed UTF-16 or UTF-32 value becomes an empty string, so its attribute is still listed.
// Tags without a case of their own are read as Latin-1, which accepts every byte.
std::string decodeValue(std::uint8_t tag, ByteView value) {
    switch (tag) {
        case 0x0C:  // UTF8String
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x1A:  // VisibleString
            return text::utf8Lenient(value);
        case 0x1E:  // BMPString
            return text::utf16BigEndian(value).value_or(std::string());
        case 0x1C:  // UniversalString
            return text::utf32BigEndian(value).value_or(std::string());
        default: return text::latin1(value);
    }
}

// Header of the element at `at` whose header and value must lie within the buffer.
std::optional<DER::Length> boundedLength(ByteView bytes, std::ptrdiff_t at) {
    try {
        DER::Length l = DER::parseLength(bytes, at);
        // An element may end exactly at the end of the buffer. The subspans taken in attributes
        // rely on this test to stay in range.
        if (at + l.headerLength + l.contentLength > static_cast<std::ptrdiff_t>(bytes.size())) return std::nullopt;
        return l;
    } catch (const CardError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string dottedOID(ByteView oid) {
    if (oid.empty()) return {};
    std::string text = std::to_string(oid[0] / 40) + "." + std::to_string(oid[0] % 40);
    std::uint64_t arc = 0;
    for (std::size_t i = 1; i < oid.size(); ++i) {
        // Each byte adds 7 bits, and a set top bit means that more follow: 86 F7 0D gives (6 <<
        // 14) + (0x77 << 7) + 0x0D = 113549.
        arc = (arc << 7) | (oid[i] & 0x7F);
        if ((oid[i] & 0x80) == 0) {
            VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
            text += "." + std::to_string(arc);
            VELMORA_GCC12_BOGUS_RESTRICT_END
            arc = 0;
        }
    }
    return text;  // an arc still open at the end is dropped
}

std::vector<Attribute> attributes(ByteView name) {
    std::vector<Attribute> result;
    DER::Length outer;
    try {
        outer = DER::parseLength(name, 0);
    } catch (const CardError&) {
        return result;
    }
    if (name[0] != 0x30) return result;
    const auto size = static_cast<std::ptrdiff_t>(name.size());
    // A declared length that runs past the buffer is cut to it, so a truncated name still yields
    // its leading attributes.
    const std::ptrdiff_t end = std::min(outer.headerLength + outer.contentLength, size);
    std::ptrdiff_t pos = outer.headerLength;
    while (pos < end) {
        DER::Length rdn;
        try {
            rdn = DER::parseLength(name, pos);
        } catch (const CardError&) {
            return result;
        }
        std::ptrdiff_t p = pos + rdn.headerLength;
        const std::ptrdiff_t next = p + rdn.contentLength;
        // One RDN may hold several pairs. Each is added as an entry of its own, so the result no
        // longer shows which ones were grouped.
        while (p < next) {
            DER::Length atv;
            try {
                atv = DER::parseLength(name, p);
            } catch (const CardError&) {
                // Gives up the rest of this RDN only: its own length was readable, so the outer
                // loop goes on with the next one.
                break;
            }
            const std::ptrdiff_t q = p + atv.headerLength;
            auto oid = boundedLength(name, q);
            if (!oid) break;
            // q is at the header of the OID and v at the header of the value, which follows it
            // directly.
            const std::ptrdiff_t v = q + oid->headerLength + oid->contentLength;
            auto value = boundedLength(name, v);
            if (!value) break;
            ByteView oidBytes = name.subspan(static_cast<std::size_t>(q + oid->headerLength),
                                             static_cast<std::size_t>(oid->contentLength));
            ByteView valueBytes = name.subspan(static_cast<std::size_t>(v + value->headerLength),
                                               static_cast<std::size_t>(value->contentLength));
            const char* known = shortNameOf(oidBytes);
            result.push_back({known != nullptr ? std::string(known) : dottedOID(oidBytes),
                              decodeValue(name[static_cast<std::size_t>(v)], valueBytes)});
            // Steps by the declared length of the pair, not by where the value ended, so further
            // elements inside the pair are passed over.
            p += atv.headerLength + atv.contentLength;
        }
        pos = next;
    }
    return result;
}

std::optional<std::string> commonName(ByteView name) {
    auto attrs = attributes(name);
    // Searched from the back: when a name has several CN entries, the last one encoded is
    // returned.
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it)
        if (it->type == "CN") return it->value;
    return std::nullopt;
}

std::string displayString(ByteView name) {
    std::string line;
    bool first = true;
    // Pairs keep their encoded order and nothing is escaped, as in C=XX,O=A,CN=B; the line is
    // meant for reading, not for parsing.
    for (const auto& a : attributes(name)) {
        if (!first) line += ",";
        first = false;
        line += a.type + "=" + a.value;
    }
    return line;
}

namespace {

[[noreturn]] void badName() { throw CardError::signFailed("bad certificate name"); }

// Lenient walkers of a certificate: tags are not tested, only the lengths.
std::ptrdiff_t headerLength(ByteView c, std::ptrdiff_t o) {
    if (o < 0 || o + 1 >= static_cast<std::ptrdiff_t>(c.size())) badName();
    switch (c[static_cast<std::size_t>(o + 1)]) {
        case 0x81: return 3;
        case 0x82: return 4;
        case 0x83: return 5;
        default: return 2;
    }
}

// Size of the whole element with its header, which is the step to its next sibling. For the length
// bytes 82 01 0A it is 0x010A + 4 = 270.
std::ptrdiff_t elementLength(ByteView c, std::ptrdiff_t o) {
    const auto size = static_cast<std::ptrdiff_t>(c.size());
    if (o < 0 || o + 1 >= size) badName();
    const std::uint8_t l = c[static_cast<std::size_t>(o + 1)];
    auto lengthBytes = [&](int n) {
        // The last length byte is at o + 1 + n and must be inside the buffer before the loop reads
        // it.
        if (o + 1 + n >= size) badName();
        std::ptrdiff_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | c[static_cast<std::size_t>(o + 2 + i)];
        return v;
    };
    if (l < 0x80) return l + 2;
    switch (l) {
        case 0x81: return lengthBytes(1) + 3;
        case 0x82: return lengthBytes(2) + 4;
        case 0x83: return lengthBytes(3) + 5;
        default: return 2;
    }
}

}  // namespace

// Enters two nested elements with headerLength, then passes over the fields before the wanted name
// with elementLength. The result is a copy that includes the name's own tag and length, the form
// attributes expects.
Bytes extractName(ByteView certificate, bool subject) {
    const auto size = static_cast<std::ptrdiff_t>(certificate.size());
    std::ptrdiff_t o = headerLength(certificate, 0);  // Certificate
    o += headerLength(certificate, o);                // TBSCertificate
    if (o >= size) badName();
    // The version is optional in X.509; when it is left out, the serial number comes first and
    // nothing may be skipped here.
    if (certificate[static_cast<std::size_t>(o)] == 0xA0) o += elementLength(certificate, o);  // version
    o += elementLength(certificate, o);                                                        // serialNumber
    o += elementLength(certificate, o);                                                        // signature
    if (subject) {
        o += elementLength(certificate, o);  // issuer
        o += elementLength(certificate, o);  // validity
    }
    const std::ptrdiff_t length = elementLength(certificate, o);
    // elementLength only reports what the header declares, so the end must be tested before the
    // bytes are copied.
    if (length < 1 || o + length > size) badName();
    return Bytes(certificate.begin() + o, certificate.begin() + o + length);
}

}  // namespace velmora::X509Name
