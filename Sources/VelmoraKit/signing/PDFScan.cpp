#include "signing/PDFScan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>  // memmem, memrchr (glibc)

namespace velmora::PDFScan {

namespace {

// Numbers above this are not object numbers or sizes any writer produces; skipping them keeps the
// arithmetic on the update's numbers (base + 4 and so on) far from overflow.
constexpr std::int64_t largestCountedNumber = std::int64_t{1} << 62;

bool isDelimiter(char c) noexcept {
    switch (c) {
        case '/':
        case '[':
        case ']':
        case '<':
        case '>':
        case '(':
        case ')':
        case '%': return true;
        default: return false;
    }
}

std::size_t skipSpaces(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    return pos;
}

std::size_t skipDigits(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && isDigit(text[pos])) ++pos;
    return pos;
}

bool startsWithAt(std::string_view text, std::size_t pos, std::string_view literal) noexcept {
    return pos <= text.size() && text.substr(pos).starts_with(literal);
}

// After "/Name" at pos: \s+(\d+)\s+0\s+R\b. The digits of the number, or nothing.
std::optional<std::string_view> referenceAfter(std::string_view text, std::size_t pos) noexcept {
    std::size_t p = skipSpaces(text, pos);
    if (p == pos) return std::nullopt;
    std::size_t digitsBegin = p;
    p = skipDigits(text, p);
    if (p == digitsBegin) return std::nullopt;
    std::string_view digits = text.substr(digitsBegin, p - digitsBegin);
    std::size_t q = skipSpaces(text, p);
    if (q == p || q >= text.size() || text[q] != '0') return std::nullopt;
    std::size_t r = skipSpaces(text, q + 1);
    if (r == q + 1 || r >= text.size() || text[r] != 'R') return std::nullopt;
    if (r + 1 < text.size() && isWordChar(text[r + 1])) return std::nullopt;
    return digits;
}

std::optional<std::int64_t> counted(std::string_view digits) noexcept {
    auto n = readInteger(digits);
    if (!n || *n < 0 || *n > largestCountedNumber) return std::nullopt;
    return n;
}

// PDF's own white space (NUL, HT, LF, FF, CR, SP), where the file format rather than a text pattern
// decides.
bool isPDFSpace(char c) noexcept {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ': return true;
        default: return false;
    }
}

// A character of a regular token: a name, number or keyword goes on through it.
bool isRegular(char c) noexcept { return !isPDFSpace(c) && !isDelimiter(c) && c != '{' && c != '}'; }

std::size_t skipPDFSpaces(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && isPDFSpace(text[pos])) ++pos;
    return pos;
}

// After a subsection header's numbers: blanks, then one end of line. npos when there is none.
std::size_t afterHeaderLine(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (startsWithAt(text, pos, "\r\n")) return pos + 2;
    if (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r')) return pos + 1;
    return std::string_view::npos;
}

// One 20-byte table entry: ten digits of offset, five of generation, n or f, a two-byte end of line.
std::optional<TableEntry> tableEntry(std::string_view e) noexcept {
    for (std::size_t i = 0; i < 16; ++i) {
        if (i != 10 && !isDigit(e[i])) return std::nullopt;
    }
    if (e[10] != ' ' || e[16] != ' ' || (e[17] != 'n' && e[17] != 'f')) return std::nullopt;
    const std::string_view eol = e.substr(18, 2);
    if (eol != " \r" && eol != " \n" && eol != "\r\n") return std::nullopt;
    return TableEntry{static_cast<std::uint64_t>(*readInteger(e.substr(0, 10))),
                      static_cast<std::uint32_t>(*readInteger(e.substr(11, 5))), e[17] == 'n'};
}

// White space in the broad sense of isSpace, and NUL: the separators a lenient reader may accept.
std::size_t skipAnySpaces(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && (isSpace(text[pos]) || text[pos] == '\0')) ++pos;
    return pos;
}

}  // namespace

bool isSpace(char c) noexcept {
    switch (static_cast<unsigned char>(c)) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0: return true;
        default: return false;
    }
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool isWordChar(char c) noexcept {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || isDigit(c) || u == '_') return true;
    // Latin-1 letters: ª µ º and the accented letters except × and ÷.
    return u == 0xAA || u == 0xB5 || u == 0xBA || (u >= 0xC0 && u != 0xD7 && u != 0xF7);
}

