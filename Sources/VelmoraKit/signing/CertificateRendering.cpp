/*
 * Renders the issuer and serial number of a certificate as text. The entry point issuerSerial
 * steps through the DER with the two length functions, hands the serial to decimalString and the
 * issuer to distinguishedName, once per name form. The latter cuts the name into sets, attributes
 * and type-value pairs, and looks up each type by its hex spelling or falls back to oidText.
 * Nothing here throws on malformed DER: a length of 0 or an overrun ends the step, and what was
 * read so far is returned.
 */
#include "signing/CertificateRendering.hpp"

#include "core/CompilerQuirks.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace velmora::CertificateRendering {

namespace {

std::string hexPairs(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Keys must be spelled exactly as hexPairs writes them, in upper case with single spaces, or the
// lookup in distinguishedName misses.
const std::map<std::string, std::string>& labels() {
    static const std::map<std::string, std::string> table = {
        {"55 04 06", "C"},
        {"55 04 08", "ST"},
        {"55 04 07", "L"},
        {"55 04 0A", "O"},
        {"55 04 03", "CN"},
        {"55 04 05", "serialNumber"},
        {"55 04 61", "organizationIdentifier"},
        {"55 04 14", "T"},
    };
    return table;
}

// The elements inside [from, to), each as long as its length octets say; one that cannot be read,
// or runs past `to`, ends the cut.
std::vector<std::pair<std::size_t, std::size_t>> elements(ByteView b, std::size_t from, std::size_t to) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t pos = from;
    while (pos < to) {
        const std::size_t n = derElementLength(b, pos);
        // A nonzero length is at least 2, so the loop moves forward on every pass.
        if (n == 0 || pos + n > to) break;
        out.emplace_back(pos, n);
        pos += n;
    }
    return out;
}

// The content of the element at `at` (of size n), bounded by the element.
ByteView contentOf(ByteView b, std::size_t at, std::size_t n) {
    const std::size_t h = derHeaderLength(b, at);
    // Without this test n - h could wrap around. The caller must already have checked that the
    // whole element lies inside b.
    if (h == 0 || h > n) return {};
    return b.subspan(at + h, n - h);
}

std::string escapeValue(ByteView value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t c : value) {
        // Non-ASCII text is escaped byte by byte: C3 A9 becomes \C3\A9.
        if (c < 0x20 || c >= 0x7F) {  // control bytes are invalid in XML and raw on terminals
            out.push_back('\\');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::size_t derHeaderLength(ByteView bytes, std::size_t offset) {
    if (offset + 1 >= bytes.size()) return 0;
    switch (bytes[offset + 1]) {
        case 0x81: return 3;
        case 0x82: return 4;
        case 0x83: return 5;
        // Any other length octet counts as a two-byte header, including the indefinite 80 and
        // lengths of four or more octets.
        default: return 2;
    }
}

std::size_t derElementLength(ByteView bytes, std::size_t offset) {
    if (offset + 1 >= bytes.size()) return 0;
    const std::uint8_t l = bytes[offset + 1];
    auto value = [&](std::size_t n) -> std::size_t {
        std::size_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = offset + 2 + i;
            // Length octets beyond the end of the input count as zero, so the result may exceed
            // the buffer and callers compare it with their bound before using it.
            v = (v << 8) | (at < bytes.size() ? bytes[at] : 0);
        }
        return v;
    };
    if (l < 0x80) return l + 2u;
    switch (l) {
        // The constant added is the header size: 82 01 0A gives 266 + 4 = 270 bytes for the whole
        // element.
        case 0x81: return value(1) + 3;
        case 0x82: return value(2) + 4;
        case 0x83: return value(3) + 5;
        default: return 2;
    }
}

std::string oidText(std::string_view text) {
    Bytes bytes;
    std::size_t pos = 0;
    // The comparison includes text.size() so that the last piece, which has no space after it, is
    // still handled; pos then becomes size + 1 and the loop ends.
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(pos, end - pos);
        Bytes b = bytesFromHex(piece);
        // Pieces that are not one or two characters decoding to a single byte are skipped without
        // an error.
        if (piece.size() >= 1 && piece.size() <= 2 && b.size() == 1) bytes.push_back(b[0]);
        pos = end + 1;
    }
    if (bytes.empty()) return std::string(text);
    std::string out = std::to_string(bytes[0] / 40) + "." + std::to_string(bytes[0] % 40);
    std::uint64_t arc = 0;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        // Each byte adds seven bits, and a clear top bit closes the arc: 86 48 gives 6 * 128 + 72
        // = 840.
        arc = (arc << 7) | (bytes[i] & 0x7F);
        if (!(bytes[i] & 0x80)) {
            VELMORA_GCC12_BOGUS_RESTRICT_BEGIN
            out += "." + std::to_string(arc);
            VELMORA_GCC12_BOGUS_RESTRICT_END
            arc = 0;
        }
    }
    return out;
}

