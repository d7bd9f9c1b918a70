/*
 * Checks the encoder and the strict decoder in three ways: fixed vectors in both directions,
 * refusals compared with Python's decoder, and round trips over many lengths. A refusal is an
 * empty optional, which is distinct from the empty bytes that empty text decodes to. The
 * comparison with Python runs one child process for the whole list and depends on both sides
 * keeping the same order.
 */
#include "core/Base64.hpp"

#include "Support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <sstream>

using namespace velmora;

TEST(Base64, RFC4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), bytesOf(plain)) << encoded;
    }
    // The 24 bits split into the values 62, 63, 62, 63, the two symbols in which the standard and
    // URL alphabets differ.
    EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

// Python's base64.b64decode(validate=True) is the reference for what decodes, once the text is whole
// groups of four ending in at most two "=" (Python also takes "=" beyond the padding, as in "Zm9v="
// and "AAAA===="): the same texts are refused and the accepted ones give the same bytes.
TEST(Base64, StrictDecodingAgreesWithPython) {
    // No expected result is written beside the texts. "Zh==", for instance, leaves the unused bits
    // 0001 under its padding, and Python's answer decides what is right. The text with a NUL needs
    // its explicit length, or it would end after "AA".
    const std::vector<std::string> texts = {
        "",
        "Zg==",
        "Zm8=",
        "Zm9v",
        "Zg",
        "Zg=",
        "Zg===",
        "Z===",
        "====",
        "Zm9",
        "Zm9v ",
        " Zm9v",
        "Zm9v\n",
        "Zm 9v",
        "Zm9v\r\n",
        "Zm-_",
        "Zm9v=",
        "Zg==Zg==",
        "Z=g=",
        "Zm=v",
        "Zh==",
        "Zm9=",
        "+/+/",
        "Zm9vYg==",
        "Zm9vYg=",
        std::string("AA\0A", 4),
        "Zm9\xC3\xA4",
        "=Zm9",
        "ab=c",
        "abc=",
        "ab==",
        "a===",
        "////",
        "AAAA====",
    };
    const nlohmann::json list = [&] {
        nlohmann::json j = nlohmann::json::array();
        // Sent as hex so that NUL, line breaks and non-ASCII bytes reach Python exactly as they
        // are.
        for (const auto& t : texts) j.push_back(hexString(bytesOf(t)));
        return j;
    }();
    test::ProcessOptions options;
    options.input = list.dump();
    const auto result =
        test::runChecked({"/usr/bin/python3", "-c",
                          "import base64, binascii, json, sys\n"
                          "for h in json.loads(sys.stdin.read()):\n"
                          "    t = bytes.fromhex(h)\n"
                          "    if len(t) % 4 or len(t) - len(t.rstrip(b'=')) > 2:\n"
                          "        print('-')\n"
                          "        continue\n"
                          "    try:\n"
                          "        print(base64.b64decode(bytes.fromhex(h), validate=True).hex().upper())\n"
                          "    except (binascii.Error, ValueError):\n"
                          "        print('-')\n"},
                         options);
    std::istringstream lines(result.out);
    // One output line belongs to each text, in list order. Empty text gives an empty line and a
    // refusal gives "-", so the two cannot be confused.
    for (const auto& t : texts) {
        std::string expected;
        std::getline(lines, expected);
        const auto decoded = base64Decode(t);
        EXPECT_EQ(decoded ? hexString(*decoded) : std::string("-"), expected) << "input: '" << t << "'";
    }
}

TEST(Base64, RoundTripsEveryLength) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        Bytes bytes(length);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::string text = base64Encode(bytes);
        // Integer division rounds up to whole groups: length 0 gives 0, 1 gives 4, 3 gives 4 and 4
        // gives 8.
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), bytes);
    }
}
