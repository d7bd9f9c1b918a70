/*
 * Checks how PhoneSignerMessage turns messages into JSON bytes and back. One table pairs messages
 * with their uncleaned fields; a Python script writes those fields independently, and its lines
 * must equal the encoder's bytes exactly. The same table is then decoded and encoded again to show
 * that accepted messages survive the round trip. A second table feeds handwritten JSON to the
 * decoder, giving for each text either the expected message or a malformed failure. Separate tests
 * pin the byte limit in both directions and the errors raised for text that is not UTF-8.
 */
#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerMessage.hpp"

#include "core/Base64.hpp"
#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <random>
#include <sstream>

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;
using Message = PhoneSignerMessage;
using Kind = PhoneSignerMessage::CodingFailure::Kind;

namespace {

// Copies byte for byte with no UTF-8 check, so zero bytes and broken sequences stay visible in
// comparisons and failure output.
std::string textOfBytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A fixed 19-byte prefix followed by 32 filler bytes counting from 0xA0 to 0xBF, 51 bytes in all.
// The result is the same on every call, so a request built here equals one decoded from signJSON.
Bytes sha256DigestInfo() {
    Bytes d = bytesFromHex("3031300D060960864801650304020105000420");
    for (int i = 0; i < 32; ++i) d.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return d;
}

// Kept in upper case, so each request built from it also exercises the lower-casing of the
// certificate hash; comparing a decoded request with a constructed one works because both end up
// in lower case.
const std::string hash64 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// The defaults match the text that signJSON writes with its own defaults, so the two must change
// together. A missing origin and an empty one are different values: nullopt leaves the key out,
// while "" is sent as an empty string.
PhoneSignerSignRequest request(std::vector<std::string> documents = {"a.pdf"},
                               std::optional<std::string> origin = std::nullopt) {
    return PhoneSignerSignRequest("id-1", "batch-1", 0, documents, std::move(origin), hash64, sha256DigestInfo());
}

// Turns a coding failure into a value that a test can compare with a Kind. Nothing is returned
// when the body finishes normally, so an unexpected success also fails the comparison. Exceptions
// of other types are not caught here and reach GoogleTest as failures.
std::optional<Kind> failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Message::CodingFailure& f) {
        return f.kind();
    }
    return std::nullopt;
}

// Python writes the same wire record from the raw inputs, with its own name rules over unicodedata:
// json.dumps with sorted keys, no white space and UTF-8, then "/" as "\/".
const char* pythonWriter = R"PY(
import base64, json, sys, unicodedata
def visible(s): return ''.join(c for c in s if unicodedata.category(c) not in ('Cc', 'Cf'))
def is_space(c): return unicodedata.category(c).startswith('Z') or c in '\t\n\v\f\r\x85'
def wire_name(s):
    v = visible(s)[:200]
    a, b = 0, len(v)
    while a < b and is_space(v[a]): a += 1
    while b > a and is_space(v[b - 1]): b -= 1
    return v[a:b] or '-'
def document_name(s):
    v = visible(s)
    if not v: return '-'
    return v if len(v) <= 64 else v[:40] + '\u2026' + v[-23:]
def value(v):
    if isinstance(v, dict) and 'hex' in v: return base64.b64encode(bytes.fromhex(v['hex'])).decode()
    return v
for row in json.loads(sys.stdin.read()):
    record = {k: value(v) for k, v in row.items()}
    if record['type'] in ('hello', 'identity', 'pair'): record['name'] = wire_name(record['name'])
    if record['type'] == 'sign':
        record['documents'] = [document_name(d) for d in record['documents'][:50]]
        if 'origin' in record: record['origin'] = visible(record['origin'])[:200]
        record['certificateSHA256'] = record['certificateSHA256'].lower()
    text = json.dumps(record, sort_keys=True, separators=(',', ':'), ensure_ascii=False).replace('/', '\\/')
    sys.stdout.buffer.write(text.encode('utf-8') + b'\n')
)PY";

// Raw JSON cannot hold bytes, so they travel to Python as hex. The script's value() recognises an
// object with a "hex" key and does its own base64, which keeps the C++ base64 code out of the
// expected result.
json bytesField(ByteView b) { return json{{"hex", hexOf(b)}}; }

// Both halves must describe the same input: message goes through the code under test, raw goes to
// Python with names, origin and hash still uncleaned. A difference between them shows up as a byte
// mismatch in EncoderBytesEqualPythonJSON.
struct Row {
    Message message;
    json raw;  // the wire record before cleaning, bytes as {"hex": ...}
};