std::optional<std::int64_t> readInteger(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) {
        if (value > std::uint64_t{INT64_MAX} + 1) return std::nullopt;
        return value == std::uint64_t{INT64_MAX} + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
    }
    if (value > std::uint64_t{INT64_MAX}) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<double> readNumber(std::string_view text) noexcept {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Only digits, one sign in front, a point and an exponent: from_chars alone would also take
    // "inf", "nan" and hexadecimal forms.
    std::size_t i = text[0] == '-' ? 1 : 0;
    bool digits = false;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        digits = true;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            digits = true;
        }
    }
    if (!digits) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponentBegin = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        if (i == exponentBegin) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::size_t find(std::string_view text, std::string_view needle, std::size_t from) noexcept {
    if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
    if (needle.empty()) return from;
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - text.data();
}

std::size_t rfind(std::string_view text, std::string_view needle, std::size_t before) noexcept {
    if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
    std::size_t last = std::min(before, text.size() - needle.size());
    // memrchr on the first byte, then compare: linear, and vectorised by glibc.
    std::size_t limit = last + 1;  // candidates are [0, limit)
    while (limit > 0) {
        const void* hit = ::memrchr(text.data(), needle[0], limit);
        if (hit == nullptr) return std::string_view::npos;
        std::size_t pos = static_cast<const char*>(hit) - text.data();
        if (std::memcmp(text.data() + pos, needle.data(), needle.size()) == 0) return pos;
        limit = pos;
    }
    return std::string_view::npos;
}

void forEachObjectHeader(std::string_view text, const std::function<bool(const Header&)>& visit) {
    static constexpr std::string_view tail = " 0 obj";
    std::size_t from = 0;
    while (true) {
        std::size_t q = find(text, tail, from);
        if (q == std::string_view::npos) return;
        std::size_t begin = q;
        while (begin > 0 && isDigit(text[begin - 1])) --begin;
        // A maximal run of digits: the look-behind for a digit holds by construction.
        if (begin < q) {
            if (!visit(Header{text.substr(begin, q - begin), begin, q + tail.size()})) return;
        }
        from = q + tail.size();
    }
}

std::optional<std::size_t> lastObjectHeaderEnd(std::string_view text, std::int64_t number, bool strict) {
    const std::string digits = std::to_string(number);
    // Whether the "obj" at o ends a header of this object; walks back over " 0 " (or \s+0\s+).
    auto endsHeader = [&](std::size_t o) {
        std::size_t p = o;
        if (strict) {
            if (p < 3 || text.substr(p - 3, 3) != " 0 ") return false;
            p -= 3;
        } else {
            if (o + 3 < text.size() && isWordChar(text[o + 3])) return false;
            std::size_t q = p;
            while (q > 0 && isSpace(text[q - 1])) --q;
            if (q == p || q == 0 || text[q - 1] != '0') return false;
            p = q - 1;
            q = p;
            while (q > 0 && isSpace(text[q - 1])) --q;
            if (q == p) return false;
            p = q;
        }
        std::size_t begin = p;
        while (begin > 0 && isDigit(text[begin - 1])) --begin;
        return text.substr(begin, p - begin) == digits;
    };
    std::size_t before = std::string_view::npos;
    while (true) {
        std::size_t o = rfind(text, "obj", before);
        if (o == std::string_view::npos) return std::nullopt;
        if (endsHeader(o)) return o + 3;
        if (o == 0) return std::nullopt;
        before = o - 1;
    }
}

std::int64_t largestObjectNumber(std::string_view text) {
    std::int64_t largest = 0;
    forEachObjectHeader(text, [&](const Header& h) {
        if (auto n = counted(h.digits)) largest = std::max(largest, *n);
        return true;
    });
    return largest;
}

std::int64_t largestSize(std::string_view text) {
    std::optional<std::int64_t> largest;
    std::size_t from = 0;
    while (true) {
        std::size_t pos = find(text, "/Size", from);
        if (pos == std::string_view::npos) break;
        from = pos + 5;
        std::size_t p = skipSpaces(text, from);
        if (p == from) continue;
        std::size_t end = skipDigits(text, p);
        if (end == p || (end < text.size() && isWordChar(text[end]))) continue;
        if (auto n = counted(text.substr(p, end - p))) largest = std::max(largest.value_or(*n), *n);
    }
    return largest.value_or(1);
}

