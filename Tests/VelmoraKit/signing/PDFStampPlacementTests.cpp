// The stamp placement model: the rectangle check, document binding, corner resizing, languages and
// the stamp lines.
#include "core/CardError.hpp"
#include "signing/PDFStampPlacement.hpp"

#include "Support/Errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <unordered_set>

namespace velmora {
namespace {

// Pins down how a stamp placement is checked, tied to a document, resized and compared, and how
// the stamp's language and text lines are chosen. Positions and sizes are fractions of the page,
// with y measured from the top edge. A placement gets its digest from bound(), and checkBound()
// later compares that digest with the bytes at hand. Refusals are read as error texts through
// signFailedText. The language tests change environment variables shared by the whole process, so
// they set the ones they depend on before calling.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The false is allPages and the language is fixed to ro, so tests that need other values build the
// placement themselves or change a field.
PDFStampPlacement placement(double x, double y, double w, double h, std::int64_t page = 0) {
    return PDFStampPlacement(page, false, x, y, w, h, PDFStampLanguage::ro);
}

struct FitCase {
    const char* name;
    std::int64_t page;
    double x, y, w, h;
    bool fits;
};

TEST(PDFStampPlacement, ValidateChecksTheRectangle) {
    // The edge check has a small slack: 0.8 + 0.2000005 = 1.0000005 passes, while 0.95 + 0.0500011
    // = 1.0000011 is refused. NaN needs its own rows because ordered comparisons with it are
    // false, so a check written as "x < 0" would let it through.
    const FitCase cases[] = {
        {"inside", 0, 0.1, 0.1, 0.3, 0.2, true},
        {"whole page", 3, 0, 0, 1, 1, true},
        {"a hair over the edge", 0, 0.8, 0.0, 0.2000005, 0.1, true},
        {"over the tolerance", 0, 0.8, 0.0, 0.20001, 0.1, false},
        {"too low", 0, 0.1, 0.95, 0.1, 0.0500011, false},
        {"zero width", 0, 0.1, 0.1, 0, 0.1, false},
        {"zero height", 0, 0.1, 0.1, 0.1, 0, false},
        {"negative x", 0, -0.01, 0.1, 0.1, 0.1, false},
        {"negative y", 0, 0.1, -0.2, 0.1, 0.1, false},
        {"negative page", -1, 0.1, 0.1, 0.1, 0.1, false},
        {"NaN y", 0, 0.1, nan, 0.1, 0.1, false},
        {"infinite width", 0, 0.1, 0.1, inf, 0.1, false},
        {"NaN height", 0, 0.1, 0.1, 0.1, nan, false},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        PDFStampPlacement p = placement(c.x, c.y, c.w, c.h, c.page);
        if (c.fits) {
            EXPECT_NO_THROW(p.validate());
        } else {
            // One message serves for the different reasons, including a negative page number.
            EXPECT_EQ(test::signFailedText([&] { p.validate(); }), "The signature stamp must fit inside the page");
        }
    }
}

TEST(PDFStampPlacement, BindingFollowsTheExactBytes) {
    const Bytes pdf = bytesOf("%PDF-1.4\nsome bytes\n%%EOF\n");
    const PDFStampPlacement unbound = placement(0.1, 0.1, 0.2, 0.1);
    // Without a digest there is nothing to compare, so other bytes and even an empty document
    // pass.
    EXPECT_NO_THROW(unbound.checkBound(pdf));
    EXPECT_NO_THROW(unbound.checkBound(Bytes{}));

    // bound() returns a new placement and leaves the source without a digest; the comparison with
    // unbound below relies on that.
    const PDFStampPlacement bound = unbound.bound(pdf);
    ASSERT_TRUE(bound.documentSHA256);
    EXPECT_EQ(*bound.documentSHA256, hexString(sha256(pdf)));
    // SHA-256 gives 32 bytes, written as two hex digits apiece.
    EXPECT_EQ(bound.documentSHA256->size(), 64u);
    EXPECT_NO_THROW(bound.checkBound(pdf));
    // Everything but the digest is copied.
    PDFStampPlacement stripped = bound;
    stripped.documentSHA256.reset();
    EXPECT_EQ(stripped, unbound);

    const std::string changed = "The PDF changed after stamp placement. Open the preview again";
    Bytes edited = pdf;
    // Flipping one bit turns "%PDF" into "%PDG"; the length stays the same, so the digest alone
    // must reveal the change.
    edited[3] ^= 0x01;
    EXPECT_EQ(test::signFailedText([&] { bound.checkBound(edited); }), changed);

    // The digest is compared as text, case included: the same hash in lower case counts as a
    // changed document, so stored digests must keep the form hexString writes.
    PDFStampPlacement lowerCase = bound;
    for (char& c : *lowerCase.documentSHA256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(test::signFailedText([&] { lowerCase.checkBound(pdf); }), changed);
}

// Corners are numbered 0 top left, 1 top right, 2 bottom left, 3 bottom right; dx and dy are the
// drag in page fractions, positive to the right and downward.
struct ResizeCase {
    const char* name;
    int corner;
    double dx, dy;
    double x, y, w, h;  // expected
};

TEST(PDFStampPlacement, ResizedKeepsTheOppositeCornerAndTheRatio) {
    // Start: x 0.1, y 0.1, width 0.2, height 0.1 (aspect 0.5).
    const ResizeCase cases[] = {
        {"grow bottom right", 3, 0.05, 0.0, 0.1, 0.1, 0.25, 0.125},
        {"shrink top left to the smallest width", 0, 0.5, 0.0, 0.2, 0.15, 0.1, 0.05},
        // The vertical drag wins when it asks for more: dy 0.1 means 0.2 of width.
        {"vertical drag wins", 3, 0.05, 0.1, 0.1, 0.1, 0.4, 0.2},
        {"tie goes horizontal", 3, 0.1, 0.05, 0.1, 0.1, 0.3, 0.15},
        // Dragging far: width room 0.9, height room 0.9 / 0.5 = 1.8; the horizontal edge comes first.
        {"far beyond the page", 3, 5.0, 5.0, 0.1, 0.1, 0.9, 0.45},
        // Top right moves right and up: room right 0.9, room up (0.2) / 0.5 = 0.4.
        {"top right limited by the top edge", 1, 1.0, 0.0, 0.1, 0.0, 0.4, 0.2},
        {"bottom left", 2, -0.05, 0.0, 0.05, 0.1, 0.25, 0.125},
    };
    // Page 2, allPages, ru and a digest differ from the usual values, so a resize that dropped one
    // of them would show up below.
    const PDFStampPlacement start =
        PDFStampPlacement(2, true, 0.1, 0.1, 0.2, 0.1, PDFStampLanguage::ru).bound(bytesOf("x"));
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PDFStampPlacement r = start.resized(c.corner, c.dx, c.dy);
        // Fractions such as 0.1 have no exact double, so the results are compared within a
        // tolerance.
        EXPECT_NEAR(r.x, c.x, 1e-12);
        EXPECT_NEAR(r.y, c.y, 1e-12);
        EXPECT_NEAR(r.width, c.w, 1e-12);
        EXPECT_NEAR(r.height, c.h, 1e-12);
        EXPECT_EQ(r.language, PDFStampLanguage::ru);
        EXPECT_EQ(r.documentSHA256, start.documentSHA256);
        EXPECT_EQ(r.page, 2);
        EXPECT_TRUE(r.allPages);
    }
}

TEST(PDFStampPlacement, ResizedIgnoresUnusableInput) {
    const PDFStampPlacement start = placement(0.1, 0.1, 0.2, 0.1).bound(bytesOf("doc"));
    // Corners outside 0 to 3 and non-finite drags give back the same placement instead of an
    // error, so a caller cannot tell them from a drag that changed nothing.
    EXPECT_EQ(start.resized(4, 0.1, 0.1), start);
    EXPECT_EQ(start.resized(-1, 0.1, 0.1), start);
    EXPECT_EQ(start.resized(3, inf, 0.0), start);
    EXPECT_EQ(start.resized(3, 0.0, nan), start);
    // A height of 0 makes the aspect ratio 0, and the height room could not be divided by it.
    const PDFStampPlacement flat = placement(0.1, 0.1, 0.2, 0.0);
    EXPECT_EQ(flat.resized(3, 0.1, 0.1), flat);
}

TEST(PDFStampPlacement, EqualityIsFieldByField) {
    const PDFStampPlacement a = placement(0.1, 0.2, 0.3, 0.4);
    EXPECT_EQ(a, placement(0.1, 0.2, 0.3, 0.4));
    EXPECT_NE(a, placement(0.1, 0.2, 0.3, 0.41));
    EXPECT_NE(a, a.bound(bytesOf("x")));
    PDFStampPlacement en = a;
    en.language = PDFStampLanguage::en;
    EXPECT_NE(a, en);
    // NaN is unequal to itself, so a placement holding one does not even equal its own copy.
    const PDFStampPlacement withNaN = placement(nan, 0.2, 0.3, 0.4);
    EXPECT_NE(withNaN, withNaN);

    EXPECT_EQ(PDFStampDecision::proceed(a), PDFStampDecision::proceed(a));
    EXPECT_NE(PDFStampDecision::proceed(a), PDFStampDecision::proceed(std::nullopt));
    // Going on without a stamp is a different decision from cancelling, though neither carries a
    // placement.
    EXPECT_NE(PDFStampDecision::proceed(std::nullopt), PDFStampDecision::cancel());
    EXPECT_EQ(PDFStampDecision::cancel().kind, PDFStampDecision::Kind::cancel);
}

TEST(PDFStampLanguage, RawValuesAndLocales) {
    EXPECT_EQ(PDFStampLanguage::allCases().size(), 3u);
    EXPECT_EQ(PDFStampLanguage(PDFStampLanguage::allCases()[0]).rawValue(), "ro");
    EXPECT_EQ(PDFStampLanguage(PDFStampLanguage::allCases()[1]).rawValue(), "en");
    EXPECT_EQ(PDFStampLanguage(PDFStampLanguage::allCases()[2]).rawValue(), "ru");
    EXPECT_EQ(PDFStampLanguage::fromRawValue("en"), PDFStampLanguage(PDFStampLanguage::en));
    // Raw values must match exactly, case included, unlike the locale identifiers below.
    EXPECT_FALSE(PDFStampLanguage::fromRawValue("EN"));
    EXPECT_FALSE(PDFStampLanguage::fromRawValue("de"));
    EXPECT_FALSE(PDFStampLanguage::fromRawValue(""));

    // In these cases the first two letters decide, in either case, so "rus" gives ru. Empty, too
    // short or other identifiers fall back to ro.
    const std::pair<const char*, PDFStampLanguage::Value> locales[] = {
        {"ru_RU", PDFStampLanguage::ru}, {"RU-md", PDFStampLanguage::ru}, {"rus", PDFStampLanguage::ru},
        {"en_US", PDFStampLanguage::en}, {"EN", PDFStampLanguage::en},    {"de_DE", PDFStampLanguage::ro},
        {"", PDFStampLanguage::ro},      {"r", PDFStampLanguage::ro},     {"ro_MD.UTF-8", PDFStampLanguage::ro},
        {"C", PDFStampLanguage::ro},
    };
    for (const auto& [identifier, language] : locales) {
        SCOPED_TRACE(identifier);
        EXPECT_EQ(PDFStampLanguage::fromLocaleIdentifier(identifier), language);
    }

    // The repeated ro collapses, which needs the hash to agree with equality.
    std::unordered_set<PDFStampLanguage> set{PDFStampLanguage::ro, PDFStampLanguage::ro, PDFStampLanguage::en};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PDFStampLanguage, CurrentFollowsTheLocaleVariables) {
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "ru_RU.UTF-8", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    // An empty LC_ALL counts as unset, so LC_MESSAGES decides, ahead of LANG.
    EXPECT_EQ(PDFStampLanguage::current(), PDFStampLanguage::ru);
    ::setenv("LC_ALL", "en_GB", 1);
    // LC_MESSAGES still says ru here; a non-empty LC_ALL overrides it.
    EXPECT_EQ(PDFStampLanguage::current(), PDFStampLanguage::en);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANG");
    EXPECT_EQ(PDFStampLanguage::current(), PDFStampLanguage::ro);
}

TEST(PDFStampLanguage, LinesInEveryLanguage) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2026-03-15 12:25:01 UTC
    const auto date = std::chrono::system_clock::from_time_t(1773577501);
    const auto ro = PDFStampLanguage(PDFStampLanguage::ro).lines("ANA TESTOVA", date);
    // The lines are read by index next, so a wrong count must end the test here.
    ASSERT_EQ(ro.size(), 6u);
    EXPECT_EQ(ro[0], "Semnat digital de ANA TESTOVA");
    EXPECT_EQ(ro[1], "Data: 2026.03.15 12:25:01 UTC");
    EXPECT_EQ(ro[2], "Motiv: Velmora Signature");
    EXPECT_EQ(ro[3], "Locație: Moldova");
    EXPECT_EQ(ro[4], "MOLDOVA EUROPEANĂ");
    EXPECT_EQ(ro[5], "Semnat cu Orlenda");

    const auto en = PDFStampLanguage(PDFStampLanguage::en).lines("", date);
    ASSERT_EQ(en.size(), 6u);
    // An empty name leaves the label with its trailing space; the line is not dropped, so the
    // later indexes stay the same.
    EXPECT_EQ(en[0], "Digitally signed by ");
    EXPECT_EQ(en[1], "Date: 2026.03.15 12:25:01 UTC");
    EXPECT_EQ(en[4], "EUROPEAN MOLDOVA");

    const auto ru = PDFStampLanguage(PDFStampLanguage::ru).lines("ION", date);
    ASSERT_EQ(ru.size(), 6u);
    EXPECT_EQ(ru[0], "Подписано электронной подписью: ION");
    EXPECT_EQ(ru[3], "Место: Молдова");
    EXPECT_EQ(ru[5], "Подписано с Orlenda");

    ::setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
    ::tzset();
    // The instant is unchanged; the zone is read at the time of the call, so 12:25:01 becomes
    // 14:25:01 and the suffix follows.
    EXPECT_EQ(PDFStampLanguage(PDFStampLanguage::ro).lines("X", date)[1], "Data: 2026.03.15 14:25:01 EET");
}

}  // namespace
}  // namespace velmora
