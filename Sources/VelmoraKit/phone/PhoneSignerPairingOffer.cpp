/*
 * Writes a pairing offer as a URL and reads one back. Reading runs in stages: parse splits the
 * text into views, checks the characters and percent escapes of each part and decodes the query
 * items, lookup picks items by name, and fromURL checks their sizes and builds the offer. The
 * escape check has to come before percentDecoded, which reads the two characters after a "%"
 * without looking at the length. Input that fails at some stage gives an empty optional, not an
 * exception.
 */
#include "phone/PhoneSignerPairingOffer.hpp"

#include "core/Base64.hpp"
#include "core/TextEncoding.hpp"
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerText.hpp"

#include <cctype>
#include <vector>

namespace velmora {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return hexDigitValue(c) >= 0; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}

// Every character of the part is allowed by `allowed` or starts a complete percent escape.
template <class Allowed>
bool isValidPart(std::string_view part, Allowed allowed) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        if (c == '%') {
            // Two characters must follow the "%": in "%4" the index 0 + 2 reaches the size 2 and
            // the part is refused, while "%41" has size 3 and passes.
            if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
bool isQueryChar(char c) { return isPathChar(c) || c == '?'; }
// The brackets let an IP literal such as [::1] through; where they stand is not checked here.
bool isAuthorityChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']';
}

// Percent-decoded text; nothing when it is not UTF-8 ("+" stays a plus sign).
std::optional<std::string> percentDecoded(std::string_view text) {
    // Needs text that passed isValidPart, since both characters after a "%" are read unchecked. In
    // "%C3" the digits 12 and 3 give 12 << 4 | 3 = 0xC3.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) << 4 | hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    // Checked on the whole result, because one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!text::isValidUTF8(bytesOf(out))) return std::nullopt;
    return out;
}

std::string percentEncoded(std::string_view text) {
    std::string out;
    // Works byte by byte, so a two-byte UTF-8 character becomes two escapes and a space becomes
    // "%20".
    for (char c : text) {
        if (isUnreserved(c)) {
            out.push_back(c);
        } else {
            const auto b = static_cast<std::uint8_t>(c);
            out += '%';
            out += hexString(ByteView(&b, 1));
        }
    }
    return out;
}