std::string distinguishedName(ByteView name, NameForm form) {
    const std::size_t h = derHeaderLength(name, 0);
    if (h == 0) return {};
    auto sets = elements(name, h, name.size());
    // Only the order of the sets is reversed; attributes sharing one set keep their encoded order.
    // A name encoded as C=MD, O=X comes out as O=X,C=MD.
    std::reverse(sets.begin(), sets.end());
    std::vector<std::string> items;
    for (const auto& [at, n] : sets) {
        const std::size_t sh = derHeaderLength(name, at);
        for (const auto& [atv, atvLength] : elements(name, at + sh, at + n)) {
            const std::size_t ah = derHeaderLength(name, atv);
            auto parts = elements(name, atv + ah, atv + atvLength);
            // An attribute needs both a type and a value; one with fewer parts is left out of the
            // text.
            if (parts.size() < 2) continue;
            const std::string key = hexPairs(contentOf(name, parts[0].first, parts[0].second));
            const ByteView value = contentOf(name, parts[1].first, parts[1].second);
            std::string label;
            if (auto it = labels().find(key); it != labels().end())
                label = it->second;
            else
                label = oidText(key);
            // The XML form writes this attribute by its dotted number, while the display form
            // keeps the readable label.
            if (form == NameForm::xml && label == "organizationIdentifier") label = "2.5.4.97";
            items.push_back(label + "=" + escapeValue(value));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += items[i];
    }
    return out;
}

std::string decimalString(ByteView bytes) {
    std::vector<int> digits{0};  // little-endian decimal digits
    for (std::uint8_t b : bytes) {
        int carry = b;
        for (int& d : digits) {
            // Multiplies the number so far by 256 and adds the new byte, digit by digit. For 01 00
            // the digits are first 1; then 256 leaves 6 with carry 25, which appends 5 and 2, read
            // backwards as 256.
            const int v = d * 256 + carry;
            d = v % 10;
            carry = v / 10;
        }
        while (carry) {
            digits.push_back(carry % 10);
            carry /= 10;
        }
    }
    while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
    std::string out;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(static_cast<char>('0' + *it));
    return out;
}

IssuerSerial issuerSerial(ByteView c) {
    IssuerSerial result;  // serial "" until one is found
    // Adding a header length steps into an element, adding an element length steps over it. The
    // first two steps enter the certificate and its body.
    std::size_t o = derHeaderLength(c, 0);
    if (o == 0) return result;
    const std::size_t tbs = derHeaderLength(c, o);
    if (tbs == 0) return result;
    o += tbs;
    if (o < c.size() && c[o] == 0xA0) o += derElementLength(c, o);
    const std::size_t serialLength = derElementLength(c, o);
    // This bound must hold before contentOf takes its subspan.
    if (serialLength == 0 || o + serialLength > c.size()) return result;
    result.serialDecimal = decimalString(contentOf(c, o, serialLength));
    o += serialLength;
    // If nothing readable is left here, the next length is 0 and the result is returned with the
    // serial alone.
    o += derElementLength(c, o);  // signature algorithm
    const std::size_t issuerLength = derElementLength(c, o);
    if (issuerLength == 0 || o + issuerLength > c.size()) return result;
    const ByteView issuer = c.subspan(o, issuerLength);
    result.issuerXML = distinguishedName(issuer, NameForm::xml);
    result.issuerDisplay = distinguishedName(issuer, NameForm::display);
    return result;
}

}  // namespace velmora::CertificateRendering
