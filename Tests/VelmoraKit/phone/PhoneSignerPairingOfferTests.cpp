/*
 * Checks the pairing offer that travels as a URL: how it is written, how it is read back and which
 * URLs are refused. The tests share one key, one secret and their literal text forms, and small
 * helpers assemble URLs from these so that a case can alter a single item. Round trips start from
 * names that are awkward in a query, and the expected name is what the offer's constructor leaves
 * after cleaning it. The last test hands the same names to Python and Node in both directions, so
 * those cases do not rest on our own writer and reader agreeing with each other.
 */
#include "phone/PhoneSignerPairingOffer.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace velmora;
using namespace velmora::test;
using json = nlohmann::json;
using Offer = PhoneSignerPairingOffer;

namespace {

const Bytes key = bytesFromHex("02515C3D6EB9E396B904D3FECA7F54FDCD0CC1E997BF375DCA515AD0A6C3B4035F");
const SecureBytes secret = toSecure(bytesFromHex("C1E67B555DC70425A28092BACC3D4BFC"));
// The text forms of `key` and `secret` in base64url without padding: 33 bytes give 44 characters
// and 16 bytes give 22. They are literals, so the expected URLs do not come from the encoder under
// test.
const std::string k = "AlFcPW6545a5BNP-yn9U_c0MwemXvzddylFa0KbDtANf", s = "wcLDxMXGx8jJysvMzc7P0A";

std::optional<Offer> parse(const std::string& url) { return Offer::fromURL(url); }
std::string with(const std::string& query) { return "orlenda://pair?" + query; }
// `n` goes in as it stands, so a caller passes it already percent-encoded, or deliberately wrong.
std::string items(const std::string& n) { return "v=1&k=" + k + "&s=" + s + "&n=" + n; }

// Names that need the URL's encoding: space, &, +, #, %, =, ?, /, non-ASCII, emoji.
const std::vector<std::string> awkwardNames = {"Birou PC",
                                               "a&b=c",
                                               "1+1",
                                               "#hash",
                                               "100% sure",
                                               "q?x/y",
                                               "Calculatorul lui \u0218tefan \u0103",
                                               "\U0001F600\U0001F469\u200D\U0001F4BB",
                                               "~-._",
                                               "a%20b",
                                               "'quote\" <tag>",
                                               "\u00A0nbsp\u00A0inside\u00A0x"};

}  // namespace

TEST(PhoneSignerPairingOffer, URLRoundTrip) {
    // The constructor cleans the name: the outer white space and the direction mark U+202E go, the
    // inner space stays.
    const Offer offer(key, secret, "  Birou\u202E PC \n");
    EXPECT_EQ(offer.computerName, "Birou PC");
    // The items come in a fixed order, and a space is written as %20 rather than as a plus sign.
    EXPECT_EQ(offer.url(), with(items("Birou%20PC")));
    EXPECT_EQ(parse(offer.url()), offer);
    for (const auto& name : awkwardNames) {
        // Parsing is compared with the built offer and not with the raw name, because cleaning may
        // have changed the name, as it does where an emoji holds a joiner.
        const Offer o(key, secret, name);
        EXPECT_EQ(parse(o.url()), o) << o.url();
    }
    // An empty name becomes "-", so an offer that was built has something to show and its URL has
    // a non-empty "n".
    EXPECT_EQ(Offer(key, secret, "").computerName, "-");
}

