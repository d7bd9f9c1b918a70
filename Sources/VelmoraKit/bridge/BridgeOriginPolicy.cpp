/*
 * Turns origin patterns into anchored PCRE2 expressions when a policy is built, and later tests an
 * Origin header against them one after another until one matches. The patterns come from a caller
 * or from properties text, which is cut into lines and reduced to the part after the first "=".
 * Matching changes nothing in the policy; each call makes its own match data. Whatever cannot be
 * decided, such as a failed allocation or a limit that is reached, counts as no match.
 */
#include "bridge/BridgeOriginPolicy.hpp"

#include "bridge/BridgeText.hpp"

// Has to stand before the include: pcre2.h uses it to map the plain pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

namespace velmora {

namespace {

// Origins are short; a pattern that needs more steps than this to decide is refused.
constexpr std::uint32_t kMatchLimit = 100'000;
constexpr std::uint32_t kDepthLimit = 1'000;

// "a.b?*" becomes "^(?:a\.b.?.*)$". Other characters go through as they are, which is why a
// pattern can fail to compile.
std::string regexSource(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
        if (c == '.')
            out += "\\.";
        else if (c == '?')
            out += ".?";
        else if (c == '*')
            out += ".*";
        else
            out.push_back(c);
    }
    // The group keeps both anchors in force for the whole pattern, even if it contains a "|".
    return "^(?:" + out + ")$";
}

bool isOriginText(std::string_view origin) {
    for (char c : origin) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) return false;
    }
    return true;
}

// The length of a line break at `at` (LF, CR, CR LF, VT, FF, NEL, LS, PS in UTF-8), or 0.
std::size_t lineBreakAt(std::string_view t, std::size_t at) {
    // Reads past the end give 0, so a sequence cut off at the end of the text is not taken for a
    // break.
    const auto b = [&](std::size_t i) { return at + i < t.size() ? static_cast<std::uint8_t>(t[at + i]) : 0; };
    if (b(0) == '\r') return b(1) == '\n' ? 2 : 1;
    if (b(0) == '\n' || b(0) == 0x0B || b(0) == 0x0C) return 1;
    if (b(0) == 0xC2 && b(1) == 0x85) return 2;
    if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
    return 0;
}

}  // namespace

// Owns one compiled expression. The policy holds it through shared_ptr, so copies of a policy
// share it and it is freed once, with the last of them.
struct BridgeOriginPolicy::Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() { pcre2_code_free(code); }
};

BridgeOriginPolicy::BridgeOriginPolicy(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    for (const auto& pattern : patterns_) {
        const std::string source = regexSource(pattern);
        int error = 0;
        PCRE2_SIZE offset = 0;
        // DOLLAR_ENDONLY: "$" matches only at the very end, never before a trailing line feed.
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                         PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        // A failed pattern leaves no entry, so regexes_ can be shorter than patterns_ and the two
        // must not be paired by index.
        if (code == nullptr) continue;
        auto compiled = std::make_shared<Compiled>();
        compiled->code = code;
        regexes_.push_back(std::move(compiled));
    }
}

BridgeOriginPolicy BridgeOriginPolicy::fromPropertiesText(std::string_view propertiesText) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start < propertiesText.size()) {
        std::size_t end = start;
        // Set by the loop condition below. A last line without a break leaves it 0, and start then
        // lands on the text's size, which ends the outer loop.
        std::size_t breakLength = 0;
        while (end < propertiesText.size() && (breakLength = lineBreakAt(propertiesText, end)) == 0) ++end;
        const std::string_view line = bridgetext::trimHorizontal(propertiesText.substr(start, end - start));
        start = end + breakLength;
        if (line.empty() || line.front() == '#') continue;
        // The first "=" separates, so a pattern may itself contain one.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        patterns.emplace_back(bridgetext::trimHorizontal(line.substr(eq + 1)));
    }
    return BridgeOriginPolicy(std::move(patterns));
}

const BridgeOriginPolicy& BridgeOriginPolicy::vendorDefault() {
    // A function-local static is initialised once even when several threads arrive together.
    static const BridgeOriginPolicy policy = fromPropertiesText(builtInOriginProperties());
    return policy;
}

bool BridgeOriginPolicy::allows(std::optional<std::string_view> origin,
                                std::optional<std::string_view> velmoraHeader) const {
    // An empty origin is treated like a missing one and never reaches the patterns, so a bare "*"
    // does not admit it.
    if (!origin || origin->empty()) return velmoraHeader && *velmoraHeader == kClientMarker;
    if (!isOriginText(*origin)) return false;
    struct Match {
        pcre2_match_context* context = pcre2_match_context_create(nullptr);
        // One offset pair is enough, since only the fact of a match matters and not its position.
        pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
        ~Match() {
            pcre2_match_data_free(data);
            pcre2_match_context_free(context);
        }
    } match;
    if (match.context == nullptr || match.data == nullptr) return false;
    pcre2_set_match_limit(match.context, kMatchLimit);
    pcre2_set_depth_limit(match.context, kDepthLimit);
    for (const auto& regex : regexes_) {
        const int rc = pcre2_match(regex->code, reinterpret_cast<PCRE2_SPTR>(origin->data()), origin->size(), 0,
                                   PCRE2_ANCHORED | PCRE2_ENDANCHORED, match.data, match.context);
        // 0 is a match too: it means that the offsets did not all fit. Negative values cover both
        // no match and errors such as a reached limit; the next pattern is then tried.
        if (rc >= 0) return true;
    }
    return false;
}

}  // namespace velmora
