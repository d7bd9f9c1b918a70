/*
 * Takes the raw bytes of a request apart and builds the bytes of an answer. The head is found
 * first, by its blank line; the length and header readers then split it with the same line helper,
 * so they agree on where a line ends. The completeness test chains these steps over what has been
 * received so far. The query, XML and JSON readers give nothing or an empty result when the wanted
 * part is absent. No state is kept between calls.
 */
#include "bridge/HTTPWire.hpp"

#include "bridge/BridgeText.hpp"
#include "core/Base64.hpp"
#include "core/TextEncoding.hpp"

// Must come before pcre2.h, which uses it to map its generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <nlohmann/json.hpp>
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <memory>

namespace velmora {

namespace {

using bridgetext::asciiLower;
using bridgetext::trimHorizontal;

constexpr std::string_view kCRLF = "\r\n";

// Lines separated by CR LF, empty ones dropped.
std::vector<std::string_view> headLines(std::string_view head) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // When the last line has no CR LF, end is the size and start passes it, which ends the loop.
    // The views point into head and must not outlive it.
    while (start <= head.size()) {
        std::size_t end = head.find(kCRLF, start);
        if (end == std::string_view::npos) end = head.size();
        if (end > start) lines.push_back(head.substr(start, end - start));
        start = end + kCRLF.size();
    }
    return lines;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "OK";
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding that fails on a malformed escape or on bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // "%41" is 4 * 16 + 1 = 65, "A"; a text ending in "%4" lacks its second digit and fails
        // here.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexDigit(text[i + 1]);
        const int lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked only once all is decoded, because one character may span several escapes, as in
    // "%C3%A9".
    if (!text::isValidUTF8(bytesOf(out))) return std::nullopt;
    return out;
}

// Appended piece by piece: g++ 12 at -O3 warns falsely about `"<" + std::string(...)`.
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const auto piece : pieces) out.append(piece);
    return out;
}

}  // namespace

std::string httpText(ByteView bytes) { return text::utf8Lenient(bytes); }

std::optional<std::size_t> httpHeadEnd(ByteView received) {
    const std::string_view text = textOf(received);
    // The offset leaves out the four terminator bytes, so the body starts at the result plus 4.
    const std::size_t at = text.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::int64_t> httpContentLength(std::string_view head) {
    const auto lines = headLines(head);
    if (lines.size() < 2) return 0;
    std::optional<std::int64_t> length;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string name = asciiLower(trimHorizontal(line.substr(0, colon)));
        if (name == "transfer-encoding") return std::nullopt;
        if (name != "content-length") continue;
        if (length) return std::nullopt;
        const std::string_view value = trimHorizontal(line.substr(colon + 1));
        // from_chars would take a leading minus, so only digits pass; a returned length is
        // therefore never negative.
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::int64_t parsed = 0;
        const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // A number above the 64-bit maximum, such as 9223372036854775808, fails here instead of
        // wrapping.
        if (result.ec != std::errc() || result.ptr != value.data() + value.size()) return std::nullopt;
        length = parsed;
    }
    return length.value_or(0);
}

bool httpRequestComplete(ByteView received) {
    const auto end = httpHeadEnd(received);
    if (!end) return false;
    const auto length = httpContentLength(httpText(received.first(*end)));
    // With no known length, waiting for more bytes would have no end point.
    if (!length) return true;
    // The terminator was found, so at least end + 4 bytes are there and the subtraction cannot
    // wrap. With a head of 50 bytes and a length of 10, the request is complete at 64 bytes.
    return received.size() - *end - 4 >= static_cast<std::uint64_t>(*length);
}

std::optional<std::string> httpHeaderValue(std::string_view head, std::string_view name) {
    // The colon keeps a longer name that begins alike from matching. Unlike in httpContentLength,
    // a space before the colon prevents a match.
    const std::string prefix = asciiLower(name) + ":";
    for (const std::string_view line : headLines(head)) {
        if (line.size() < prefix.size() || asciiLower(line.substr(0, prefix.size())) != prefix) continue;
        return std::string(trimHorizontal(line.substr(prefix.size())));
    }
    return std::nullopt;
}

