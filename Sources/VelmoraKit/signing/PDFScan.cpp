/*
 * Finds the newest object header and catalog reference in PDF text, cuts the text into tokens, and
 * converts numbers and dates. The two backward searches work alike: rfind takes a keyword from the
 * end, the text around it is checked by hand, and a mismatch resumes one byte earlier. Looking
 * from the end matters because an incremental update appends its objects and trailer behind the
 * ones it replaces. No function keeps state between calls, and a malformed number or reference
 * gives an empty result, not an exception.
 */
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

bool isDelimiter(char c) noexcept {
    switch (c) {
        case '/':
        case '[':
        case ']':
        case '<':
        case '>':
        case '(':
        case ')':
        case '{':
        case '}':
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

// After "/Name" at pos: \s+(\d+)\s+0\s+R\b. The digits of the number, or nothing.
std::optional<std::string_view> referenceAfter(std::string_view text, std::size_t pos) noexcept {
    std::size_t p = skipSpaces(text, pos);
    if (p == pos) return std::nullopt;
    std::size_t digitsBegin = p;
    p = skipDigits(text, p);
    if (p == digitsBegin) return std::nullopt;
    std::string_view digits = text.substr(digitsBegin, p - digitsBegin);
    std::size_t q = skipSpaces(text, p);
    // The generation must be the single digit 0: "/Root 12 0 R" yields "12", while "12 10 R" stops
    // at the 1 and "12 00 R" at the missing space.
    if (q == p || q >= text.size() || text[q] != '0') return std::nullopt;
    std::size_t r = skipSpaces(text, q + 1);
    if (r == q + 1 || r >= text.size() || text[r] != 'R') return std::nullopt;
    if (r + 1 < text.size() && isWordChar(text[r + 1])) return std::nullopt;
    return digits;
}

}  // namespace

bool isSpace(char c) noexcept {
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

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool isWordChar(char c) noexcept {
    // char may be signed, and then 0xC0 would compare as a negative number and miss the ranges
    // below.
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
        // Tested before multiplying: value * 10 + digit fits exactly when value is at most
        // (UINT64_MAX - digit) / 10, so the sum cannot wrap.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (negative) {
        // The negative range reaches one further than the positive. A magnitude of 2^63 has no
        // positive int64_t form to negate, so INT64_MIN is returned directly.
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
    // Set by a digit on either side of the point, so ".5" and "5." pass while "." and "-" do not.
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
    // A well-formed number can still be out of range for a double, as 1e999 is; that gives
    // nothing, not infinity.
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
    // The last start at which the whole needle still fits, so the memcmp below stays inside the
    // text. The default npos is cut down to it too.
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
            // Refuses generation 10: its 0 has a 1 in front instead of white space.
            if (q == p) return false;
            p = q;
        }
        std::size_t begin = p;
        while (begin > 0 && isDigit(text[begin - 1])) --begin;
        // The whole digit run is compared, so object 2 is not found in "12 0 obj", nor in "02 0
        // obj".
        return text.substr(begin, p - begin) == digits;
    };
    // Searching "1 0 obj endobj" for object 1, the first hit is the "obj" inside "endobj" at 11,
    // refused because "end" stands before it. The next, at 4, has " 0 " and then "1" in front, so
    // 7 is returned.
    std::size_t before = std::string_view::npos;
    while (true) {
        std::size_t o = rfind(text, "obj", before);
        if (o == std::string_view::npos) return std::nullopt;
        if (endsHeader(o)) return o + 3;
        // At 0, o - 1 would wrap to npos and start the search again from the end, forever.
        if (o == 0) return std::nullopt;
        before = o - 1;
    }
}

std::optional<std::int64_t> lastRootReference(std::string_view text) {
    static constexpr std::string_view name = "/Root";
    std::size_t before = std::string_view::npos;
    while (true) {
        std::size_t pos = rfind(text, name, before);
        if (pos == std::string_view::npos) return std::nullopt;
        // A /Root without a proper reference is passed over for an earlier one. Once the form
        // matches, the search ends, even when the number is too large for readInteger and the
        // result is empty.
        if (auto digits = referenceAfter(text, pos + name.size())) return readInteger(*digits);
        if (pos == 0) return std::nullopt;
        before = pos - 1;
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
                    // The escaped byte goes with its backslash, so "\)" does not close the string;
                    // min keeps pos inside the text when the backslash is the last byte.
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
        if (c == '[' || c == ']' || c == '{' || c == '}') return std::pair{begin, pos + 1};
        // The first byte is taken without a test because "/" opens a name but would also end a
        // run: "/Type/Catalog" gives "/Type", then "/Catalog". It also means that no token is
        // empty, so a caller going on from its end always advances.
        ++pos;
        while (pos < n && !isSpace(text[pos]) && !isDelimiter(text[pos])) ++pos;
        return std::pair{begin, pos};
    }
    return std::nullopt;
}

std::string pdfDate(const std::tm& local, long offsetSeconds) {
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "D:%Y%m%d%H%M%S", &local);
    std::string text(stamp, n);
    if (offsetSeconds == 0) return text + "Z";
    // The sign is written separately, so the division works on the magnitude: -12600 seconds are
    // 210 minutes and give -03'30'. Leftover seconds are dropped.
    long minutes = std::labs(offsetSeconds) / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld'%02ld'", offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text + zone;
}

std::string pdfDate(std::chrono::system_clock::time_point date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    localtime_r(&seconds, &local);
    // localtime_r has set tm_gmtoff to the offset in force at that instant, daylight saving
    // included.
    return pdfDate(local, local.tm_gmtoff);
}

}  // namespace velmora::PDFScan