TEST(PhoneSignerPairingOffer, URLParsing) {
    // ASSERT leaves just this lambda when a URL does not parse, so the remaining cases still run.
    const auto expectName = [](const std::string& url, const std::string& name) {
        const auto offer = parse(url);
        ASSERT_TRUE(offer) << url;
        EXPECT_EQ(offer->computerName, name) << url;
        EXPECT_EQ(offer->computerKey, key);
        EXPECT_EQ(offer->secret, secret);
    };
    // Scheme and host are compared without regard to case.
    expectName("ORLENDA://PAIR?" + items("x"), "x");
    // A path and a fragment are ignored, as are the user and port in the next case.
    expectName("Orlenda://Pair/some/path?" + items("x") + "#fragment", "x");
    expectName("orlenda://user@pair:4711?" + items("x"), "x");
    // Items may come in any order, unknown ones are skipped, and the first of two equal names
    // wins.
    expectName(with("n=first&s=" + s + "&extra=1&k=" + k + "&v=1&n=second"), "first");
    expectName(with("v=1&k=" + k + "&s=" + s + "==&n=x"), "x");  // padding is optional
    expectName(with("v=1&k=" + k + "&s=" + s + "=&n=x"), "x");
    expectName(with(items("a+b")), "a+b");  // "+" is a plus sign
    // The value is not empty as sent, so it is accepted, and cleaning then leaves "-". A value
    // that is empty in the URL is refused below.
    expectName(with(items("%20%20%20")), "-");
    // The control character and U+202E are removed after decoding, which joins the letters around
    // them.
    expectName(with(items("a%07b%E2%80%AEc")), "abc");
    expectName(with(items("%2Fslash%3F%26")), "/slash?&");
    expectName(with("%76=1&k=" + k + "&s=" + s + "&n=x"), "x");  // names are decoded too
    // "n" counts grapheme clusters: 200 of "e" and a combining accent pass (400 scalars, which the
    // name rule then cuts to 200), 201 do not; an emoji joined by U+200D is one cluster (and the
    // joiner, a format character, is then removed).
    expectName(with(items(repeated("e%CC%81", 200))), repeated("e\u0301", 100));
    // One cluster is three scalars as sent and two once the joiner is gone: 200 clusters become
    // 400 scalars and are cut to 200, which is 100 pairs.
    expectName(with(items(repeated("%F0%9F%91%A9%E2%80%8D%F0%9F%92%BB", 200))), repeated("\U0001F469\U0001F4BB", 100));
    expectName(with(items(std::string(200, 'n'))), std::string(200, 'n'));

    // Grouped by cause: the frame of the URL, the version, the lengths of key and secret, the
    // padding, the name, and broken encoding. A secret cut to 21 characters has a length no base64
    // text can have, while two more characters make 18 bytes instead of 16.
    const std::vector<std::string> refused = {
        "http://pair?" + items("x"),
        "orlenda://pairs?" + items("x"),
        "orlenda:pair?" + items("x"),
        "orlenda:///pair?" + items("x"),
        "orlenda://pair",
        "orlenda://pair?",
        "orlenda://pair#" + items("x"),
        with("v=01&k=" + k + "&s=" + s + "&n=x"),
        with("v=2&k=" + k + "&s=" + s + "&n=x"),
        with("k=" + k + "&s=" + s + "&n=x"),
        with("v&v=1&k=" + k + "&s=" + s + "&n=x"),                  // the first "v" has no value
        with("v=1&k=" + k.substr(0, 43) + "&s=" + s + "&n=x"),      // 32 bytes
        with("v=1&k=" + k + k.substr(0, 44) + "&s=" + s + "&n=x"),  // 65 bytes
        with("v=1&k=" + k + "&s=" + s.substr(0, 21) + "&n=x"),
        with("v=1&k=" + k + "&s=" + s + "AA&n=x"),
        with("v=1&k=" + k + "&s=" + s + "===&n=x"),
        with("v=1&k=" + k + "&s=w!LDxMXGx8jJysvMzc7P0A&n=x"),
        with("v=1&k=" + k + "&s=" + s),
        with(items("")),
        with("v=1&k=" + k + "&s=" + s + "&n"),
        with(items(std::string(201, 'n'))),
        with(items(repeated("e%CC%81", 201))),
        with(items(repeated("%F0%9F%91%A9%E2%80%8D%F0%9F%92%BB", 201))),
        with("v=1&k=" + k + "=&s=" + s + "&n=x"),  // 45 characters pad to no base64
        with(items("%FF")),                        // not UTF-8: no value
        with(items("%C3")),
        with(items("a b")),  // a URL cannot hold a space
        with(items("%G1")),
        with(items("caf\u00E9")),  // nor unencoded non-ASCII
        with(items("x#y#z")),
        "",
        "orlenda",
        "://pair?" + items("x"),
        "1orlenda://pair?" + items("x"),
    };
    for (const auto& url : refused) EXPECT_EQ(parse(url), std::nullopt) << url;
}