std::map<std::string, std::string> queryParameters(std::string_view target) {
    std::map<std::string, std::string> result;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos || mark == 0 || mark + 1 >= target.size()) return result;
    const std::string_view query = target.substr(mark + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Without "=", eq is npos and the whole piece is the key, with an empty value. Keys are
        // kept as sent, without percent-decoding.
        const std::string_view key = piece.substr(0, eq);
        if (key.empty()) continue;
        std::string value;
        if (eq != std::string_view::npos) {
            const std::string_view raw = piece.substr(eq + 1);
            // A value that does not decode is kept raw: "a=%zz" gives "%zz".
            value = percentDecoded(raw).value_or(std::string(raw));
        }
        // The last of several equal keys wins: "a=1&a=2" leaves "2".
        result[std::string(key)] = std::move(value);
    }
    return result;
}

std::optional<std::string> xmlElementText(ByteView body, std::string_view element) {
    const std::string text = httpText(body);
    const std::string open = joined({"<", element, ">"});
    const std::string close = joined({"</", element, ">"});
    // The tag must match exactly, so one with attributes or a namespace prefix is not found. The
    // text between is returned as it stands, entities and inner tags included.
    const std::size_t at = text.find(open);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t from = at + open.size();
    const std::size_t to = text.find(close, from);
    if (to == std::string::npos) return std::nullopt;
    return text.substr(from, to - from);
}

std::vector<std::string> xmlElementTexts(ByteView body, std::string_view element) {
    std::vector<std::string> found;
    const std::string text = httpText(body);
    // The element name enters the pattern unescaped, so it must hold no regular-expression
    // characters. The class admits line breaks but no "<", so an element with children is passed
    // over.
    const std::string pattern = joined({"<", element, ">([^<]*)</", element, ">"});
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, nullptr),
        pcre2_code_free);
    if (!code) return found;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
        pcre2_match_context_create(nullptr), pcre2_match_context_free);
    if (!match || !context) return found;
    // These limits bound the work of each match call; one that exceeds them returns a negative
    // code, and the texts found before it are still returned.
    pcre2_set_match_limit(context.get(), 1'000'000);
    pcre2_set_depth_limit(context.get(), 10'000);
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
        const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                   match.get(), context.get());
        // 2 means that the whole match and group 1 are set; no match and errors are negative.
        if (rc < 2) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
        // Group 1, the inner text, lies between ov[2] and ov[3]; ov[1] is the end of the whole
        // match, past the closing tag.
        found.push_back(text.substr(ov[2], ov[3] - ov[2]));
        // The pattern never matches an empty text, so the search always moves on.
        start = ov[1];
    }
    return found;
}

std::optional<Bytes> certificateFromJSON(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto certificate = object.find("certificate");
    if (certificate == object.end() || !certificate->is_object()) return std::nullopt;
    const auto encoded = certificate->find("certificateBase64");
    if (encoded == certificate->end() || !encoded->is_string()) return std::nullopt;
    // The type was checked above, so taking the reference cannot throw, and a long text is not
    // copied.
    const std::string& text = encoded->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return base64Decode(text);
}

Bytes httpResponse(int status, std::string_view body, std::string_view contentType,
                   const std::optional<std::string>& allowedOrigin, const std::vector<std::string>& extraHeaders) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
    head += "Content-Type: " + std::string(contentType) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Without an origin no cross-origin header is sent, and a browser then keeps the answer from
    // scripts of other origins.
    if (allowedOrigin) {
        head += "Access-Control-Allow-Origin: " + *allowedOrigin + "\r\n";
        head += "Access-Control-Allow-Headers: Origin, x-requested-with, content-type, accept, error, Location\r\n";
        head += "Access-Control-Expose-Headers: Origin, x-requested-with, content-type, accept, error, Location\r\n";
    }
    head += "Connection: close\r\n";
    // Each line comes without its CR LF and must hold no line break, which would split it into
    // further header lines.
    for (const auto& line : extraHeaders) head += line + "\r\n";
    head += "\r\n";
    Bytes out = bytesOf(head);
    append(out, ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return out;
}

Bytes httpCreatedResponse(std::string_view sessionIdentifier, const std::optional<std::string>& allowedOrigin,
                          std::string_view location) {
    return httpResponse(201, "", "text/plain", allowedOrigin,
                        {"Location: " + std::string(location), "sessionId: " + std::string(sessionIdentifier)});
}

}  // namespace velmora
