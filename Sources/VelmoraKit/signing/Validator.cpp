/*
 * Converts certificate and report times to readable text, reads DER element headers and words the
 * outcome of a validation. The time parsers share one path: fields matches the text against a
 * fixed-width pattern, number reads each run of digits, and instant checks the ranges and yields
 * seconds since the epoch, which display writes in local time. The DER helpers work with offsets
 * into the caller's bytes, element building on header. Input that cannot be read mostly gives an
 * empty optional, and readableDate falls back to the text it was given.
 */
#include "signing/Validator.hpp"

#include "signing/ValidatorDetail.hpp"

#include "core/CardError.hpp"
#include "core/X509Name.hpp"

#include <cpcsc.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace velmora::Validator {

namespace {

// True for empty text as well, so callers fix the length themselves.
bool allASCIIDigits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of count ASCII digits at position, or nothing.
std::optional<int> number(std::string_view text, std::size_t position, std::size_t count) {
    if (position + count > text.size()) return std::nullopt;
    const std::string_view digits = text.substr(position, count);
    if (!allASCIIDigits(digits)) return std::nullopt;
    // The longest run in the patterns below is four digits, so the value cannot overflow an int.
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, since it indexes the table; instant tests it before calling.
int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// Seconds since the epoch of a UTC date and time, or nothing when a field is out of range.
std::optional<std::time_t> instant(const Civil& c, long offsetSeconds) {
    // The month test has to stay ahead of daysInMonth. Lower bounds for the time fields are not
    // needed because digits cannot form a negative number. A leap second written as 60 is refused.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysInMonth(c.year, c.month) || c.hour > 23 ||
        c.minute > 59 || c.second > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // timegm reads the fields as UTC, so a local time loses its offset: 12:00 at +02:00 is 10:00
    // UTC.
    return timegm(&tm) - offsetSeconds;
}

// Fixed digits from a pattern: runs of 'y', 'M', 'd', 'H', 'm', 's' and literal characters.
std::optional<Civil> fields(std::string_view text, std::string_view pattern) {
    // Equal lengths keep each text[i] below in range.
    if (text.size() != pattern.size()) return std::nullopt;
    // Fields the pattern does not name stay 0, as the date does for the zone patterns. Ranges are
    // not checked here; "99" passes as a month.
    Civil c{0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < pattern.size();) {
        const char p = pattern[i];
        int* target = nullptr;
        switch (p) {
            case 'y': target = &c.year; break;
            case 'M': target = &c.month; break;
            case 'd': target = &c.day; break;
            case 'H': target = &c.hour; break;
            case 'm': target = &c.minute; break;
            case 's': target = &c.second; break;
            default:
                if (text[i] != p) return std::nullopt;
                ++i;
                continue;
        }
        // The run of one letter is the width of its field: "yyyy" reads four digits. Case matters,
        // 'M' being the month and 'm' the minute.
        std::size_t run = 0;
        while (i + run < pattern.size() && pattern[i + run] == p) ++run;
        const auto value = number(text, i, run);
        if (!value) return std::nullopt;
        *target = *value;
        i += run;
    }
    return c;
}

std::optional<std::time_t> parseUTCTime(std::string_view text) {
    auto c = fields(text, "yyMMddHHmmssZ");
    if (!c) return std::nullopt;
    // The year holds two digits at this point: 49 becomes 2049 and 50 becomes 1950.
    c->year += c->year < 50 ? 2000 : 1900;  // RFC 5280 4.1.2.5.1
    return instant(*c, 0);
}

std::optional<std::time_t> parseGeneralizedTime(std::string_view text) {
    const auto c = fields(text, "yyyyMMddHHmmssZ");
    return c ? instant(*c, 0) : std::nullopt;
}

// yyyy-MM-dd'T'HH:mm:ss followed by Z, +hh:mm or +hh:mm:ss (or with "-").
std::optional<std::time_t> parseISO(std::string_view text) {
    constexpr std::size_t dateTime = 19;
    // At least one character must follow the 19 of date and time, so text without a zone is
    // refused.
    if (text.size() <= dateTime) return std::nullopt;
    const auto c = fields(text.substr(0, dateTime), "yyyy-MM-ddTHH:mm:ss");
    if (!c) return std::nullopt;
    const std::string_view zone = text.substr(dateTime);
    long offset = 0;
    if (zone != "Z") {
        if (zone.size() != 6 && zone.size() != 9) return std::nullopt;
        if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
        const auto parts = fields(zone.substr(1), zone.size() == 6 ? "HH:mm" : "HH:mm:ss");
        // These fields never reach instant as a time of day, so their ranges are checked here.
        if (!parts || parts->hour > 23 || parts->minute > 59 || parts->second > 59) return std::nullopt;
        offset = (parts->hour * 60L + parts->minute) * 60L + parts->second;
        // "-05:30" gives -19800, and instant, which subtracts it, moves the time 5.5 hours later.
        if (zone[0] == '-') offset = -offset;
    }
    return instant(*c, offset);
}

// Abbreviated date and seconds-precision time in the local time zone, with English month names
// whatever the process locale, so that reports read the same in every program.
std::optional<std::string> display(std::time_t instant) {
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r is not required to read the TZ setting itself, so it is loaded first.
    tzset();
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr || local.tm_mon < 0 || local.tm_mon > 11) return std::nullopt;
    char text[64];
    const int n =
        std::snprintf(text, sizeof text, "%s %d, %d, %02d:%02d:%02d", months[static_cast<std::size_t>(local.tm_mon)],
                      local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    // snprintf returns the length it wanted to write; a value of the buffer's size or more means
    // the text was cut.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

std::string Report::summary() const {
    // A missing original gives INCOMPLETE only while no content is known to have changed, and it
    // then takes precedence even over a bad signature, which still shows in the text added below.
    // Chain trust and file coverage do not affect the status word; they only add their own
    // remarks.
    const bool incomplete = !missingDetachedReferences.empty();
    const bool changed = contentChanged();
    const char* status =
        incomplete && !changed ? "INCOMPLETE" : (contentIntact && signatureValid ? "VALID" : "INVALID");
    std::string text = name + ": " + status + " \u2014 " + signer + ", " + level + ", signed " + signingTime;
    if (timestampTime) text += ", tst " + *timestampTime;
    text += chainTrusted ? ", chain trusted" : ", chain not trusted";
    if (incomplete) text += ", original document unavailable";
    if (changed) text += ", content modified!";
    if (!signatureValid) text += ", bad signature!";
    if (!coversWholeFile) text += ", document changed after signing!";
    return text;
}

std::optional<std::string> Report::signerIDNP() const {
    // The key must match the one in certificateDetails byte for byte, including the middle dot.
    const auto found = certificateDetails.find("Subject \u00B7 Personal identifier");
    if (found == certificateDetails.end()) return std::nullopt;
    const std::string& value = found->second;
    // Only exactly 13 ASCII digits count; another value is treated as if there were none.
    if (value.size() != 13 || !allASCIIDigits(value)) return std::nullopt;
    return value;
}

std::optional<std::string> subjectCN(ByteView certificateDER) {
    Bytes subject;
    // A certificate whose subject cannot be extracted gives nothing instead of an exception. If
    // the subject has no common name, its display string is used.
    try {
        subject = X509Name::extractName(certificateDER, true);
    } catch (const CardError&) {
        return std::nullopt;
    }
    if (auto cn = X509Name::commonName(subject)) return cn;
    return X509Name::displayString(subject);
}

std::string readableDate(std::string_view text) {
    // The order is of no consequence, as the accepted lengths differ: 13, 15, and 20, 25 or 28
    // characters. Text that no parser accepts, or an instant that display cannot show, is returned
    // as it came.
    for (auto parse : {parseUTCTime, parseGeneralizedTime, parseISO}) {
        if (const auto instant = parse(text)) {
            if (auto shown = display(*instant)) return *shown;
            break;
        }
    }
    return std::string(text);
}

namespace detail {

std::optional<std::time_t> certificateInstant(std::uint8_t tag, std::string_view text) {
    // 0x17 is the ASN.1 tag of UTCTime. Any other tag is read as GeneralizedTime, so the caller
    // has to make sure it is a time.
    return tag == 0x17 ? parseUTCTime(text) : parseGeneralizedTime(text);
}

std::optional<std::string> readableCertificateTime(std::uint8_t tag, std::string_view text) {
    const auto instant = certificateInstant(tag, text);
    if (!instant) return std::nullopt;
    return display(*instant);
}

// Reads tag and length only; the content may still run past limit, which element checks.
std::optional<TLV> header(ByteView bytes, std::size_t offset, std::size_t limit) {
    limit = std::min(limit, bytes.size());
    // The first test keeps limit - offset from wrapping.
    if (offset >= limit || limit - offset < 2) return std::nullopt;
    TLV t;
    t.tag = bytes[offset];
    t.offset = offset;
    const std::uint8_t first = bytes[offset + 1];
    if (first < 0x80) {
        t.header = 2;
        t.length = first;
        return t;
    }
    // In the long form the low seven bits count the length bytes: 30 82 01 0A has n = 2, a length
    // of 266 and a header of 4 bytes.
    const std::size_t n = first & 0x7F;
    if (n < 1 || n > 4 || limit - offset < 2 + n) return std::nullopt;  // indefinite or oversized lengths
    std::size_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes[offset + 2 + i];
    t.header = 2 + n;
    t.length = value;
    return t;
}

std::optional<TLV> element(ByteView bytes, std::size_t offset, std::size_t limit) {
    limit = std::min(limit, bytes.size());
    auto t = header(bytes, offset, limit);
    // Compared by subtraction because adding a large length to the start could wrap where size_t
    // has 32 bits.
    if (!t || t->length > limit - t->contentStart()) return std::nullopt;
    return t;
}

std::optional<std::size_t> find(ByteView bytes, ByteView needle, std::size_t from) {
    // std::search would report an empty needle as found at once, and a start beyond the end would
    // make an invalid iterator.
    if (needle.empty() || from > bytes.size()) return std::nullopt;
    const auto it =
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), needle.begin(), needle.end());
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

}  // namespace detail

bool verifyRSASignature(ByteView certificateDER, ByteView digest, ByteView signature) noexcept {
    // Takes the finished digest, not the signed data. Only a return of 1 counts as verified, so an
    // error inside the call also gives false.
    return c_rsa_verify_digest(certificateDER.data(), certificateDER.size(), digest.data(), digest.size(),
                               signature.data(), signature.size()) == 1;
}

}  // namespace velmora::Validator