std::int64_t nextSignatureFieldNumber(std::string_view text) {
    static constexpr std::string_view label = "Signature";
    std::int64_t largest = 0;
    std::size_t from = 0;
    while (true) {
        std::size_t pos = find(text, "/T", from);
        if (pos == std::string_view::npos) break;
        from = pos + 2;
        std::size_t p = skipSpaces(text, from);
        if (p >= text.size() || text[p] != '(') continue;
        p = skipSpaces(text, p + 1);
        if (!startsWithAt(text, p, label)) continue;
        p += label.size();
        std::size_t end = skipDigits(text, p);
        if (end == p) continue;
        if (auto n = counted(text.substr(p, end - p))) largest = std::max(largest, *n);
    }
    return largest + 1;
}

std::optional<std::int64_t> firstPageObject(std::string_view text) {
    static constexpr std::size_t window = 300;
    std::optional<std::int64_t> page;
    forEachObjectHeader(text, [&](const Header& h) {
        std::string_view after = text.substr(h.end, window);
        // A small object followed closely by a page would otherwise be taken for that page.
        after = after.substr(0, std::min(after.size(), find(after, "endobj")));
        if (find(after, "/Type/Page") != std::string_view::npos &&
            find(after, "/Type/Pages") == std::string_view::npos) {
            if (auto n = readInteger(h.digits)) {
                page = *n;
                return false;
            }
        }
        return true;
    });
    return page;
}

std::optional<std::int64_t> acroFormReference(std::string_view catalog) {
    static constexpr std::string_view name = "/AcroForm";
    std::size_t from = 0;
    while (true) {
        std::size_t pos = find(catalog, name, from);
        if (pos == std::string_view::npos) return std::nullopt;
        from = pos + name.size();
        if (auto digits = referenceAfter(catalog, from)) return readInteger(*digits);
    }
}

std::optional<std::int64_t> lastRootReference(std::string_view text) {
    static constexpr std::string_view name = "/Root";
    std::size_t before = std::string_view::npos;
    while (true) {
        std::size_t pos = rfind(text, name, before);
        if (pos == std::string_view::npos) return std::nullopt;
        if (auto digits = referenceAfter(text, pos + name.size())) return readInteger(*digits);
        if (pos == 0) return std::nullopt;
        before = pos - 1;
    }
}

bool containsName(std::string_view text, std::string_view name) noexcept {
    std::size_t from = 0;
    while (true) {
        std::size_t pos = find(text, name, from);
        if (pos == std::string_view::npos) return false;
        std::size_t end = pos + name.size();
        if (end == text.size() || isSpace(text[end]) || isDelimiter(text[end])) return true;
        from = pos + 1;
    }
}

std::optional<std::pair<std::size_t, std::size_t>> nextToken(std::string_view text, std::size_t pos) noexcept {
    const std::size_t n = text.size();
    while (pos < n) {
        const char c = text[pos];
        if (isSpace(c)) {
            ++pos;
            continue;
        }
        if (c == '%') {
            while (pos < n && text[pos] != '\n' && text[pos] != '\r') ++pos;
            continue;
        }
        const std::size_t begin = pos;
        if (c == '(') {
            int depth = 1;
            ++pos;
            while (pos < n) {
                const char s = text[pos];
                if (s == '\\') {
                    pos = std::min(pos + 2, n);
                    continue;
                }
                ++pos;
                if (s == '(') {
                    ++depth;
                } else if (s == ')' && --depth < 1) {
                    break;
                }
            }
            return std::pair{begin, pos};
        }
        if (c == '<') {
            if (pos + 1 == n) return std::pair{begin, n};
            if (text[pos + 1] == '<') return std::pair{begin, pos + 2};
            const void* close = std::memchr(text.data() + pos + 1, '>', n - pos - 1);
            std::size_t end = close == nullptr ? n : static_cast<const char*>(close) - text.data() + 1;
            return std::pair{begin, end};
        }
        if (c == '>') {
            if (pos + 1 < n && text[pos + 1] == '>') return std::pair{begin, pos + 2};
            return std::pair{begin, pos + 1};
        }
        if (c == '[' || c == ']') return std::pair{begin, pos + 1};
        ++pos;
        while (pos < n && !isSpace(text[pos]) && !isDelimiter(text[pos])) ++pos;
        return std::pair{begin, pos};
    }
    return std::nullopt;
}

