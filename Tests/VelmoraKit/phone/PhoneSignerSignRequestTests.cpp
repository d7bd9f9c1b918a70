/*
 * Covers two separate duties of a sign request. The constructor cleans document names and origin
 * and lower-cases the certificate hash, but refuses nothing and stores the other fields as given.
 * isWellFormed judges the fields as they stand, so its tests start from valid(), change a field
 * directly, past the constructor's cleaning, and expect a plain yes or no.
 */
#include "phone/PhoneSignerSignRequest.hpp"

#include "VelmoraKit/phone/PhonePeers.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace velmora;
using namespace velmora::test;

namespace {

Bytes digestInfo(bool sha256 = true) {
    Bytes d = bytesFromHex(sha256 ? "3031300D060960864801650304020105000420" : "3021300906052B0E03021A05000414");
    // The prefix is 19 bytes for SHA-256 and 15 for SHA-1; with digests of 32 and 20 bytes that
    // makes 51 and 35. The digest itself is filler.
    d.resize(sha256 ? 51 : 35, 0x5A);
    return d;
}

const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Two documents with index 0, so below index 1 is the last valid one and index 2 the first
// refused.
PhoneSignerSignRequest valid() { return {"id", "batch", 0, {"a.pdf", "b.pdf"}, std::nullopt, hash, digestInfo()}; }

}  // namespace

TEST(PhoneSignerSignRequest, InitialiserCleansWhatThePhoneShows) {
    std::vector<std::string> sixty;
    // Each name ends in a control character, which must be gone afterwards, and ten names exceed
    // the limit of 50, so d50 to d59 are dropped.
    for (int i = 0; i < 60; ++i) sixty.push_back(documentNumber(i) + "\u0007");
    const PhoneSignerSignRequest r("id\u0007", "b", 7, sixty, "\u0007",
                                   "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\uFF21",
                                   Bytes{1, 2});
    ASSERT_EQ(r.documents.size(), 50u);
    EXPECT_EQ(r.documents.front(), "d0");
    EXPECT_EQ(r.documents.back(), "d49");
    EXPECT_EQ(r.origin, "");                          // empty, not absent
    EXPECT_EQ(r.certificateSHA256, hash + "\uFF41");  // full Unicode lower-casing
    EXPECT_EQ(r.id, "id\u0007");                      // stored as given
    EXPECT_EQ(r.index, 7);
    EXPECT_EQ(r.digestInfo, (Bytes{1, 2}));
    // An absent origin stays absent, while one made only of control characters becomes an empty
    // string.
    EXPECT_EQ(PhoneSignerSignRequest("i", "b", 0, {"a"}, std::nullopt, "X", {}).origin, std::nullopt);
    // Cleaning comes before the cut to 200 scalars: the invisible character goes first, which
    // leaves room for 50 of the p's. Cutting first would leave 49.
    const std::string longOrigin = std::string(150, 'o') + "\u200B" + std::string(100, 'p');
    EXPECT_EQ(PhoneSignerSignRequest("i", "b", 0, {"a"}, longOrigin, "X", {}).origin,
              std::string(150, 'o') + std::string(50, 'p'));
    // Lower-casing can lengthen the text: this one character becomes an i and a combining dot.
    EXPECT_EQ(PhoneSignerSignRequest("i", "b", 0, {"a"}, std::nullopt, "\u0130", {}).certificateSHA256, "i\u0307");
}

TEST(PhoneSignerSignRequest, WellFormedness) {
    EXPECT_TRUE(valid().isWellFormed());
    // These rows sit on the limits. The id and batch are measured in UTF-8 bytes, at most 64, so
    // 21 three-byte characters make 63 and fit. Names and origins are measured in scalars.
    // Fullwidth hex digits count as digits: 21 times 3 plus 1 is 64.
    const std::pair<const char*, std::function<void(PhoneSignerSignRequest&)>> accepted[] = {
        {"id of 64 bytes", [](auto& r) { r.id = std::string(64, 'i'); }},
        {"21 three-byte characters", [](auto& r) { r.batch = repeated("\u4E00", 21); }},
        {"last index", [](auto& r) { r.index = 1; }},
        {"50 documents", [](auto& r) { r.documents.assign(50, "d"); }},
        {"64-scalar name", [](auto& r) { r.documents[0] = repeated("\u0103", 64); }},
        {"empty origin", [](auto& r) { r.origin = ""; }},
        {"200-scalar origin", [](auto& r) { r.origin = repeated("\u0103", 200); }},
        {"upper-case hash",
         [](auto& r) { r.certificateSHA256 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"; }},
        {"fullwidth digits", [](auto& r) { r.certificateSHA256 = repeated("\uFF10\uFF21\uFF46", 21) + "a"; }},
        {"SHA-1 DigestInfo", [](auto& r) { r.digestInfo = digestInfo(false); }},
    };
    for (const auto& [what, change] : accepted) {
        // A fresh request for each row keeps one change from leaking into the next.
        auto r = valid();
        change(r);
        EXPECT_TRUE(r.isWellFormed()) << what;
    }
    // Most rows go one step past a limit above: 22 three-byte characters make 66 bytes. The bare
    // digest drops the 19 prefix bytes and leaves 32, which must not pass for a DigestInfo.
    const std::pair<const char*, std::function<void(PhoneSignerSignRequest&)>> refused[] = {
        {"empty id", [](auto& r) { r.id = ""; }},
        {"id of 65 ASCII characters", [](auto& r) { r.id = std::string(65, 'i'); }},
        {"id of 22 three-byte characters", [](auto& r) { r.id = repeated("\u4E00", 22); }},
        {"empty batch", [](auto& r) { r.batch = ""; }},
        {"no documents",
         [](auto& r) {
             r.documents.clear();
             // With no documents even index 0 lies outside the list.
             r.index = 0;
         }},
        {"51 documents", [](auto& r) { r.documents.assign(51, "d"); }},
        {"index equal to the count", [](auto& r) { r.index = 2; }},
        {"negative index", [](auto& r) { r.index = -1; }},
        {"empty name", [](auto& r) { r.documents[1] = ""; }},
        {"65-scalar name", [](auto& r) { r.documents[0] = repeated("\u0103", 65); }},
        {"201-scalar origin", [](auto& r) { r.origin = repeated("\u0103", 201); }},
        {"63 digits", [](auto& r) { r.certificateSHA256.pop_back(); }},
        {"65 digits", [](auto& r) { r.certificateSHA256 += "0"; }},
        {"a non-digit", [](auto& r) { r.certificateSHA256[5] = 'g'; }},
        {"fullwidth g", [](auto& r) { r.certificateSHA256 = repeated("\uFF47", 64); }},
        {"Arabic-Indic digits", [](auto& r) { r.certificateSHA256 = repeated("\u0661", 64); }},
        {"bare digest", [](auto& r) { r.digestInfo.erase(r.digestInfo.begin(), r.digestInfo.begin() + 19); }},
        {"DigestInfo with a byte more", [](auto& r) { r.digestInfo.push_back(0); }},
    };
    for (const auto& [what, change] : refused) {
        auto r = valid();
        change(r);
        EXPECT_FALSE(r.isWellFormed()) << what;
    }
}