// URLs we build read back the same items in Python's urllib.parse and in Node's URL, and theirs
// (Python's quote, Node's encodeURIComponent) read the same in ours.
TEST(PhoneSignerPairingOffer, URLsAgreeWithPythonAndNode) {
    // Both foreign readers take a raw "+" in a query for a space, so "1+1" comes back intact only
    // because our writer encodes the plus sign.
    json ours = json::array();
    for (const auto& name : awkwardNames) ours.push_back(Offer(key, secret, name).url());
    const auto expected = [&](const std::string& name) {
        // The name is passed through an Offer first, since the URL holds the cleaned name and not
        // the raw one.
        return json{{"scheme", "orlenda"},
                    {"host", "pair"},
                    {"items", {{"v", "1"}, {"k", k}, {"s", s}, {"n", Offer(key, secret, name).computerName}}}};
    };

    // The URLs go in as JSON on standard input, which spares any shell quoting. strict_parsing
    // makes Python raise on a bad field instead of skipping it.
    const json fromPython = json::parse(python(R"PY(
import json, sys, urllib.parse
out = []
for url in json.loads(sys.stdin.read()):
    parts = urllib.parse.urlsplit(url)
    items = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True, strict_parsing=True))
    out.append({'scheme': parts.scheme, 'host': parts.hostname, 'items': items})
print(json.dumps(out))
)PY",
                                               ours.dump()));
    // Node keeps the colon in `protocol`, so it is stripped to compare with Python's bare scheme.
    const json fromNode = json::parse(node(R"JS(
const urls = JSON.parse(require('fs').readFileSync(0, 'utf8'));
console.log(JSON.stringify(urls.map(u => { const p = new URL(u);
  return { scheme: p.protocol.replace(/:$/, ''), host: p.hostname, items: Object.fromEntries(p.searchParams) }; })));
)JS",
                                           ours.dump()));
    // Asserted rather than expected, so the loop does not index past the end of a short answer.
    ASSERT_EQ(fromPython.size(), awkwardNames.size());
    ASSERT_EQ(fromNode.size(), awkwardNames.size());
    for (std::size_t i = 0; i < awkwardNames.size(); ++i) {
        EXPECT_EQ(fromPython[i], expected(awkwardNames[i])) << ours[i];
        EXPECT_EQ(fromNode[i], expected(awkwardNames[i])) << ours[i];
    }

    const json names = awkwardNames;
    // quote_via is set because urlencode otherwise writes a space as "+", which our reader takes
    // for a plus sign.
    const json pythonURLs = json::parse(python(R"PY(
import json, sys, urllib.parse
k, s, names = json.loads(sys.stdin.read())
print(json.dumps(['orlenda://pair?' + urllib.parse.urlencode({'v': '1', 'k': k, 's': s, 'n': n},
                                                          quote_via=urllib.parse.quote) for n in names]))
)PY",
                                               json::array({k, s, names}).dump()));
    // encodeURIComponent leaves some punctuation as it is, such as the apostrophe in one of the
    // names, so our reader also meets characters that our own URLs might encode.
    const json nodeURLs = json::parse(node(R"JS(
const [k, s, names] = JSON.parse(require('fs').readFileSync(0, 'utf8'));
console.log(JSON.stringify(names.map(n => `orlenda://pair?v=1&k=${k}&s=${s}&n=${encodeURIComponent(n)}`)));
)JS",
                                           json::array({k, s, names}).dump()));
    for (std::size_t i = 0; i < awkwardNames.size(); ++i) {
        // Built from the raw name, so both sides of the comparison have gone through the same
        // cleaning.
        const Offer reference(key, secret, awkwardNames[i]);
        EXPECT_EQ(parse(pythonURLs[i].get<std::string>()), reference) << pythonURLs[i];
        EXPECT_EQ(parse(nodeURLs[i].get<std::string>()), reference) << nodeURLs[i];
    }
}
