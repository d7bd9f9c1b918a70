/*
 * Checks how a card's ATR is turned into a token family and what the experimental token switch
 * does with the result. An ATR is compared with a fixed table of masked patterns; the family found
 * then supplies the text of UnsupportedTokenError and of the card state line. The switch comes
 * from the argument list or the environment, and the tests hand its value to the later calls as a
 * plain bool. ATRTransport stands in for a reader and counts calls, so the tests can tell whether
 * a card was touched.
 */
#include "core/CardTransport.hpp"
#include "core/TokenRecognizer.hpp"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// A transport that only knows its ATR and records a disconnect.
class ATRTransport : public CardTransport {
public:
    explicit ATRTransport(std::optional<Bytes> atr) : atr_(std::move(atr)) {}
    std::string readerName() const override { return "fake"; }
    std::optional<Bytes> atr() const override {
        // Counted so that a test can show the ATR was not even read while the switch is off.
        ++atrReads;
        return atr_;
    }
    // Recognition has to work from the ATR alone; any command sent to the card would end the test
    // with this exception.
    Bytes transmit(ByteView) override { throw std::logic_error("not used"); }
    void disconnect() noexcept override { ++disconnects; }

    // Mutable because atr() is const and still has to count.
    mutable int atrReads = 0;
    int disconnects = 0;

private:
    std::optional<Bytes> atr_;
};

// Works on its own copy, so the shared constants stay intact. XOR with FF changes every bit, so a
// change goes unnoticed just where the mask ignores the whole byte. Positions count from zero and
// must lie inside the ATR, as nothing checks them.
Bytes flipped(Bytes atr, std::initializer_list<std::size_t> positions) {
    for (auto i : positions) atr[i] ^= 0xFF;
    return atr;
}

const Bytes kSafeNet = bytesFromHex("3BD518008131FE7D8073C82110F4");
const Bytes kEPass = bytesFromHex("3B9F958131FE9F006646530500000071DF000000000000");
const Bytes kIDPrimeGeneric = bytesFromHex("3BFF0000008131004380318065B00000000012021082900000");

}  // namespace

TEST(TokenFamily, NamesAndRawValues) {
    const std::tuple<TokenFamily, std::string, std::string> cases[] = {
        {TokenFamily::ePass2003, "epass2003", "Feitian ePass2003"},
        {TokenFamily::safeNetJava, "safenet-etoken-java", "SafeNet eToken"},
        {TokenFamily::idPrime, "idprime", "SafeNet IDPrime"},
    };
    // The size is asserted first because the loop below indexes the list, whose order is checked
    // as well.
    ASSERT_EQ(allTokenFamilies.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& [family, raw, display] = cases[i];
        EXPECT_EQ(allTokenFamilies[i], family);
        EXPECT_EQ(rawValue(family), raw);
        EXPECT_EQ(displayName(family), display);
        EXPECT_EQ(tokenFamilyFromRawValue(raw), family);
    }
    // Lookup is exact: another case, a trailing space, a shortened name or an empty string finds
    // nothing.
    for (const char* bad : {"EPASS2003", "idprime ", "", "safenet", "IDPrime"})
        EXPECT_EQ(tokenFamilyFromRawValue(bad), std::nullopt) << bad;
}

TEST(ATRPattern, MatchesUnderTheMaskOnlyAtEqualLength) {
    // Mask FF compares the whole byte, 0F its low half and 00 nothing. For the second byte, F0 &
    // 0F is 0, the same as 00 & 0F, so F0 matches; 01 & 0F is 1, so 01 does not.
    ATRPattern p("3B00FF", "FF0F00");
    EXPECT_TRUE(p.matches(bytesFromHex("3B00FF")));
    EXPECT_TRUE(p.matches(bytesFromHex("3BF012")));   // masked-out bits differ
    EXPECT_FALSE(p.matches(bytesFromHex("3B0100")));  // a masked-in bit differs
    EXPECT_FALSE(p.matches(bytesFromHex("3B00")));
    EXPECT_FALSE(p.matches(bytesFromHex("3B00FF00")));
    EXPECT_FALSE(ATRPattern("3B00", "FF").matches(bytesFromHex("3B00")));  // mask of another length
    // Hex digits are read without regard to case, and equal bytes make equal patterns.
    EXPECT_EQ(ATRPattern("3b00", "ff00"), ATRPattern("3B00", "FF00"));
}

