// The bridge's HTTP text: framing, headers, queries, the small XML and JSON readers and the answers.
#include "bridge/HTTPWire.hpp"
#include "bridge/VelmoraServer.hpp"
#include "core/Base64.hpp"
#include "core/Cancellation.hpp"
#include "core/CardError.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerHandshakeFailure.hpp"
#include "phone/PhoneSignerLinkFailure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmora;

namespace {

// Copies char by char, so a multi-byte UTF-8 sequence keeps its bytes and the length checks below
// count bytes, not characters.
Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string s(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// The function under test gets the head without its closing blank line. A head that declares no
// length gives 0, while nullopt means the length cannot be told: a sign or inner space in the
// number, an empty value, a repeated header even with equal values, a number past the signed
// 64-bit maximum, a line without a colon, or any Transfer-Encoding, even next to a valid
// Content-Length.
TEST(HTTPWire, ContentLengthOfHeads) {
    struct Case {
        std::string head;
        // nullopt and 0 must stay apart: 0 lets a request end at its head, nullopt says that its
        // framing is refused.
        std::optional<std::int64_t> length;
    } cases[] = {
        {"GET / HTTP/1.1", 0},
        {"GET / HTTP/1.1\r\nHost: x", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 12", 12},
        {"POST / HTTP/1.1\r\nContent-Length:12", 12},
        {"POST / HTTP/1.1\r\ncOnTeNt-LeNgTh: 12", 12},
        {"POST / HTTP/1.1\r\nContent-Length: 007", 7},
        {"POST / HTTP/1.1\r\nContent-Length:  12 \t", 12},
        {"POST / HTTP/1.1\r\nContent-Length: +12", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 1 2", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: ", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775807", 9223372036854775807LL},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", std::nullopt},
        {"POST / HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 3", std::nullopt},
        {"POST / HTTP/1.1\r\nX-No-Colon", std::nullopt},
        {"POST / HTTP/1.1\r\n\r\nContent-Length: 4", 4},      // empty lines are dropped
        {"POST / HTTP/1.1\r\nX-A: 1\nContent-Length: 5", 0},  // a lone LF is text inside a line
    };
    for (const auto& c : cases) EXPECT_EQ(httpContentLength(c.head), c.length) << c.head;
}

// A request is complete once the blank line has arrived and at least the declared number of body
// bytes follows. With a length of 4, "ab" is short, "abcd" is enough and the two surplus bytes of
// "abcdef" do no harm. The chunked head counts as complete at its blank line, so a reader looping
// on this answer does not wait for a body whose end it could not recognise.
TEST(HTTPWire, RequestCompleteness) {
    struct Case {
        std::string received;
        bool complete;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"GET / HTTP/1.1\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", false},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdef", true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(httpRequestComplete(b(c.received)), c.complete) << c.received;
}

TEST(HTTPWire, HeaderValues) {
    // Built so that several lines compete for one name: the first "Origin" must win, and the last
    // line ends right after its colon, without CRLF.
    const std::string head = "GET / HTTP/1.1\r\nOrigin:   abc\t\r\nOrigin: second\r\nOrigin : spaced\r\nX-E:";
    EXPECT_EQ(httpHeaderValue(head, "origin"), "abc");
    EXPECT_EQ(httpHeaderValue(head, "ORIGIN"), "abc");
    // Tested on a head of its own, because in the head above the first "Origin" would match and
    // hide that a space before the colon makes a different name.
    EXPECT_EQ(httpHeaderValue("GET / HTTP/1.1\r\nOrigin : spaced", "origin"), std::nullopt);
    // A header that is present without a value gives an empty string, which callers can tell from
    // the nullopt of an absent one.
    EXPECT_EQ(httpHeaderValue(head, "x-e"), "");
    EXPECT_EQ(httpHeaderValue(head, "missing"), std::nullopt);
    // Unicode horizontal spaces are trimmed too (U+00A0, U+3000); line breaks are not.
    EXPECT_EQ(httpHeaderValue("G\r\nA: \xC2\xA0v\xE3\x80\x80", "a"), "v");
    EXPECT_EQ(httpHeaderValue("G\r\nA: v\n", "a"), "v\n");
}

TEST(HTTPWire, QueryParameters) {
    using Map = std::map<std::string, std::string>;
    // The target is split at its first "?", then at "&", then each piece at its first "=", so
    // "a=b=c" gives "b=c" and "a=1?b=2" keeps its second "?". A later duplicate replaces an
    // earlier one: x is "a b" first and ends as "c". Pieces with an empty name are dropped, a name
    // without "=" gets an empty value, and an escape that cannot be decoded leaves the text as
    // written.
    struct Case {
        std::string target;
        Map expected;
    } cases[] = {
        {"/s?use_pin_session=1&x=a%20b&x=c", {{"use_pin_session", "1"}, {"x", "c"}}},
        {"/s?x=a%20b", {{"x", "a b"}}},
        {"/s?flag", {{"flag", ""}}},
        {"/s?=v&k=%zz", {{"k", "%zz"}}},
        {"/s?a=b=c", {{"a", "b=c"}}},
        {"/s?a=%C3%A9", {{"a", "\xC3\xA9"}}},
        {"/s?a=%FF", {{"a", "%FF"}}},  // not UTF-8: kept as written
        {"/s?a=%4", {{"a", "%4"}}},    // short escape
        {"/s?a=1+2", {{"a", "1+2"}}},  // "+" stays
        {"/s?a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
        {"/s?a=1?b=2", {{"a", "1?b=2"}}},
        {"/s", {}},
        {"/s?", {}},
        {"?a=1", {}},
    };
    // Whole maps are compared, so an extra entry, such as one with an empty name from "=v", fails
    // the row as surely as a missing one.
    for (const auto& c : cases) EXPECT_EQ(queryParameters(c.target), c.expected) << c.target;
}

// The readers look for the literal opening tag, so an attribute is enough to miss the element, and
// a missing closing tag gives nothing. Content comes back raw: entities such as "&amp;" are still
// escaped and a caller has to decode them.
TEST(HTTPWire, XMLElements) {
    EXPECT_EQ(xmlElementText(b("<r><a><b>x</b></a></r>"), "a"), "<b>x</b>");
    EXPECT_EQ(xmlElementText(b("<a>x"), "a"), std::nullopt);
    EXPECT_EQ(xmlElementText(b("<a x='1'>x</a>"), "a"), std::nullopt);
    EXPECT_EQ(xmlElementText(b("<a> &amp; </a>"), "a"), " &amp; ");
    // The third element is left out because it holds markup. The single-element reader differs
    // here: it returned the nested "<b>x</b>" above.
    EXPECT_EQ(xmlElementTexts(b("<f>1</f><f>2</f><f><g/></f>"), "f"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(xmlElementTexts(b("<f></f>"), "f"), (std::vector<std::string>{""}));
    EXPECT_TRUE(xmlElementTexts(b("<f>1</f>"), "(").empty());  // does not compile
}

TEST(HTTPWire, CertificateFromJSON) {
    // Five bytes whose Base64 is "MAMCAQU=". The rows below spoil that same text with a line feed,
    // a space or a wrong place in the document, so the spoiling alone explains each refusal.
    const std::string der = "\x30\x03\x02\x01\x05";
    const auto doc = [](const nlohmann::json& cert) { return nlohmann::json{{"certificate", cert}}; };
    EXPECT_EQ(certificateFromJSON(doc({{"certificateBase64", base64Encode(b(der))}})), b(der));
    // Empty text is valid Base64 for no bytes, yet it must not pass as a certificate of length
    // zero.
    EXPECT_EQ(certificateFromJSON(doc({{"certificateBase64", ""}})), std::nullopt);
    EXPECT_EQ(certificateFromJSON(doc({{"certificateBase64", "MAMCAQU=\n"}})), std::nullopt);
    EXPECT_EQ(certificateFromJSON(doc({{"certificateBase64", "MAMC AQU="}})), std::nullopt);
    // From here on the JSON has the wrong shape: a number for the text, a string for the object,
    // no key, an array at the top. Each must give nullopt; plain nlohmann access would throw a
    // type error on several of these.
    EXPECT_EQ(certificateFromJSON(doc({{"certificateBase64", 5}})), std::nullopt);
    EXPECT_EQ(certificateFromJSON(doc("MAMCAQU=")), std::nullopt);
    EXPECT_EQ(certificateFromJSON(nlohmann::json::object()), std::nullopt);
    EXPECT_EQ(certificateFromJSON(nlohmann::json::array()), std::nullopt);
}

TEST(HTTPWire, Responses) {
    // Without an allowed origin the answer carries no Access-Control lines at all. The whole text
    // is compared, so header order counts too.
    EXPECT_EQ(s(httpResponse(404, "{}", "application/json", std::nullopt)),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
    // A status without a reason phrase of its own falls back to "OK". The first 17 characters are
    // exactly the status line with its CRLF.
    EXPECT_EQ(s(httpResponse(418, "", "text/plain", std::nullopt)).substr(0, 17), "HTTP/1.1 418 OK\r\n");
    // The body is one character but two bytes in UTF-8, and Content-Length has to count bytes or
    // the client would cut the body short.
    EXPECT_NE(s(httpResponse(200, "\xC3\xA9", "text/plain", std::nullopt)).find("Content-Length: 2\r\n"),
              std::string::npos);
    // The body is empty, so the new session is told through Location and sessionId alone. Browsers
    // hide Location from cross-origin scripts unless Access-Control-Expose-Headers lists it.
    EXPECT_EQ(s(httpCreatedResponse("ABC", std::string("*"), "http://h:1/p/ABC")),
              "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Headers: Origin, x-requested-with, content-type, accept, error, Location\r\n"
              "Access-Control-Expose-Headers: Origin, x-requested-with, content-type, accept, error, Location\r\n"
              "Connection: close\r\nLocation: http://h:1/p/ABC\r\nsessionId: ABC\r\n\r\n");
}

TEST(HTTPWire, Base64IsStrict) {
    EXPECT_EQ(base64Encode(b("")), "");
    EXPECT_EQ(base64Encode(b("f")), "Zg==");
    EXPECT_EQ(base64Encode(b("fo")), "Zm8=");
    EXPECT_EQ(base64Encode(b("foob")), "Zm9vYg==");
    EXPECT_EQ(base64Decode("Zm9vYg=="), b("foob"));
    // An empty result is still a value here, not nullopt, so a caller that needs content has to
    // test for emptiness itself.
    EXPECT_EQ(base64Decode(""), b(""));
    // One kind of damage per text: incomplete groups, padding inside a group, a line feed, a
    // space, the URL alphabet's "_", padding alone, and two encodings joined together.
    for (const char* bad : {"Zm9", "Zm9vYg=", "Zm=vYg==", "Zm9v\nYg==", "Zm9v Yg==", "Zm9v_g==", "====", "Zg==Zg=="})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(BridgeTexts, EscapesAndErrorTexts) {
    EXPECT_EQ(jsonEscaped("/tmp/x.pdf"), "\\/tmp\\/x.pdf");
    EXPECT_EQ(jsonEscaped("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    // Text that is not valid UTF-8 becomes empty instead of putting broken bytes into the JSON.
    EXPECT_EQ(jsonEscaped("\xFF"), "");
    // Quotes pass unchanged, so the result fits between tags but not inside a quoted attribute
    // value.
    EXPECT_EQ(xmlEscaped("a<b&c>\"'"), "a&lt;b&amp;c&gt;\"'");
    // The literal is split because "c" is a hex digit and would be read as part of the \xA9
    // escape. The line feed, which would start a new header line, and the two-byte character
    // become one space each, while 0x7F stays.
    EXPECT_EQ(headerSafeText("a\nb\xC3\xA9"
                             "c\x7F"),
              "a b c\x7F");

    // The error is passed by value with its concrete type, since make_exception_ptr stores the
    // static type and the text is chosen by that type.
    const auto text = [](auto error) { return bridgeErrorText(std::make_exception_ptr(error)); };
    EXPECT_EQ(text(VelmoraServer::Denied()), "user denied the signing request");
    EXPECT_EQ(text(CancellationError()), "user denied the signing request");
    EXPECT_EQ(text(PhoneSignerFailure(PhoneSignerFailureCode::declined)), "user denied the signing request");
    // The count of 2 remaining attempts does not show in the text: the caller of the bridge learns
    // only that signing failed.
    EXPECT_EQ(text(PhoneSignerFailure(PhoneSignerFailureCode::wrongPIN, 2)), "Signing on the phone failed");
    EXPECT_EQ(text(PhoneSignerFailure(PhoneSignerFailureCode::busy)), "The phone is busy with another card operation");
    EXPECT_EQ(text(PhoneSignerFailure(PhoneSignerFailureCode::noCard)), "No card is chosen on the phone");
    EXPECT_EQ(text(PhoneSignerFailure(PhoneSignerFailureCode::unsupported)),
              "The app on the phone cannot sign this request");
    // A lost connection, a link timeout and a malformed handshake share one text, so the caller
    // cannot tell them apart.
    EXPECT_EQ(text(PhoneSignerFailure(PhoneSignerFailureCode::connectionLost)),
              "The phone that holds the card is not connected");
    EXPECT_EQ(text(PhoneSignerLinkFailure::timedOut()), "The phone that holds the card is not connected");
    EXPECT_EQ(text(PhoneSignerHandshakeFailure::malformed()), "The phone that holds the card is not connected");
    EXPECT_EQ(text(CardError::noCard()), CardError::noCard().what());
    // An int does not derive from std::exception and has no what(), so it reaches the last
    // fallback.
    EXPECT_EQ(bridgeErrorText(std::make_exception_ptr(42)), "unknown error");
}

TEST(BridgeRequest, ValuesAsTheHostSeesThem) {
    // The list of names is empty here, and the count is still 1, taken neither from the list nor
    // from the argument 3. Once three names are set, the count follows the list.
    BridgeRequest r(std::nullopt, BridgeRequest::Operation::signPDF, "a.pdf", {}, 3, "PAdES-T", true, std::nullopt,
                    std::nullopt);
    EXPECT_EQ(r.documentCount(), 1u);
    EXPECT_FALSE(r.requiresNativePIN);
    EXPECT_FALSE(r.remoteCard);
    EXPECT_FALSE(r.certificateSHA1 || r.certificateHolder);
    r.documentNames = {"a", "b", "c"};
    EXPECT_EQ(r.documentCount(), 3u);
    EXPECT_EQ(BridgeRequest::operationFromRawValue("signPDF"), BridgeRequest::Operation::signPDF);
    // Raw values are matched with case, and an unknown one gives nullopt rather than a default
    // operation.
    EXPECT_EQ(BridgeRequest::operationFromRawValue("signpdf"), std::nullopt);
    EXPECT_EQ(BridgeRequest::rawValue(BridgeRequest::Operation::signFile), "signFile");
}