// Row order matters only in that the Python output is matched by position. New rows can be added
// anywhere, provided raw holds the input before cleaning and leaves out the key of an absent
// optional field.
std::vector<Row> encoderTable() {
    std::vector<Row> rows;
    // Names that reach each cleaning step: control and format characters are dropped, the rest is
    // cut to 200 scalars, then white space is trimmed at both ends, and an empty result becomes
    // "-". The 250 letters plus " tail" come out as 200 letters, and three spaces become "-". The
    // no-break space inside a name stays, while the line and paragraph separators at the ends go.
    const std::vector<std::string> names = {
        "  Birou\u202E PC \n",
        "a/b//c",
        "Telefonul Anei \u0103 \u0219\u021B",
        "\u0007x\u0000y",
        "   ",
        "\U0001F600 emoji \U0001F469\u200D\U0001F4BB",
        "\"quoted\" \\ back",
        "tab\tin\u00A0side",
        "x",
        std::string(250, 'n') + " tail",
        "\u2028line\u2029",
        "\u007Fdel",
    };
    for (const auto& name : names) {
        // The three kinds that carry a name share the same cleaning rules, so each name is tried
        // in all of them.
        rows.push_back({Message::hello(name, 1), {{"type", "hello"}, {"name", name}, {"version", 1}}});
        rows.push_back({Message::pair(name), {{"type", "pair"}, {"name", name}}});
        rows.push_back({Message::identity(std::nullopt, name), {{"type", "identity"}, {"name", name}}});
    }
    // Zero, a negative number and both 64-bit extremes must be written as plain integer literals,
    // with no rounding through a floating-point type.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{INT64_MAX}, std::int64_t{INT64_MIN}})
        rows.push_back({Message::hello("v", v), {{"type", "hello"}, {"name", "v"}, {"version", v}}});
    const Bytes certificate = randomBytes(700, 1);  // random enough to hold "+" and "/" in base64
    rows.push_back({Message::identity(certificate, "phone"),
                    {{"type", "identity"}, {"name", "phone"}, {"certificate", bytesField(certificate)}}});
    for (const std::string code : {"012345", "abc/def", "\u0001\u001F", "\"\\\b\f\n\r\t"})
        rows.push_back({Message::pairingCode(code), {{"type", "pairCode"}, {"code", code}}});
    const Bytes nonce = randomBytes(16, 2);
    rows.push_back({Message::paired(toSecure(nonce)), {{"type", "paired"}, {"nonce", bytesField(nonce)}}});
    // An absent nonce must leave the key out; writing "nonce":null would differ from Python's
    // line.
    rows.push_back({Message::paired(std::nullopt), {{"type", "paired"}}});

    // Ten more than the 50 names that a request sends, so Python keeps only doc/0.pdf to
    // doc/49.pdf. The slash in each name also needs escaping.
    std::vector<std::string> sixty;
    for (int i = 0; i < 60; ++i) sixty.push_back("doc/" + std::to_string(i) + ".pdf");
    // Document names follow other rules than peer names: they are not trimmed, so " spaced " keeps
    // its spaces, and an empty name becomes "-". Long names are shortened in the middle: 70
    // letters plus ".pdf" is 74 scalars, which becomes the first 40, an ellipsis and the last 23,
    // so 64 in total and the extension survives.
    const std::vector<std::vector<std::string>> documentLists = {
        {"contract/2026.pdf", "anexa \u0103.pdf"},
        sixty,
        {"", "\u0000\u200B", std::string(70, 'x') + ".pdf", " spaced ", "ctl\u0085\u202Dname"},
    };
    // An origin that cleans to nothing, such as the lone control character, stays present as "",
    // unlike a name, which would become "-". The last one loses its format character and is then
    // cut from 210 to 200 letters.
    const std::vector<std::optional<std::string>> origins = {std::nullopt, "https://exemplu.ro", "\u0007",
                                                             std::string(210, 'o') + "\u200E"};
    for (const auto& docs : documentLists) {
        for (const auto& origin : origins) {
            const auto digest = sha256DigestInfo();
            // The id and batch carry a slash and a tab because they are sent uncleaned and must be
            // escaped, not altered. The Ä added to the hash has to become ä, so lower-casing must
            // reach beyond ASCII to agree with Python's lower().
            PhoneSignerSignRequest r("6F9619FF/8B86", "batch\t2", 3, docs, origin, hash64 + "\u00C4", digest);
            json raw = {{"type", "sign"},
                        {"id", "6F9619FF/8B86"},
                        {"batch", "batch\t2"},
                        {"index", 3},
                        {"documents", docs},
                        {"certificateSHA256", hash64 + "\u00C4"},
                        {"digestInfo", bytesField(digest)}};
            // The key is added only when there is an origin, because the script tests for the
            // key's presence and would otherwise try to clean a null.
            if (origin) raw["origin"] = *origin;
            rows.push_back({Message::sign(r), raw});
        }
    }
    // Walking the full list of stages means a stage added to that list is compared without editing
    // this table. The id "p/1" is escaped in each row.
    for (auto stage : allPhoneSignerStages)
        rows.push_back({Message::progress("p/1", stage),
                        {{"type", "progress"}, {"id", "p/1"}, {"stage", std::string(rawValue(stage))}}});
    const Bytes signature = randomBytes(256, 3);
    rows.push_back({Message::signature("s", signature, certificate),
                    {{"type", "signature"},
                     {"id", "s"},
                     {"signature", bytesField(signature)},
                     {"certificate", bytesField(certificate)}}});
    // These failures are built without an attempt count, so the raw record has no attemptsLeft
    // key; the rows after them cover the count.
    for (auto code : allPhoneSignerFailureCodes) {
        rows.push_back({Message::failure("f", PhoneSignerFailure(code)),
                        {{"type", "failure"}, {"id", "f"}, {"code", std::string(rawValue(code))}}});
    }
    // A count of 0 must still be written, since it differs from having no count, and negative
    // values are not clamped.
    for (int attempts : {0, 2, -1, INT_MAX, INT_MIN})
        rows.push_back({Message::failure("pair", PhoneSignerFailure(PhoneSignerFailureCode::wrongCode, attempts)),
                        {{"type", "failure"}, {"id", "pair"}, {"code", "wrongCode"}, {"attemptsLeft", attempts}}});
    // Ids pass through uncleaned: a direction override stays in the text here, although the same
    // character would be removed from a name.
    for (const std::string id : {"AB", "a/b", "\"\\", "line\nbreak", "\u202E\u0000", "\u00E9\U0001F600"})
        rows.push_back({Message::cancel(id), {{"type", "cancel"}, {"id", id}}});
    return rows;
}