TEST(TokenRecognizer, TableHasTheElevenRowsInOrder) {
    const auto& rows = TokenRecognizer::patterns();
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].family, TokenFamily::ePass2003);
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(rows[i].family, TokenFamily::safeNetJava) << i;
    EXPECT_EQ(rows[9].family, TokenFamily::idPrime);
    EXPECT_EQ(rows[10].family, TokenFamily::idPrime);
    // The lengths 23, 14 and 25 differ between families. As a pattern matches at equal length
    // only, a row of one family cannot claim the reference ATR of another.
    EXPECT_EQ(rows[0].pattern.atr.size(), 23u);
    for (std::size_t i = 1; i <= 8; ++i) EXPECT_EQ(rows[i].pattern.atr.size(), 14u);
    EXPECT_EQ(rows[9].pattern.atr.size(), 25u);
    EXPECT_EQ(rows[10].pattern.atr.size(), 25u);
    for (const auto& row : rows) {
        // A mask of another length would make its row match nothing, as the pattern test above
        // shows.
        EXPECT_EQ(row.pattern.mask.size(), row.pattern.atr.size());
        // Every reference ATR is recognised as its own row's family.
        EXPECT_EQ(TokenRecognizer::family(row.pattern.atr), row.family) << hexString(row.pattern.atr);
    }
    EXPECT_EQ(&TokenRecognizer::patterns(), &rows);  // built once
}

TEST(TokenRecognizer, RecognisesUnderTheRowMasks) {
    Bytes safeNetLonger = kSafeNet;
    safeNetLonger.push_back(0x00);
    // The labels give byte positions from zero. Flips in ignored positions keep the family, while
    // a single flip next to them loses it, which pins both edges of the masked-out ranges. An
    // absent ATR and an empty one both give no family.
    const std::tuple<const char*, std::optional<Bytes>, std::optional<TokenFamily>> cases[] = {
        {"safenet", kSafeNet, TokenFamily::safeNetJava},
        {"safenet + 1 byte", safeNetLonger, std::nullopt},
        {"safenet, last byte changed", flipped(kSafeNet, {13}), std::nullopt},
        {"epass, ignored 12-14 and last", flipped(kEPass, {12, 13, 14, 22}), TokenFamily::ePass2003},
        {"epass, byte 11 changed", flipped(kEPass, {11}), std::nullopt},
        {"epass, byte 15 changed", flipped(kEPass, {15}), std::nullopt},
        {"idprime, ignored 2 7 14-17 24", flipped(kIDPrimeGeneric, {2, 7, 14, 15, 16, 17, 24}), TokenFamily::idPrime},
        {"idprime, byte 3 changed", flipped(kIDPrimeGeneric, {3}), std::nullopt},
        {"idprime, byte 13 changed", flipped(kIDPrimeGeneric, {13}), std::nullopt},
        {"idprime, byte 18 changed", flipped(kIDPrimeGeneric, {18}), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"none", std::nullopt, std::nullopt},
        {"an unrelated ATR", bytesFromHex("3BDB960080B1FE451F830012233F536549440F9000F1"), std::nullopt},
    };
    for (const auto& [label, atr, expected] : cases) EXPECT_EQ(TokenRecognizer::family(atr), expected) << label;
}

TEST(UnsupportedTokenError, MessageNamesTheFamily) {
    UnsupportedTokenError e(TokenFamily::ePass2003);
    EXPECT_EQ(e.family(), TokenFamily::ePass2003);
    EXPECT_EQ(e.errorDescription(), "Feitian ePass2003 recognized; signing with USB tokens is not available yet");
    // what() and errorDescription() have to carry the same text, so handlers that know just
    // std::exception show the full message.
    EXPECT_STREQ(e.what(), e.errorDescription().c_str());
    EXPECT_EQ(e, UnsupportedTokenError(TokenFamily::ePass2003));
    EXPECT_FALSE(e == UnsupportedTokenError(TokenFamily::idPrime));
}

