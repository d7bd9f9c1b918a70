// Recognition of USB cryptographic tokens of other vendors by their answer-to-reset. They show up as
// PC/SC readers holding a card, but cannot sign for this system; when recognition is switched on they
// are named to the user and refused for signing.
#pragma once

#include "core/Bytes.hpp"
#include "core/CardTransport.hpp"
#include "core/Error.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class TokenFamily { ePass2003, safeNetJava, idPrime };

// The cases in declaration order.
inline constexpr std::array<TokenFamily, 3> allTokenFamilies{TokenFamily::ePass2003, TokenFamily::safeNetJava,
                                                             TokenFamily::idPrime};
std::string_view rawValue(TokenFamily family) noexcept;
std::string_view displayName(TokenFamily family) noexcept;
// Exact, case-sensitive raw value.
std::optional<TokenFamily> tokenFamilyFromRawValue(std::string_view raw) noexcept;

// A reference ATR and a mask of the same length: a 1 bit in the mask must match.
struct ATRPattern {
    Bytes atr;
    Bytes mask;

    // From two hexadecimal texts, read with bytesFromHex.
    ATRPattern(std::string_view atrHex, std::string_view maskHex);

    // Candidate, reference and mask must all have the same length.
    [[nodiscard]] bool matches(ByteView candidate) const noexcept;
    bool operator==(const ATRPattern&) const = default;
};

struct TokenRecognizer {
    struct Row {
        TokenFamily family;
        ATRPattern pattern;
    };
    // The process-wide table, built once on first use; the first matching row wins.
    static const std::vector<Row>& patterns();
    // Nothing for no ATR, an empty one, or one that no row matches.
    static std::optional<TokenFamily> family(const std::optional<Bytes>& atr);
};

class UnsupportedTokenError : public Error {
public:
    explicit UnsupportedTokenError(TokenFamily family);
    TokenFamily family() const noexcept { return family_; }
    const std::string& errorDescription() const noexcept { return message(); }
    bool operator==(const UnsupportedTokenError& other) const noexcept { return family_ == other.family_; }

private:
    TokenFamily family_;
};

// The switch for USB-token recognition and what it changes.
struct ExperimentalTokens {
    static constexpr std::string_view argument = "--experimental-tokens";
    static constexpr std::string_view environmentVariable = "KAVRO_EXPERIMENTAL_TOKENS";

    // True when the argument is present (every occurrence is removed, so later parsing never sees
    // it); otherwise whether the environment variable is exactly "1".
    static bool enabled(std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment);
    // When enabled and the transport's ATR names a token family: disconnects the transport, then
    // throws UnsupportedTokenError. Does not touch the transport when disabled.
    static void refuseRecognizedToken(CardTransport& transport, bool enabled);
    // The text shown for a reader that holds a card.
    static std::string cardState(const std::optional<Bytes>& atr, bool enabled);
};

}  // namespace velmora
