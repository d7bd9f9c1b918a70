/*
 * Converts a paired device's record to ordered JSON and back. Writing encodes the key and
 * certificate as base64 and the time as UTC text; reading checks one key after another, so the
 * first bad one is what the error names. The helpers required and bytesAt report through bad,
 * which throws CodingError, while parseRFC3339 returns an empty optional that fromStoredForm turns
 * into that error. The conversions at the end let the JSON library use the same two methods.
 */
#include "phone/PhoneSignerPeer.hpp"

#include "core/Base64.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace velmora {

namespace {

using Clock = std::chrono::system_clock;

// Never returns, and callers rely on it: they dereference their optional or iterator right after
// the check.
[[noreturn]] void bad(const std::string& what) {
    throw PhoneSignerPeer::CodingError("The stored phone record " + what + ".");
}

std::string rfc3339(Clock::time_point time) {
    // Rounds towards the past, also before 1970: half a millisecond before the epoch becomes -1
    // ms, not 0.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long long millis = ms % 1000;
    // Division and remainder truncate towards zero, so times before 1970 need a borrow: -1 ms
    // gives seconds 0 and millis -1, corrected to -1 and 999, which prints as
    // 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm utc{};
    // gmtime_r fills the caller's struct, so concurrent calls do not share a buffer as they may
    // with gmtime.
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

// Reads `count` decimal digits at `at`, advancing it.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // On failure the position stays where it was, but value may already have been changed.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool literal(std::string_view text, std::size_t& at, char expected) {
    // Lowercasing changes only letters, so "-" and ":" have one accepted form and "T" and "Z" two.
    // A failed match leaves the position alone, which lets the zone be tried first as "Z" and then
    // as a sign.
    if (at >= text.size() || (text[at] != expected && text[at] != static_cast<char>(std::tolower(expected))))
        return false;
    ++at;
    return true;
}

// By this rule 2024 and 2000 are leap years and 1900 is not.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), "T" and "Z" in either case.
std::optional<Clock::time_point> parseRFC3339(std::string_view text) {
    std::size_t at = 0;
    int year, month, day, hour, minute, second;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || !literal(text, at, 'T') || !digits(text, at, 2, hour) ||
        !literal(text, at, ':') || !digits(text, at, 2, minute) || !literal(text, at, ':') ||
        !digits(text, at, 2, second))
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is allowed for leap seconds; timegm carries it over, so 23:59:60 becomes 00:00:00
    // of the next day. The month range must be settled before the next line indexes monthDays.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (day > monthDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0)) return std::nullopt;
    std::chrono::nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        // Each digit weighs a tenth of the one before: ".25" gives 2 * 100,000,000 + 5 *
        // 10,000,000 = 250,000,000 ns. After nine digits the scale is 0, so further digits are
        // read but add nothing and cannot overflow.
        long long scale = 100'000'000, nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) return std::nullopt;
        fraction = std::chrono::nanoseconds(nanos);
    }
    int offsetMinutes = 0;
    if (literal(text, at, 'Z')) {
        // UTC
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        ++at;
        int oh, om;
        if (!digits(text, at, 2, oh) || !literal(text, at, ':') || !digits(text, at, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign applies to the sum, so "-00:30" is -30 although its hour is zero.
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole value invalid.
    if (at != text.size()) return std::nullopt;
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC whatever the local zone, and the offset is then subtracted:
    // 09:30 at +02:00 is 120 minutes, or 7200 seconds, earlier, 07:30 UTC.
    const std::time_t seconds = timegm(&utc) - static_cast<std::time_t>(offsetMinutes) * 60;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) + fraction));
}

// The result refers into stored and lasts only as long as that value does. A null counts as
// missing.
const nlohmann::ordered_json& required(const nlohmann::ordered_json& stored, const char* key) {
    auto it = stored.find(key);
    if (it == stored.end() || it->is_null()) bad(std::string("has no \"") + key + "\"");
    return *it;
}

Bytes bytesAt(const nlohmann::ordered_json& value, const char* key) {
    std::optional<Bytes> bytes;
    // The type is tested first because get would throw the JSON library's own exception on another
    // type, not CodingError.
    if (value.is_string()) bytes = base64Decode(value.get<std::string>());
    if (!bytes) bad(std::string("holds no base64 bytes in \"") + key + "\"");
    return std::move(*bytes);
}

}  // namespace

std::string PhoneSignerPeer::id() const { return base64Encode(key); }

nlohmann::ordered_json PhoneSignerPeer::storedForm() const {
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    stored["key"] = base64Encode(key);
    stored["name"] = name;
    stored["pairedAt"] = rfc3339(pairedAt);
    if (certificate) stored["certificate"] = base64Encode(*certificate);
    return stored;
}

PhoneSignerPeer PhoneSignerPeer::fromStoredForm(const nlohmann::ordered_json& stored) {
    if (!stored.is_object()) bad("is not a JSON object");
    PhoneSignerPeer peer;
    peer.key = bytesAt(required(stored, "key"), "key");
    const auto& name = required(stored, "name");
    if (!name.is_string()) bad("holds no text in \"name\"");
    peer.name = name.get<std::string>();
    const auto& pairedAt = required(stored, "pairedAt");
    // A value that is no string and a string that does not parse end in the same error.
    const auto time = pairedAt.is_string() ? parseRFC3339(pairedAt.get<std::string>()) : std::nullopt;
    if (!time) bad("holds no RFC 3339 date and time in \"pairedAt\"");
    peer.pairedAt = *time;
    if (auto it = stored.find("certificate"); it != stored.end() && !it->is_null())
        peer.certificate = bytesAt(*it, "certificate");
    return peer;
}

// The JSON library finds these two by argument-dependent lookup, so they must stay in the
// namespace of PhoneSignerPeer.
void to_json(nlohmann::ordered_json& json, const PhoneSignerPeer& peer) { json = peer.storedForm(); }
void from_json(const nlohmann::ordered_json& json, PhoneSignerPeer& peer) {
    // The assignment happens only after the whole record has been read, so a throw leaves the
    // target as it was.
    peer = PhoneSignerPeer::fromStoredForm(json);
}

}  // namespace velmora
