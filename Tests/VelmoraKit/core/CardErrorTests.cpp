/*
 * Pins down the card errors: the exact text of each tested case, the payload it carries, equality,
 * and catching through std::exception. Errors are made by named factories, and what() has to agree
 * with errorDescription(), so callers may show either one.
 */
#include "core/AES.hpp"
#include "core/CardError.hpp"

#include <gtest/gtest.h>

using velmora::CardError;

TEST(CardError, MessagesAreFixedEnglishTexts) {
    // A status word is printed as four upper-case hex digits with leading zeros, so 0x0001 reads
    // "0001". A wrong PIN shares the "Signing failed: " prefix with signFailed, and its count goes
    // into one fixed wording.
    const std::pair<CardError, std::string> cases[] = {
        {CardError::apduError(0x6A82), "APDU error: 6A82"},
        {CardError::apduError(0x0001), "APDU error: 0001"},
        {CardError::apduError(0xffff), "APDU error: FFFF"},
        {CardError::signFailed("DER length"), "Signing failed: DER length"},
        {CardError::wrongPIN(2), "Signing failed: Wrong PIN, 2 attempts remaining"},
        {CardError::wrongPIN(1), "Signing failed: Wrong PIN, 1 attempts remaining"},
        {CardError::noReader(), "No card reader found"},
        {CardError::noCard(), "No card in reader"},
        {CardError::cardNotResponding(), "Card not responding"},
        {CardError::macVerificationFailed(), "Secure messaging MAC verification failed"},
        {CardError::pinBlocked(), "PIN blocked"},
        {CardError::cardChanged(), "The card in the reader changed; check the holder and sign again"},
    };
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.errorDescription(), message);
        EXPECT_STREQ(error.what(), message.c_str());
    }
}

TEST(CardError, CarriesItsCaseAndPayload) {
    auto e = CardError::wrongPIN(2);
    EXPECT_EQ(e.kind(), CardError::Kind::wrongPIN);
    EXPECT_EQ(e.remaining(), 2);
    EXPECT_EQ(CardError::apduError(0x6983).statusWord(), 0x6983);
    EXPECT_EQ(CardError::signFailed("x").text(), "x");
    EXPECT_EQ(CardError::noCard(), CardError::noCard());
    // The kind alone does not make two errors equal: the remaining attempts count as well.
    EXPECT_FALSE(CardError::wrongPIN(1) == CardError::wrongPIN(2));
    // Thrown and caught through the base classes that callers use.
    try {
        // Caught by reference to the base class, so what() must still give the card's text through
        // the virtual call.
        throw CardError::pinBlocked();
    } catch (const std::exception& ex) {
        EXPECT_STREQ(ex.what(), "PIN blocked");
    }
}
