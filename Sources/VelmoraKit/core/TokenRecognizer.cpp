/*
 * Compares a card's answer-to-reset with a table of masked patterns and acts on the token family
 * found. The experimental switch gates the reactions: when it is on, a recognized token is
 * disconnected and refused with an exception, and the reader's state text names it. When it is
 * off, a token is treated like any other card here.
 */
#include "core/TokenRecognizer.hpp"

#include <algorithm>

namespace velmora {

namespace {

struct FamilyNames {
    TokenFamily family;
    std::string_view raw;
    std::string_view display;
};

// Indexed by the numeric value of the enum, so the rows must keep the declaration order of
// TokenFamily, and a new family needs its row at the same position.
constexpr std::array<FamilyNames, 3> kFamilyNames{{
    {TokenFamily::ePass2003, "epass2003", "Feitian ePass2003"},
    {TokenFamily::safeNetJava, "safenet-etoken-java", "SafeNet eToken"},
    {TokenFamily::idPrime, "idprime", "SafeNet IDPrime"},
}};

const FamilyNames& namesOf(TokenFamily family) noexcept { return kFamilyNames[static_cast<std::size_t>(family)]; }

}  // namespace

std::string_view rawValue(TokenFamily family) noexcept { return namesOf(family).raw; }
std::string_view displayName(TokenFamily family) noexcept { return namesOf(family).display; }

std::optional<TokenFamily> tokenFamilyFromRawValue(std::string_view raw) noexcept {
    for (const auto& names : kFamilyNames)
        if (names.raw == raw) return names.family;
    return std::nullopt;
}

ATRPattern::ATRPattern(std::string_view atrHex, std::string_view maskHex)
    : atr(bytesFromHex(atrHex)), mask(bytesFromHex(maskHex)) {}

bool ATRPattern::matches(ByteView candidate) const noexcept {
    // Tested first because the loop uses one index for all three buffers; an ATR that is merely a
    // prefix of the reference does not match.
    if (candidate.size() != atr.size() || mask.size() != candidate.size()) return false;
    // Both sides are masked, so a mask byte of 00 accepts any value at its position and FF demands
    // equality.
    for (std::size_t i = 0; i < candidate.size(); ++i)
        if ((candidate[i] & mask[i]) != (atr[i] & mask[i])) return false;
    return true;
}

const std::vector<TokenRecognizer::Row>& TokenRecognizer::patterns() {
    // C++ initializes a local static once even when several threads arrive together, and the
    // returned reference stays valid between calls.
    static const std::vector<Row> table{
        {TokenFamily::ePass2003,
         {"3B9F958131FE9F006646530500000071DF000000000000", "FFFFFFFFFFFFFFFFFFFFFFFF000000FFFFFFFFFFFFFF00"}},
        {TokenFamily::safeNetJava, {"3BD518008131FE7D8073C82110F4", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD5180081313A7D8073C8211030", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD518008131FE7D68BF81AA4547", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD5180081313A7D68BF81AA4583", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD518008131FE7DDE2D8E7400F7", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD5180081313A7DDE2D8E740033", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD518008131FE7D9DAB4639D661", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::safeNetJava, {"3BD5180081313A7D9DAB4639D6A5", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::idPrime,
         {"3BFF9600008131FE4380318065B00000000012917882900069", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}},
        {TokenFamily::idPrime,
         {"3BFF0000008131004380318065B00000000012021082900000", "FFFF00FFFFFFFF00FFFFFFFFFFFF00000000FFFFFFFFFFFF00"}},
    };
    return table;
}

std::optional<TokenFamily> TokenRecognizer::family(const std::optional<Bytes>& atr) {
    if (!atr || atr->empty()) return std::nullopt;
    for (const auto& row : patterns())
        if (row.pattern.matches(*atr)) return row.family;
    return std::nullopt;
}

// The display name goes into the message for the user, while the stored family lets a handler tell
// the tokens apart and decides equality.
UnsupportedTokenError::UnsupportedTokenError(TokenFamily family)
    : Error(std::string(displayName(family)) + " recognized; signing with USB tokens is not available yet"),
      family_(family) {}

bool ExperimentalTokens::enabled(std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& environment) {
    auto isSwitch = [](const std::string& a) { return a == argument; };
    // The argument wins: when it is present the environment is not consulted, so a variable set to
    // "0" cannot turn recognition off again.
    if (std::find_if(arguments.begin(), arguments.end(), isSwitch) != arguments.end()) {
        std::erase_if(arguments, isSwitch);
        return true;
    }
    auto it = environment.find(std::string(environmentVariable));
    return it != environment.end() && it->second == "1";
}

void ExperimentalTokens::refuseRecognizedToken(CardTransport& transport, bool enabled) {
    if (!enabled) return;
    if (auto family = TokenRecognizer::family(transport.atr())) {
        // Comes before the throw, so that the refused card is not left connected while the error
        // travels up.
        transport.disconnect();
        throw UnsupportedTokenError(*family);
    }
}

std::string ExperimentalTokens::cardState(const std::optional<Bytes>& atr, bool enabled) {
    // With the switch off the ATR is not looked at, and a token gets the plain text below.
    if (enabled) {
        if (auto family = TokenRecognizer::family(atr))
            return "card present \u2014 USB token " + std::string(displayName(*family)) + ", not supported yet";
    }
    return "card present";
}

}  // namespace velmora