// A signature message whose JSON is exactly `size` bytes (zero bytes give base64 without "/").
Message signatureOfSize(std::size_t size) {
    // Base64 grows in steps of four characters, so the id length supplies the remainder; four
    // consecutive lengths cover each remainder once. For 15,360 bytes, a one-letter id gives a
    // base of 61 and leaves 15,299, which is 3 over a multiple of four. A four-letter id gives 64
    // and leaves 15,296, filled by 11,472 zero bytes.
    for (std::size_t idLength = 1; idLength <= 4; ++idLength) {
        const std::string id(idLength, 'i');
        const std::size_t base = Message::signature(id, {}, {}).encoded().size();
        // The size must not be below the base size, since the subtraction is unsigned and would
        // wrap around. Using whole groups of three bytes avoids padding, so the arithmetic is
        // exact.
        if ((size - base) % 4 == 0) return Message::signature(id, Bytes((size - base) / 4 * 3), {});
    }
    throw std::logic_error("no fit");
}

}  // namespace

// Sends the raw rows to Python in one run and compares its output line by line with the encoder's
// bytes. Splitting on line feeds is sound because JSON escapes any line feed inside a string, so
// each record takes exactly one line.
TEST(PhoneSignerMessage, EncoderBytesEqualPythonJSON) {
    const auto rows = encoderTable();
    json input = json::array();
    // Raw rows go in first and in table order, because the comparison loop finds the expected line
    // by index.
    for (const auto& row : rows) input.push_back(row.raw);
    // The two size limits belong in the table too: Python must write them at the same length.
    for (std::size_t size : {PhoneSigner::maxMessageBytes - 1, PhoneSigner::maxMessageBytes}) {
        // Read back from the built message so that Python gets the same id and byte counts that
        // the size calculation chose.
        const Message sized = signatureOfSize(size);
        const auto& m = std::get<Message::Signature>(sized.value);
        input.push_back({{"type", "signature"},
                         {"id", m.id},
                         {"signature", bytesField(m.signature)},
                         {"certificate", bytesField(m.certificate)}});
    }
    std::istringstream lines(python(pythonWriter, input.dump()));
    for (std::size_t i = 0; i < input.size(); ++i) {
        std::string expected;
        // Stops the test if Python produced too few lines; going on would compare later rows with
        // empty text and bury the real cause.
        ASSERT_TRUE(std::getline(lines, expected)) << "row " << i;
        // Indices past the table are the two sized messages, in the order they were added: one
        // byte below the limit, then the limit itself. The numbers must follow
        // PhoneSigner::maxMessageBytes if it changes.
        const Message message = i < rows.size() ? rows[i].message : signatureOfSize(i == rows.size() ? 15'359 : 15'360);
        const std::string ours = textOfBytes(message.encoded());
        if (ours != expected) {
            std::size_t at = 0;
            while (at < ours.size() && at < expected.size() && ours[at] == expected[at]) ++at;
            // Shows up to 40 bytes before the first difference and 120 in all, so a mismatch at
            // byte 100 prints from byte 60. Very long rows remain readable, and the loop goes on
            // to report other rows.
            ADD_FAILURE() << "row " << i << " differs at byte " << at << " (ours " << ours.size() << " bytes, Python's "
                          << expected.size() << "):\n  ours:   " << ours.substr(at > 40 ? at - 40 : 0, 120)
                          << "\n  Python: " << expected.substr(at > 40 ? at - 40 : 0, 120);
        }
    }
}