TEST(ExperimentalTokens, ArgumentIsRemovedAndWinsOverTheEnvironment) {
    EXPECT_EQ(ExperimentalTokens::argument, "--experimental-tokens");
    EXPECT_EQ(ExperimentalTokens::environmentVariable, "KAVRO_EXPERIMENTAL_TOKENS");
    std::vector<std::string> args{"a", "--experimental-tokens", "b", "--experimental-tokens"};
    // The argument list is changed in place: both occurrences go and the order of the rest is
    // kept. The result is true although the environment says 0.
    EXPECT_TRUE(ExperimentalTokens::enabled(args, {{"KAVRO_EXPERIMENTAL_TOKENS", "0"}}));
    EXPECT_EQ(args, (std::vector<std::string>{"a", "b"}));

    // Near misses are left alone.
    std::vector<std::string> near{"--experimental-tokens=1", "--EXPERIMENTAL-TOKENS", "-experimental-tokens"};
    auto copy = near;
    EXPECT_FALSE(ExperimentalTokens::enabled(copy, {}));
    // An argument has to match in full, so a value suffix, other capitals or a single dash neither
    // turn the switch on nor get removed.
    EXPECT_EQ(copy, near);
}

// Exactly "1" counts; a leading zero, a trailing space or a word such as true leaves the switch
// off.
TEST(ExperimentalTokens, EnvironmentTurnsItOnOnlyWithOne) {
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", false}, {"01", false},
                                                  {"", false}, {"1 ", false},   {"yes", false}};
    for (const auto& [value, expected] : cases) {
        std::vector<std::string> args{"sign"};
        EXPECT_EQ(ExperimentalTokens::enabled(args, {{"KAVRO_EXPERIMENTAL_TOKENS", value}}), expected) << value;
        // The argument list stays as it was when the switch is decided by the environment.
        EXPECT_EQ(args, std::vector<std::string>{"sign"});
    }
    std::vector<std::string> none;
    EXPECT_FALSE(ExperimentalTokens::enabled(none, {{"OTHER", "1"}}));
}

TEST(ExperimentalTokens, RefusalDisconnectsBeforeThrowing) {
    ATRTransport token(kSafeNet);
    try {
        ExperimentalTokens::refuseRecognizedToken(token, true);
        FAIL() << "no error";
    } catch (const UnsupportedTokenError& e) {
        EXPECT_EQ(e.family(), TokenFamily::safeNetJava);
        // By the time the error is caught the card has been released exactly once, so the catcher
        // need not disconnect it.
        EXPECT_EQ(token.disconnects, 1);
    }

    ATRTransport untouched(kSafeNet);
    EXPECT_NO_THROW(ExperimentalTokens::refuseRecognizedToken(untouched, false));
    // With the switch off the call returns before it reads the ATR, so cards behave as if
    // recognition did not exist.
    EXPECT_EQ(untouched.atrReads, 0);
    EXPECT_EQ(untouched.disconnects, 0);

    // No ATR, an empty one and an unknown one must all leave the card connected, so that it can
    // still be used as an ordinary card.
    for (auto atr :
         {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}, std::optional<Bytes>{bytesFromHex("3B8080")}}) {
        ATRTransport card(atr);
        EXPECT_NO_THROW(ExperimentalTokens::refuseRecognizedToken(card, true));
        EXPECT_EQ(card.disconnects, 0);
    }
}

TEST(ExperimentalTokens, CardStateText) {
    // The escapes are the UTF-8 bytes of an em dash. The space after them matters, since a hex
    // digit there would be read as part of the last escape.
    EXPECT_EQ(ExperimentalTokens::cardState(kEPass, true),
              "card present \xE2\x80\x94 USB token Feitian ePass2003, not supported yet");
    EXPECT_EQ(ExperimentalTokens::cardState(kIDPrimeGeneric, true),
              "card present \xE2\x80\x94 USB token SafeNet IDPrime, not supported yet");
    // A recognised ATR adds nothing to the text while the switch is off.
    EXPECT_EQ(ExperimentalTokens::cardState(kEPass, false), "card present");
    EXPECT_EQ(ExperimentalTokens::cardState(std::nullopt, true), "card present");
    EXPECT_EQ(ExperimentalTokens::cardState(Bytes{}, true), "card present");
    EXPECT_EQ(ExperimentalTokens::cardState(bytesFromHex("3B8080"), true), "card present");
}
