#include "Bench.hpp"

#include "core/CardError.hpp"
#include "core/PCSCTransport.hpp"
#include "core/TokenRecognizer.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace velmora;
using namespace velmora::bench;

namespace {

// The software card's token profiles, one per row of the token table, named after the family.
const std::vector<std::pair<std::string, TokenFamily>> kTokenProfiles = {
    {"epass2003", TokenFamily::ePass2003},
    {"safenet-etoken-java-1", TokenFamily::safeNetJava},
    {"safenet-etoken-java-2", TokenFamily::safeNetJava},
    {"safenet-etoken-java-3", TokenFamily::safeNetJava},
    {"safenet-etoken-java-4", TokenFamily::safeNetJava},
    {"safenet-etoken-java-5", TokenFamily::safeNetJava},
    {"safenet-etoken-java-6", TokenFamily::safeNetJava},
    {"safenet-etoken-java-7", TokenFamily::safeNetJava},
    {"safenet-etoken-java-8", TokenFamily::safeNetJava},
    {"idprime-1", TokenFamily::idPrime},
    {"idprime-2", TokenFamily::idPrime},
};

void expectRefused(CardTransport& transport, TokenFamily family) {
    try {
        ExperimentalTokens::refuseRecognizedToken(transport, true);
        ADD_FAILURE() << "not refused";
    } catch (const UnsupportedTokenError& e) {
        EXPECT_EQ(e.family(), family);
    }
}

}  // namespace

using TokenRecognition = PcscTest;

TEST_F(TokenRecognition, EveryTableRowIsRecognisedThroughPCSC) {
    std::set<std::string> seenATRs;
    for (const auto& [profile, family] : kTokenProfiles) {
        SCOPED_TRACE(profile);
        Bytes atr = card0.setATR(profile);
        ASSERT_TRUE(waitForCard(kReader0, atr));
        seenATRs.insert(hexString(atr));
        auto read = PCSCTransport::atr(kReader0);
        EXPECT_EQ(read, atr);
        EXPECT_EQ(TokenRecognizer::family(read), family);
        EXPECT_EQ(ExperimentalTokens::cardState(read, true),
                  "card present \xE2\x80\x94 USB token " + std::string(displayName(family)) + ", not supported yet");
        EXPECT_EQ(ExperimentalTokens::cardState(read, false), "card present");

        // Signing refuses it: the transport is disconnected before the error.
        PCSCTransport transport(kReader0);
        EXPECT_EQ(TokenRecognizer::family(transport.atr()), family);
        EXPECT_NO_THROW(ExperimentalTokens::refuseRecognizedToken(transport, false));
        expectRefused(transport, family);
        EXPECT_THROW(transport.transmit(bytesFromHex("00A4000000")), CardError);
        // Refusal left the card alone: a new exclusive connection opens.
        EXPECT_NO_THROW(PCSCTransport(kReader0, true));
    }
    EXPECT_EQ(seenATRs.size(), kTokenProfiles.size()) << "every profile has its own ATR";
}

// Masked-out bytes may differ on a real token; pcscd passes such ATRs through unchanged.
TEST_F(TokenRecognition, MaskedBytesMayDifferThroughPCSC) {
    const std::tuple<const char*, const char*, std::optional<TokenFamily>> cases[] = {
        // ePass2003 with other bytes at 12 to 14 and another last byte
        {"ePass2003 variant", "3B9F958131FE9F006646530511223371DF00000000005A", TokenFamily::ePass2003},
        // IDPrime generic row with bytes 2, 7, 14-17 and 24 filled in
        {"IDPrime variant", "3BFF1300008131FE4380318065B0AABBCCDD120210829000C3", TokenFamily::idPrime},
        // the eToken ATR with a trailing extra byte
        {"eToken + 1 byte", "3BD518008131FE7D8073C82110F400", std::nullopt},
    };
    for (const auto& [label, hex, family] : cases) {
        SCOPED_TRACE(label);
        Bytes atr = card0.setATR(hex);
        EXPECT_EQ(atr, bytesFromHex(hex));
        ASSERT_TRUE(waitForCard(kReader0, atr));
        EXPECT_EQ(TokenRecognizer::family(PCSCTransport::atr(kReader0)), family);
    }
}

TEST_F(TokenRecognition, TheEIDCardIsNotAToken) {
    auto atr = PCSCTransport::atr(kReader0);
    ASSERT_TRUE(atr);
    EXPECT_EQ(TokenRecognizer::family(atr), std::nullopt);
    PCSCTransport transport(kReader0);
    EXPECT_NO_THROW(ExperimentalTokens::refuseRecognizedToken(transport, true));
    EXPECT_EQ(transport.transmit(bytesFromHex("00A404040EE828BD080FD25047656E6572696300")).size() >= 2, true);
    EXPECT_EQ(ExperimentalTokens::cardState(atr, true), "card present");
}
