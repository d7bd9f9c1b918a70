#include "phone/PhoneSigner.hpp"
#include "phone/PhoneSignerFailure.hpp"
#include "phone/PhoneSignerStage.hpp"

#include "core/CardError.hpp"
#include "core/Cancellation.hpp"
#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

using namespace velmora;
using namespace velmora::test;

namespace {

std::u32string scalarsOf(const std::string& s) { return text::scalarsLenient(bytesOf(s)); }

std::string letters(std::size_t count, char32_t first = U'a') {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += utf8(first + static_cast<char32_t>(i % 26));
    return out;
}

}  // namespace

TEST(PhoneSignerText, DocumentNames) {
    EXPECT_EQ(PhoneSigner::documentName(""), "-");
    EXPECT_EQ(PhoneSigner::documentName(std::string("\0\u200B", 4)), "-");  // Cc and Cf only
    EXPECT_EQ(PhoneSigner::documentName(" a b "), " a b ");                 // spaces are kept
    EXPECT_EQ(PhoneSigner::documentName("con\ttract\u202E.pdf"), "contract.pdf");

    const std::string exact = letters(64);
    EXPECT_EQ(PhoneSigner::documentName(exact), exact);
    std::u32string long65;
    for (char32_t i = 0; i < 65; ++i) long65.push_back(0x4E00 + i);  // three UTF-8 bytes each
    std::string input;
    for (char32_t c : long65) input += utf8(c);
    const std::u32string shortened = scalarsOf(PhoneSigner::documentName(input));
    ASSERT_EQ(shortened.size(), 64u);
    EXPECT_EQ(shortened.substr(0, 40), long65.substr(0, 40));
    EXPECT_EQ(shortened[40], U'\u2026');
    EXPECT_EQ(shortened.substr(41), long65.substr(42));  // scalars 43 to 65

    // 70 emoji (four bytes each) are cut by scalars: 64 of them, 253 bytes.
    const std::string emoji = repeated("\U0001F600", 70);
    const std::string cut = PhoneSigner::documentName(emoji);
    EXPECT_EQ(scalarsOf(cut).size(), 64u);
    EXPECT_EQ(cut, repeated("\U0001F600", 40) + "\u2026" + repeated("\U0001F600", 23));
}

TEST(PhoneSignerText, DisplayAndWireNames) {
    EXPECT_EQ(PhoneSigner::displayName("  \n"), "  ");  // not trimmed, may be empty
    EXPECT_EQ(PhoneSigner::displayName("\u0007"), "");
    EXPECT_EQ(PhoneSigner::wireName("  \n"), "-");
    EXPECT_EQ(PhoneSigner::wireName(""), "-");
    EXPECT_EQ(PhoneSigner::wireName("  word  "), "word");
    EXPECT_EQ(PhoneSigner::wireName("\u202E  x "), "x");
    EXPECT_EQ(PhoneSigner::wireName("  Birou\u202E PC \n"), "Birou PC");
    EXPECT_EQ(PhoneSigner::wireName("\u3000\u2028a\u00A0b\u2029\u0085"), "a\u00A0b");  // Zs, Zl, Zp at the ends
    EXPECT_EQ(PhoneSigner::wireName("Telefonul Anei \u0103"), "Telefonul Anei \u0103");

    // 250 scalars: the cut at 200 comes first, so the spaces that end up at the cut go as well.
    const std::string name = letters(198) + "  " + letters(50);
    EXPECT_EQ(PhoneSigner::displayName(name), letters(198) + "  ");
    EXPECT_EQ(PhoneSigner::wireName(name), letters(198));
    EXPECT_EQ(scalarsOf(PhoneSigner::wireName(letters(250))).size(), 200u);
    // Idempotent: a cleaned name passes through unchanged.
    for (const std::string& n : {std::string("  Birou\u202E PC \n"), name, std::string("\u0001"), letters(250)})
        EXPECT_EQ(PhoneSigner::wireName(PhoneSigner::wireName(n)), PhoneSigner::wireName(n));
}

// A file name is bytes: each ill-formed sequence reads as one U+FFFD (the maximal subpart), and every
// result is UTF-8.
TEST(PhoneSignerText, IllFormedUTF8ReadsAsReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF"
         "b",
         "a\uFFFDb"},
        {"\xE0\xA0"
         "A",
         "\uFFFDA"},                             // a truncated three-byte sequence is one replacement
        {"\xF0\x9F\x98", "\uFFFD"},              // a truncated emoji
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate: three
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // an overlong "/"
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PhoneSigner::documentName(input), expected) << hexOf(bytesOf(input));
        EXPECT_EQ(PhoneSigner::wireName(input), expected) << hexOf(bytesOf(input));
    }
    EXPECT_EQ(scalarsOf(PhoneSigner::documentName(repeated("\xFF", 65))).size(), 64u);
}