std::optional<std::size_t> dictionaryEnd(std::string_view text, std::size_t open) {
    if (!startsWithAt(text, open, "<<")) return std::nullopt;
    std::size_t depth = 0;
    std::size_t pos = open;
    while (auto token = nextToken(text, pos)) {
        auto [begin, end] = *token;
        std::string_view t = text.substr(begin, end - begin);
        if (t == "<<") {
            ++depth;
        } else if (t == ">>") {
            if (--depth == 0) return end;
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<std::string_view> objectDictionary(std::string_view text, std::int64_t number) {
    auto headerEnd = lastObjectHeaderEnd(text, number, true);
    if (!headerEnd) return std::nullopt;
    std::size_t open = find(text, "<<", *headerEnd);
    if (open == std::string_view::npos) return std::nullopt;
    auto end = dictionaryEnd(text, open);
    if (!end) return std::nullopt;
    return text.substr(open, *end - open);
}

std::optional<PreviousSection> previousSection(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return std::nullopt;
    std::size_t p = offset;
    while (p < text.size() && (isSpace(text[p]) || text[p] == '\0')) ++p;

    if (startsWithAt(text, p, "xref")) {
        // Subsection headers and 20-byte entries hold only digits, f, n and white space; anything
        // else before the trailer keyword means this is not a table.
        std::size_t q = p + 4;
        while (q < text.size() && (isSpace(text[q]) || isDigit(text[q]) || text[q] == 'f' || text[q] == 'n')) ++q;
        if (!startsWithAt(text, q, "trailer")) return std::nullopt;
        std::size_t open = skipSpaces(text, q + 7);
        auto end = dictionaryEnd(text, open);
        if (!end) return std::nullopt;
        return PreviousSection{false, text.substr(open, *end - open)};
    }

    // "N G obj <<" of a cross-reference stream.
    std::size_t q = skipDigits(text, p);
    if (q == p) return std::nullopt;
    std::size_t r = skipSpaces(text, q);
    if (r == q) return std::nullopt;
    std::size_t s = skipDigits(text, r);
    if (s == r) return std::nullopt;
    std::size_t t = skipSpaces(text, s);
    if (t == s || !startsWithAt(text, t, "obj")) return std::nullopt;
    std::size_t open = skipSpaces(text, t + 3);
    auto end = dictionaryEnd(text, open);
    if (!end) return std::nullopt;
    return PreviousSection{true, text.substr(open, *end - open)};
}

std::optional<TableSection> tableSection(std::string_view text, std::size_t offset, std::int64_t number) {
    std::size_t p = offset;
    while (p < text.size() && (isSpace(text[p]) || text[p] == '\0')) ++p;
    if (!startsWithAt(text, p, "xref")) return std::nullopt;
    p += 4;
    if (skipPDFSpaces(text, p) == p) return std::nullopt;
    TableSection section;
    while (true) {
        p = skipPDFSpaces(text, p);
        if (startsWithAt(text, p, "trailer")) break;
        const std::size_t firstEnd = skipDigits(text, p);
        const auto first = readInteger(text.substr(p, firstEnd - p));
        std::size_t q = firstEnd;
        while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
        const std::size_t countEnd = skipDigits(text, q);
        const auto count = readInteger(text.substr(q, countEnd - q));
        if (!first || !count || q == firstEnd) return std::nullopt;
        const std::size_t entries = afterHeaderLine(text, countEnd);
        if (entries == std::string_view::npos) return std::nullopt;
        if (static_cast<std::uint64_t>(*count) > (text.size() - entries) / 20) return std::nullopt;
        const auto n = static_cast<std::size_t>(*count);
        for (std::size_t i = 0; i < n; ++i) {
            auto entry = tableEntry(text.substr(entries + 20 * i, 20));
            if (!entry) return std::nullopt;
            if (number >= *first && static_cast<std::uint64_t>(number - *first) == i) {
                if (section.entry) return std::nullopt;
                section.entry = entry;
            }
        }
        p = entries + 20 * n;
    }
    const std::size_t open = skipPDFSpaces(text, p + 7);
    auto end = dictionaryEnd(text, open);
    if (!end) return std::nullopt;
    section.trailer = text.substr(open, *end - open);
    return section;
}

std::optional<std::size_t> objectHeaderEndAt(std::string_view text, std::size_t pos, std::int64_t number) {
    if (number <= 0 || pos > text.size()) return std::nullopt;
    const std::string digits = std::to_string(number);
    std::size_t p = skipPDFSpaces(text, pos);
    if (!startsWithAt(text, p, digits)) return std::nullopt;
    p += digits.size();
    std::size_t q = skipPDFSpaces(text, p);
    if (q == p || !startsWithAt(text, q, "0")) return std::nullopt;
    ++q;
    std::size_t r = skipPDFSpaces(text, q);
    if (r == q || !startsWithAt(text, r, "obj")) return std::nullopt;
    r += 3;
    if (r < text.size() && isRegular(text[r])) return std::nullopt;
    return r;
}

std::optional<std::size_t> onlyObjectHeaderEnd(std::string_view text, std::int64_t number) {
    if (number <= 0) return std::nullopt;
    const std::string digits = std::to_string(number);
    std::size_t headers = 0;
    std::optional<std::size_t> exactEnd;
    for (std::size_t from = 0;;) {
        const std::size_t pos = find(text, digits, from);
        if (pos == std::string_view::npos) break;
        from = pos + 1;
        const std::size_t after = pos + digits.size();
        if (after < text.size() && isDigit(text[after])) continue;
        std::size_t begin = pos;
        while (begin > 0 && text[begin - 1] == '0') --begin;
        if (begin > 0 && isDigit(text[begin - 1])) continue;
        // Comments may separate the tokens too. A number followed by one counts as a header rather
        // than having the comment followed: following comments from every occurrence could rescan the
        // same long line again and again.
        const std::size_t g = skipAnySpaces(text, after);
        std::size_t k = g;
        std::size_t genEnd = g;
        if (g == text.size() || text[g] != '%') {
            const std::size_t d = g < text.size() && (text[g] == '+' || text[g] == '-') ? g + 1 : g;
            genEnd = skipDigits(text, d);
            if (g == after || genEnd == d) continue;
            k = skipAnySpaces(text, genEnd);
            const bool comment = k < text.size() && text[k] == '%';
            if (!comment && (k == genEnd || !startsWithAt(text, k, "obj"))) continue;
        }
        if (++headers > 1) return std::nullopt;
        const std::size_t end = k + 3;
        if (startsWithAt(text, k, "obj") && begin == pos && text.substr(g, genEnd - g) == "0" &&
            (end == text.size() || !isRegular(text[end]))) {
            exactEnd = end;
        }
    }
    return headers == 1 ? exactEnd : std::nullopt;
}

bool namesObjectStream(std::string_view text) {
    static constexpr std::string_view name = "ObjStm";
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (find(text, "/ObjStm") != std::string_view::npos) return true;
    // Each character of the name is written either as itself or as #xx: at most three per character.
    static constexpr std::size_t longestSpelling = 3 * name.size();
    for (std::size_t from = 0; from < text.size();) {
        const void* hit = std::memchr(text.data() + from, '/', text.size() - from);
        if (hit == nullptr) break;
        const std::size_t pos = static_cast<const char*>(hit) - text.data();
        from = pos + 1;
        std::size_t end = pos + 1;
        while (end < text.size() && end - pos - 1 <= longestSpelling && isRegular(text[end])) ++end;
        const std::string_view spelled = text.substr(pos + 1, end - pos - 1);
        if (spelled.size() > longestSpelling || spelled.find('#') == std::string_view::npos) continue;
        std::string decoded;
        for (std::size_t i = 0; i < spelled.size(); ++i) {
            if (spelled[i] == '#' && i + 2 < spelled.size() && hex(spelled[i + 1]) >= 0 && hex(spelled[i + 2]) >= 0) {
                decoded.push_back(static_cast<char>(hex(spelled[i + 1]) * 16 + hex(spelled[i + 2])));
                i += 2;
            } else {
                decoded.push_back(spelled[i]);
            }
        }
        if (decoded == name) return true;
    }
    return false;
}

std::optional<std::string_view> dictionaryAt(std::string_view text, std::size_t pos) {
    auto token = nextToken(text, pos);
    if (!token || text.substr(token->first, token->second - token->first) != "<<") return std::nullopt;
    auto end = dictionaryEnd(text, token->first);
    if (!end) return std::nullopt;
    return text.substr(token->first, *end - token->first);
}

std::string pdfDate(const std::tm& local, long offsetSeconds) {
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "D:%Y%m%d%H%M%S", &local);
    std::string text(stamp, n);
    if (offsetSeconds == 0) return text + "Z";
    long minutes = std::labs(offsetSeconds) / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld'%02ld'", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text + zone;
}

std::string pdfDate(std::chrono::system_clock::time_point date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    return pdfDate(local, local.tm_gmtoff);
}

}  // namespace velmora::PDFScan