// Exactly 15,360 bytes must pass in both directions and one byte more must fail as tooLarge, not
// malformed. The literal sizes pin the limit itself, so changing the constant makes this test
// fail.
TEST(PhoneSignerMessage, SizeLimitOnBothSides) {
    const Message fits = signatureOfSize(PhoneSigner::maxMessageBytes);
    const Bytes encoded = fits.encoded();
    ASSERT_EQ(encoded.size(), 15'360u);
    EXPECT_EQ(Message::fromEncoded(encoded), fits);

    // Edits a copy of the message that fits; one more letter in the id brings the encoding to
    // 15,361 bytes.
    auto over = std::get<Message::Signature>(fits.value);
    over.id += "i";
    EXPECT_EQ(failureOf([&] { (void)Message{over}.encoded(); }), Kind::tooLarge);
    // The same text one byte longer, still valid JSON, is refused before parsing.
    std::string longer = textOfBytes(encoded);
    // The offset 6 is the length of "id":" with its quotes, so the letter lands just inside the
    // id's opening quote and the JSON stays valid.
    longer.insert(longer.find("\"id\":\"") + 6, "i");
    ASSERT_EQ(longer.size(), 15'361u);
    EXPECT_EQ(failureOf([&] { (void)Message::fromEncoded(bytesOf(longer)); }), Kind::tooLarge);
    // Text after the object would be malformed, so getting tooLarge proves that the length is
    // checked before the parser runs.
    EXPECT_EQ(failureOf([&] { (void)Message::fromEncoded(bytesOf(longer + "garbage")); }), Kind::tooLarge);
    // A "/" in base64 costs two bytes, and the limit counts what is written.
    const Bytes slashes(3 * 3000, 0xFF);  // "////" per three bytes
    // The 9,000 bytes become 12,000 slashes, which would fit unescaped; written as \/ they take
    // 24,000 bytes and pass the limit.
    EXPECT_EQ(failureOf([&] { (void)Message::signature("x", slashes, {}).encoded(); }), Kind::tooLarge);
}

// Spells out a few encodings in full, so the wire form can be checked without Python: sorted keys,
// no white space, and "-" for a blank name.
TEST(PhoneSignerMessage, EncoderExamples) {
    EXPECT_EQ(textOfBytes(Message::cancel("AB").encoded()), R"({"id":"AB","type":"cancel"})");
    EXPECT_EQ(textOfBytes(Message::hello("   ", 1).encoded()), R"({"name":"-","type":"hello","version":1})");
    // The control character is removed when the request is constructed, which is why the field can
    // be checked before anything is encoded.
    auto r = request({"a.pdf"}, "\u0007");
    EXPECT_EQ(r.origin, "");  // the empty text, not absent, and sent as such
    EXPECT_NE(textOfBytes(Message::sign(r).encoded()).find(R"("origin":"")"), std::string::npos);
    // No further check when writing: any code, any nonce length.
    EXPECT_EQ(textOfBytes(Message::pairingCode("12").encoded()), R"({"code":"12","type":"pairCode"})");
    // The decoder refuses a nonce this short, so the length rule belongs to the receiving side
    // only.
    EXPECT_NO_THROW((void)Message::paired(SecureBytes(3)).encoded());
}

// Text that cleaning does not touch (an id, a code) reaches the JSON writer as given; bytes that are
// not UTF-8 make the writer fail, and that failure passes through.
TEST(PhoneSignerMessage, WriterFailureOnTextThatIsNotUTF8PassesThrough) {
    // The bad byte is assigned to the field after construction, so it reaches the writer directly.
    // The expected type is the JSON library's own error, not a CodingFailure, and callers of
    // encoded() can see either.
    PhoneSignerSignRequest r = request();
    r.id = "bad\xFFid";
    EXPECT_THROW((void)Message::sign(r).encoded(), json::type_error);
    EXPECT_THROW((void)Message::cancel("\xC0").encoded(), json::type_error);
    // Names are cleaned first, so a file name of bytes still encodes.
    EXPECT_EQ(textOfBytes(Message::hello("n\xFF", 1).encoded()),
              "{\"name\":\"n\uFFFD\",\"type\":\"hello\",\"version\":1}");
    // Document names go through cleaning as well, so a stray byte in a file name does not stop the
    // request from being sent.
    EXPECT_NO_THROW((void)Message::sign(request({"file\xFE.pdf"})).encoded());
}

namespace {

// Writing {} for the second member gives an empty optional, which means the text must be refused;
// it does not stand for a default message.
struct DecodeCase {
    std::string json;
    std::optional<Message> expected;  // nothing: malformed
};

// The count is cast to an unsigned size, so it must not be negative.
std::string repeat(const std::string& s, int n) { return repeated(s, static_cast<std::size_t>(n)); }

// Builds a sign message as raw text so that cases can break single parts of it. The documents
// argument is inserted as JSON, which allows a wrong type there, and extra goes just before the
// closing brace, so it must begin with its own comma.
std::string signJSON(const std::string& extra, const std::string& documents = R"(["a.pdf"])") {
    return R"({"type":"sign","id":"id-1","batch":"batch-1","index":0,"documents":)" + documents +
           R"(,"certificateSHA256":")" + hash64 + R"(","digestInfo":")" + base64Encode(sha256DigestInfo()) + "\"" +
           extra + "}";
}

// Lists accepted and refused texts side by side, mostly in pairs around a limit. The decoder
// cleans peer names but refuses document names and origins that are not already clean. A failure
// with a missing or unknown code becomes cardError, while a code of the wrong type is malformed.
// Known keys are checked for type even where the message kind does not use them; other keys need
// only be valid JSON within the depth limit.
std::vector<DecodeCase> decodeTable() {
    // Both are valid base64, so the 15-byte one can be refused only for its length.
    const std::string nonce16 = base64Encode(Bytes(16, 0xD1)), nonce15 = base64Encode(Bytes(15, 0xD1));
    // Built as JSON text on each side of the 50-name limit. A receiver refuses the 51st name,
    // whereas a sender drops the surplus.
    std::string names51 = "[", names50 = "[";
    for (int i = 0; i < 51; ++i) names51 += std::string(i ? "," : "") + "\"" + documentNumber(i) + "\"";
    for (int i = 0; i < 50; ++i) names50 += std::string(i ? "," : "") + "\"" + documentNumber(i) + "\"";
    names51 += "]";
    names50 += "]";
    std::vector<std::string> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(documentNumber(i));
    // Each ă takes two bytes in UTF-8, so 200 of them are 400 bytes. Accepting 200 and refusing
    // 201 shows that the limit counts scalars, not bytes.
    const std::string a200 = repeat("\u0103", 200), a201 = repeat("\u0103", 201);

    // Integer cases separate the literal's form from its range: 1.0 is refused although its value
    // is whole, 9223372036854775807 is accepted and the next integer is not. For nesting, the
    // message object is level 1, so 31 arrays inside it reach 32 and pass, while 32 arrays reach
    // 33 and fail.
    std::vector<DecodeCase> cases = {
        // hello
        {R"({"type":"hello","name":"a","version":1})", Message::hello("a", 1)},
        {R"({"version":-7,"name":"a","type":"hello"})", Message::hello("a", -7)},
        {R"({"type":"hello","name":"a"})", {}},
        {R"({"type":"hello","name":"a","version":"1"})", {}},
        {R"({"type":"hello","name":"a","version":1,"extra":{"x":[1,2]}})", Message::hello("a", 1)},
        {R"({"type":"Hello","name":"a","version":1})", {}},
        {R"({"type":"hello","name":"","version":1})", {}},
        {R"({"type":"hello","version":1})", {}},
        {"{\"type\":\"hello\",\"name\":\"" + a200 + "\",\"version\":1}", Message::hello(a200, 1)},
        {"{\"type\":\"hello\",\"name\":\"" + a201 + "\",\"version\":1}", {}},
        // names are cleaned on receipt
        {R"({"type":"hello","name":"\u202E  x ","version":1})", Message::hello("x", 1)},
        {R"({"type":"hello","name":"   ","version":1})", Message::hello("-", 1)},
        {R"({"type":"identity","name":"  a\u0000b  "})", Message::identity(std::nullopt, "ab")},
        {R"({"type":"pair","name":"\u2028Birou\n"})", Message::pair("Birou")},
        // integers: literals that fit
        {R"({"type":"hello","name":"a","version":1.0})", {}},
        {R"({"type":"hello","name":"a","version":1e0})", {}},
        {R"({"type":"hello","name":"a","version":9223372036854775807})", Message::hello("a", INT64_MAX)},
        {R"({"type":"hello","name":"a","version":-9223372036854775808})", Message::hello("a", INT64_MIN)},
        {R"({"type":"hello","name":"a","version":9223372036854775808})", {}},
        {R"({"type":"hello","name":"a","version":123456789012345678901234567890})", {}},
        {R"({"type":"failure","id":"x","attemptsLeft":2147483647})",
         Message::failure("x", PhoneSignerFailure(PhoneSignerFailureCode::cardError, INT_MAX))},
        {R"({"type":"failure","id":"x","attemptsLeft":2147483648})", {}},
        {R"({"type":"failure","id":"x","attemptsLeft":-2147483649})", {}},
        {R"({"type":"cancel","id":"x","index":0.5})", {}},  // a listed key of the wrong type, unused here
        // identity
        {R"({"type":"identity","name":"p","certificate":"MIIB"})", Message::identity(Bytes{0x30, 0x82, 0x01}, "p")},
        {R"({"type":"identity","name":"p","certificate":null})", Message::identity(std::nullopt, "p")},
        {R"({"type":"identity","name":"p","certificate":"MII"})", {}},
        {R"({"type":"identity","name":"p","certificate":"MII B"})", {}},
        {R"({"type":"identity","name":"p","certificate":"MI-B"})", {}},
        {R"({"type":"identity","name":"p","certificate":5})", {}},
        {R"({"type":"identity","certificate":"MIIB"})", {}},
        // pair
        {R"({"type":"pair","name":"c"})", Message::pair("c")},
        {R"({"type":"pair","name":7})", {}},
        // pairCode
        {R"({"type":"pairCode","code":"012345"})", Message::pairingCode("012345")},
        {R"({"type":"pairCode","code":"01234"})", {}},
        {R"({"type":"pairCode","code":"0123456"})", {}},
        {R"({"type":"pairCode","code":"01234a"})", {}},
        {R"({"type":"pairCode","code":"0123a"})", {}},
        {"{\"type\":\"pairCode\",\"code\":\"\uFF10\uFF11\uFF12\uFF13\uFF14\uFF15\"}", {}},
        {R"({"type":"pairCode","code":123456})", {}},
        {R"({"type":"pairCode"})", {}},
        // paired
        {R"({"type":"paired"})", Message::paired(std::nullopt)},
        {R"({"type":"paired","nonce":null})", Message::paired(std::nullopt)},
        {"{\"type\":\"paired\",\"nonce\":\"" + nonce16 + "\"}", Message::paired(SecureBytes(16, 0xD1))},
        {"{\"type\":\"paired\",\"nonce\":\"" + nonce15 + "\"}", {}},
        // sign
        {signJSON(""), Message::sign(request())},
        {signJSON(R"(,"origin":"https://exemplu.ro")"), Message::sign(request({"a.pdf"}, "https://exemplu.ro"))},
        {signJSON(R"(,"origin":"")"), Message::sign(request({"a.pdf"}, ""))},
        {signJSON(R"(,"origin":null)"), Message::sign(request())},
        {signJSON(R"(,"origin":"a\u0007b")"), {}},
        {signJSON(",\"origin\":\"" + std::string(201, 'o') + "\""), {}},
        {signJSON("", names50), Message::sign(request(fifty))},
        {signJSON("", names51), {}},
        {signJSON("", "[\"" + std::string(65, 'x') + "\"]"), {}},
        {signJSON("", "[\"" + std::string(64, 'x') + "\"]"), Message::sign(request({std::string(64, 'x')}))},
        {signJSON("", R"([""])"), {}},
        {signJSON("", R"(["-"])"), Message::sign(request({"-"}))},
        {signJSON("", R"(["a\u200Bb"])"), {}},
        {signJSON("", R"(["a",1])"), {}},
        {signJSON("", R"("a.pdf")"), {}},
        {signJSON("", R"([])"), Message::sign(request({}))},  // the count is the sessions' check
        {R"({"type":"sign","id":"i","batch":"b","index":0,"documents":["a"],"digestInfo":"AA=="})", {}},
        {R"({"type":"sign","id":"i","batch":"b","documents":["a"],"certificateSHA256":"x","digestInfo":"AA=="})", {}},
        {R"({"type":"sign","id":"i","batch":"b","index":0,"certificateSHA256":"x","digestInfo":"AA=="})", {}},
        {R"({"type":"sign","id":"i","batch":"b","index":0,"documents":["a"],"certificateSHA256":"x"})", {}},
        {R"({"type":"sign","id":"i","batch":"b","index":0,"documents":["a"],"certificateSHA256":"x","digestInfo":"AA="})",
         {}},
        {R"({"type":"sign","batch":"b","index":0,"documents":["a"],"certificateSHA256":"x","digestInfo":"AA=="})", {}},
        {R"({"type":"sign","id":"i","batch":"","index":0,"documents":["a"],"certificateSHA256":"x","digestInfo":"AA=="})",
         {}},
        {R"({"type":"sign","id":"I","batch":"B","index":-4,"documents":["a"],"certificateSHA256":"ABC\u00C9","digestInfo":"AA=="})",
         Message::sign(PhoneSignerSignRequest("I", "B", -4, {"a"}, std::nullopt, "abc\u00E9", Bytes{0}))},
        // progress
        {R"({"type":"progress","id":"r","stage":"signing"})", Message::progress("r", PhoneSignerStage::signing)},
        {R"({"type":"progress","id":"r","stage":"Signing"})", {}},
        {R"({"type":"progress","id":"r"})", {}},
        // signature
        {R"({"type":"signature","id":"r","signature":"AQI=","certificate":"Aw=="})",
         Message::signature("r", Bytes{1, 2}, Bytes{3})},
        {R"({"type":"signature","id":"r","signature":"","certificate":""})", Message::signature("r", {}, {})},
        {R"({"type":"signature","id":"r","signature":"AQI="})", {}},
        {R"({"type":"signature","id":"r","certificate":"Aw=="})", {}},
        // failure
        {R"({"type":"failure","id":"r","code":"wrongPIN","attemptsLeft":2})",
         Message::failure("r", PhoneSignerFailure(PhoneSignerFailureCode::wrongPIN, 2))},
        {R"({"type":"failure","id":"r","code":"noSuchCode"})",
         Message::failure("r", PhoneSignerFailure(PhoneSignerFailureCode::cardError))},
        {R"({"type":"failure","id":"r","code":"WrongPIN","attemptsLeft":1})",
         Message::failure("r", PhoneSignerFailure(PhoneSignerFailureCode::cardError, 1))},
        {R"({"type":"failure","id":"r"})",
         Message::failure("r", PhoneSignerFailure(PhoneSignerFailureCode::cardError))},
        {R"({"type":"failure","id":"r","code":"busy"})",
         Message::failure("r", PhoneSignerFailure(PhoneSignerFailureCode::busy))},
        {R"({"type":"failure","id":"r","code":3})", {}},
        {R"({"type":"failure","id":"r","attemptsLeft":"2"})", {}},
        // cancel
        {R"({"type":"cancel","id":"AB"})", Message::cancel("AB")},
        {R"({"type":"cancel","id":"a\/b"})", Message::cancel("a/b")},
        // not a message
        {"", {}},
        {"{", {}},
        {"[]", {}},
        {"\"cancel\"", {}},
        {"null", {}},
        {R"({"type":"cancel","id":"AB"} x)", {}},
        {R"({"type":"cancel","id":"AB"}{})", {}},
        {R"({"type":null,"id":"AB"})", {}},
        {R"({"type":5,"id":"AB"})", {}},
        {R"({"id":"AB"})", {}},
        {R"({"type":"unknown","id":"AB"})", {}},
        {R"({"type":"cancel","id":"A\uD800"})", {}},  // a lone surrogate
        {"{\"type\":\"cancel\",\"id\":\"A\xFF\"}", {}},
        {"{\"type\":\"cancel\",\"id\":\"A\x01\"}", {}},  // a raw control character in a string
        {R"({"type":"cancel","id":"AB","x":NaN})", {}},
        // 32 levels of containers, the message object the first, in unknown members too.
        {R"({"type":"cancel","id":"AB","deep":)" + repeat("[", 31) + repeat("]", 31) + "}", Message::cancel("AB")},
        {R"({"type":"cancel","id":"AB","deep":)" + repeat("[", 32) + repeat("]", 32) + "}", {}},
        {R"({"type":"cancel","id":"AB","deep":)" + repeat("{\"a\":", 31) + "1" + repeat("}", 31) + "}",
         Message::cancel("AB")},
        {R"({"type":"cancel","id":"AB","deep":)" + repeat("{\"a\":", 32) + "1" + repeat("}", 32) + "}", {}},
        // JSON text only: no byte-order mark; white space around the object is fine.
        {"\xEF\xBB\xBF{\"type\":\"cancel\",\"id\":\"AB\"}", {}},
        {" \t\r\n{\"type\":\"cancel\",\"id\":\"AB\"}\n ", Message::cancel("AB")},
        // The base64 keys decode wherever they appear; duplicate keys: the last one counts.
        {R"({"type":"cancel","id":"AB","nonce":"!!!!"})", {}},
        {R"({"type":"cancel","id":"AB","digestInfo":"AAA"})", {}},
        {R"({"type":"cancel","id":"AB","signature":"AAAA","certificate":null})", Message::cancel("AB")},
        {R"({"type":"cancel","id":"A","id":"B"})", Message::cancel("B")},
        {R"({"type":"hello","name":"a","version":-0})", Message::hello("a", 0)},
        {R"({"type":"hello","name":"a","version":true})", {}},
        {R"({"type":"cancel","id":"AB","x":1e400})", {}},
        {R"({"type":"cancel","id":"AB","x":12345678901234567890123})", Message::cancel("AB")},
        {R"({"type":"cancel","id":"\uD83D\uDE00"})", Message::cancel("\U0001F600")},
    };
    // An id of 201 scalars, or an empty one, for every message kind that carries one.
    for (const std::string& id : {std::string(""), a201}) {
        // The text is built twice, once to find the position and once to edit; both are identical,
        // so the position holds. The first "id-1" is the id's value, and only those four
        // characters are replaced.
        cases.push_back({signJSON("").replace(signJSON("").find("id-1"), 4, id), {}});
        cases.push_back({"{\"type\":\"progress\",\"stage\":\"signing\",\"id\":\"" + id + "\"}", {}});
        cases.push_back({"{\"type\":\"signature\",\"signature\":\"\",\"certificate\":\"\",\"id\":\"" + id + "\"}", {}});
        cases.push_back({"{\"type\":\"failure\",\"id\":\"" + id + "\"}", {}});
        cases.push_back({"{\"type\":\"cancel\",\"id\":\"" + id + "\"}", {}});
    }
    // The longest id still accepted, paired with the 201-scalar refusals above.
    cases.push_back({"{\"type\":\"cancel\",\"id\":\"" + a200 + "\"}", Message::cancel(a200)});
    return cases;
}

}  // namespace

// Accepted rows compare whole messages; refused rows must fail as malformed in particular, so a
// tooLarge failure or a successful decode is reported too. Printing the JSON identifies the row.
TEST(PhoneSignerMessage, DecoderTable) {
    for (const auto& c : decodeTable()) {
        if (c.expected) {
            try {
                // The call sits inside a try block so that an unexpected refusal is reported for
                // its own row and the remaining rows still run.
                EXPECT_EQ(Message::fromEncoded(bytesOf(c.json)), *c.expected) << c.json;
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.json << ": " << e.what();
            }
        } else {
            EXPECT_EQ(failureOf([&] { (void)Message::fromEncoded(bytesOf(c.json)); }), Kind::malformed) << c.json;
        }
    }
}

// What the encoder writes, the decoder reads back, for every row of the encoder's table that a
// conforming peer could send.
TEST(PhoneSignerMessage, EncodedMessagesDecodeToThemselves) {
    for (const auto& row : encoderTable()) {
        const Bytes encoded = row.message.encoded();
        // Only a starting value, needed because the variable is assigned inside the try block and
        // used after it; a refused row moves on before it is read.
        Message decoded{Message::Cancel{}};
        try {
            decoded = Message::fromEncoded(encoded);
        } catch (const Message::CodingFailure&) {
            continue;  // rows that only test the writer: codes that are not six digits, long names
        }
        // Encoding the decoded message again and comparing bytes shows that decoding lost nothing
        // and that cleaning a name a second time changes nothing.
        EXPECT_EQ(decoded.encoded(), encoded) << textOfBytes(encoded);
    }
    // Removing the override and the line feed leaves "  Birou PC ", and trimming gives "Birou PC",
    // so the receiver holds the same name as if the sender had supplied it clean.
    const auto hello = Message::hello("  Birou\u202E PC \n", 1);
    EXPECT_EQ(Message::fromEncoded(hello.encoded()), Message::hello("Birou PC", 1));
}