std::string base64URL(ByteView bytes) {
    // The padding can go because the length implies it: 16 bytes encode to 24 characters, of which
    // 22 remain, and 33 bytes fill 44 characters with no padding at all.
    std::string out;
    for (char c : base64Encode(bytes)) {
        if (c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

std::optional<Bytes> fromBase64URL(std::string_view text) {
    // Restores what base64Decode expects. The 22 characters of a 16-byte secret leave 22 % 4 = 2
    // and get "==" back; text that is already padded to a multiple of four is not extended.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64Decode(standard);
}

std::string lowercaseASCII(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 0x7F can be.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct QueryItem {
    // A value is empty both when the item had no "=" and when its text did not decode, so lookup
    // treats the two alike.
    std::optional<std::string> name, value;
};

// A URL taken apart as generic URI syntax (no base); nothing for characters a URL cannot hold.
struct URLParts {
    std::string scheme;
    std::string host;
    std::vector<QueryItem> items;
};

std::optional<URLParts> parse(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
    URLParts parts;
    const std::string_view scheme = url.substr(0, colon);
    for (char c : scheme)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme = scheme;
    std::string_view rest = url.substr(colon + 1);

    std::string_view fragment, query;
    bool hasQuery = false;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        hasQuery = true;
    }
    // Checking the whole query here covers each item cut from it later: an escape holds only "%"
    // and hex digits, so splitting at "&" or "=" cannot break one.
    if (!isValidPart(fragment, isQueryChar) || !isValidPart(query, isQueryChar)) return std::nullopt;

    if (rest.substr(0, 2) != "//") return std::nullopt;  // no authority, so no host
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    // Without a slash the position is npos, and substr then takes everything that is left as the
    // authority.
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!isValidPart(path, isPathChar) || !isValidPart(authority, isAuthorityChar)) return std::nullopt;
    // User information is dropped up to the last "@", so "user@pair" has the host "pair".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A colon with a "]" after it lies inside an IP literal and starts no port: "[::1]" is all
    // host, while "[::1]:80" splits before "80". An empty port, as in "pair:", is accepted.
    if (const auto portColon = authority.rfind(':');
        portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
        host = authority.substr(0, portColon);
        for (char c : authority.substr(portColon + 1))
            if (!isDigit(c)) return std::nullopt;
    }
    parts.host = host;

    // "?" alone holds no item; otherwise every piece between "&" is one, empty ones included.
    if (hasQuery && !query.empty()) {
        std::size_t start = 0;
        while (true) {
            // Splitting comes before decoding, so "%26" inside a value is text and not a
            // separator. "a=1&&b" gives three items: a with "1", one with an empty name, and b
            // without a value.
            const auto end = query.find('&', start);
            const std::string_view item = query.substr(start, end == std::string_view::npos ? query.npos : end - start);
            // Only the first "=" divides, so "n=a=b" has the value "a=b".
            const auto eq = item.find('=');
            QueryItem q;
            q.name = percentDecoded(item.substr(0, eq));
            if (eq != std::string_view::npos) q.value = percentDecoded(item.substr(eq + 1));
            parts.items.push_back(std::move(q));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    return parts;
}

// The value of the first item with exactly that name; nothing when that item has none.
std::optional<std::string> lookup(const URLParts& parts, std::string_view name) {
    // The search stops at the first match even if it has no value, so "k&k=abc" yields nothing for
    // k.
    for (const auto& item : parts.items)
        if (item.name && *item.name == name) return item.value;
    return std::nullopt;
}

}  // namespace

// Inside the initializers the names mean the parameters, not the members, so the moves take from
// the arguments.
PhoneSignerPairingOffer::PhoneSignerPairingOffer(Bytes computerKey, SecureBytes secret, std::string_view computerName)
    : computerKey(std::move(computerKey)),
      secret(std::move(secret)),
      computerName(PhoneSigner::wireName(computerName)) {}

std::string PhoneSignerPairingOffer::url() const {
    // Key and secret need no percent encoding, since base64url output consists of unreserved
    // characters only.
    return std::string(scheme) + "://" + std::string(host) + "?v=1&k=" + base64URL(computerKey) +
           "&s=" + base64URL(secret) + "&n=" + percentEncoded(computerName);
}

std::optional<PhoneSignerPairingOffer> PhoneSignerPairingOffer::fromURL(std::string_view url) {
    const auto parts = parse(url);
    if (!parts || lowercaseASCII(parts->scheme) != scheme || lowercaseASCII(parts->host) != host) return std::nullopt;
    if (parts->items.empty()) return std::nullopt;
    // An empty optional compares unequal to "1", so a missing v is refused along with another
    // version.
    if (lookup(*parts, "v") != "1") return std::nullopt;
    const auto k = lookup(*parts, "k");
    const auto key = k ? fromBase64URL(*k) : std::nullopt;
    if (!key || key->size() != 33) return std::nullopt;
    const auto s = lookup(*parts, "s");
    auto secret = s ? fromBase64URL(*s) : std::nullopt;
    if (!secret || secret->size() != secretBytes) return std::nullopt;
    // The secret moves into SecureBytes before the wipe, which overwrites the decoded buffer in
    // place.
    SecureBytes kept = toSecure(*secret);
    secureWipe(secret->data(), secret->size());
    const auto n = lookup(*parts, "n");
    // Length is judged on the name as received, before the constructor runs wireName: a name that
    // is too long is refused rather than shortened.
    if (!n || n->empty() || detail::graphemeCount(*n, PhoneSigner::maxNameLength) > PhoneSigner::maxNameLength)
        return std::nullopt;
    return PhoneSignerPairingOffer(*key, std::move(kept), *n);
}

}  // namespace velmora