namespace {

// ICU's category as Python's unicodedata writes it.
std::string icuCategory(char32_t c) {
    static const char* names[] = {"Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd",
                                  "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pd",
                                  "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
    return names[u_charType(static_cast<UChar32>(c))];
}

}  // namespace

// Every code point that Python's unicodedata (Unicode 14) assigns, where ICU gives the same category:
// control and format characters vanish from names, and white space (Z, tab to carriage return, NEL)
// is trimmed from the ends of device names only.
TEST(PhoneSignerText, AgreesWithPythonUnicodedataOnEveryAssignedCodePoint) {
    const std::string categories = python(
        "import sys, unicodedata\n"
        "sys.stdout.write(unicodedata.unidata_version + '\\n')\n"
        "sys.stdout.write(''.join(unicodedata.category(chr(c)) for c in range(0x110000)))\n");
    const auto newline = categories.find('\n');
    ASSERT_EQ(categories.substr(0, newline), "14.0.0");
    const std::string table = categories.substr(newline + 1);
    ASSERT_EQ(table.size(), 2u * 0x110000);
    std::size_t compared = 0, skipped = 0;
    for (char32_t c = 0; c < 0x110000; ++c) {
        const std::string category = table.substr(2 * c, 2);
        if (category == "Cn" || category == "Cs") continue;  // unassigned, or not a scalar
        if (icuCategory(c) != category) {
            ++skipped;
            continue;
        }
        ++compared;
        const bool control = category == "Cc" || category == "Cf";
        const bool space = category[0] == 'Z' || (c >= 0x09 && c <= 0x0D) || c == 0x85;
        const std::string s = utf8(c);
        ASSERT_EQ(PhoneSigner::documentName(s), control ? "-" : s) << std::hex << "U+" << static_cast<unsigned>(c);
        ASSERT_EQ(PhoneSigner::wireName("a" + s + "b"), control ? "ab" : "a" + s + "b")
            << std::hex << "U+" << static_cast<unsigned>(c);
        ASSERT_EQ(PhoneSigner::wireName(s + "a"), control || space ? "a" : s + "a")
            << std::hex << "U+" << static_cast<unsigned>(c);
    }
    EXPECT_GT(compared, 280'000u);
    EXPECT_LT(skipped, 100u);
}

TEST(PhoneSignerValues, StagesAndFailureCodesByRawValue) {
    std::vector<std::string> stages;
    for (auto s : allPhoneSignerStages) {
        stages.emplace_back(rawValue(s));
        EXPECT_EQ(phoneSignerStageFromRawValue(rawValue(s)), s);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"waitingForApproval", "waitingForCard", "signing"}));
    EXPECT_EQ(phoneSignerStageFromRawValue("WaitingForApproval"), std::nullopt);
    EXPECT_EQ(phoneSignerStageFromRawValue("Signing"), std::nullopt);

    std::vector<std::string> codes;
    for (auto c : allPhoneSignerFailureCodes) {
        codes.emplace_back(rawValue(c));
        EXPECT_EQ(phoneSignerFailureCodeFromRawValue(rawValue(c)), c);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"declined", "cancelled", "busy", "noCard", "cardChanged", "wrongPIN",
                                               "pinBlocked", "cardError", "connectionLost", "invalidRequest",
                                               "unsupported", "wrongCode"}));
    EXPECT_EQ(phoneSignerFailureCodeFromRawValue("WrongPIN"), std::nullopt);
}

template <class E>
std::optional<E> caught(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// What a computer-side caller receives for each failure, and that card failures survive the trip to
// the peer and back.
TEST(PhoneSignerValues, FailureToCallerError) {
    using C = PhoneSignerFailureCode;
    auto thrown = [](const PhoneSignerFailure& f) -> std::exception_ptr { return f.cardError(); };
    EXPECT_TRUE(caught<CancellationError>(thrown({C::declined})));
    EXPECT_TRUE(caught<CancellationError>(thrown({C::cancelled})));
    EXPECT_EQ(caught<CardError>(thrown({C::cardChanged})), CardError::cardChanged());
    EXPECT_EQ(caught<CardError>(thrown({C::wrongPIN, 2})), CardError::wrongPIN(2));
    EXPECT_EQ(caught<CardError>(thrown({C::wrongPIN})), CardError::wrongPIN(0));
    EXPECT_EQ(caught<CardError>(thrown({C::pinBlocked})), CardError::pinBlocked());
    for (auto code : {C::busy, C::noCard, C::cardError, C::connectionLost, C::invalidRequest, C::unsupported})
        EXPECT_EQ(caught<PhoneSignerFailure>(thrown({code})), PhoneSignerFailure(code)) << rawValue(code);
    EXPECT_EQ(caught<PhoneSignerFailure>(thrown({C::wrongCode, 1})), PhoneSignerFailure(C::wrongCode, 1));

    EXPECT_EQ(PhoneSignerFailure::fromCardError(PhoneSignerFailure(C::wrongPIN, 2).cardError()),
              PhoneSignerFailure(C::wrongPIN, 2));
    for (auto code : {C::cardChanged, C::pinBlocked, C::cancelled, C::busy, C::invalidRequest})
        EXPECT_EQ(PhoneSignerFailure::fromCardError(PhoneSignerFailure(code).cardError()), PhoneSignerFailure(code));
}
