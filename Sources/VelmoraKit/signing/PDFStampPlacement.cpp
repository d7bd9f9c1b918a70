/*
 * Describes where a visible stamp goes on a page and which text lines it carries. A placement is
 * tied to a document by storing the digest of its bytes in a copy, and a later check hashes the
 * bytes it is given and compares. The rectangle is held as fractions of the page; validation
 * throws when it leaves the page, while resizing clamps and returns a new rectangle. The language
 * comes from a raw value, a locale identifier or the environment, and selects the texts of the
 * lines.
 */
#include "signing/PDFStampPlacement.hpp"

#include "core/CardError.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace velmora {

namespace {

constexpr const char* changedMessage = "The PDF changed after stamp placement. Open the preview again";
constexpr const char* fitMessage = "The signature stamp must fit inside the page";

// The stamp allows a hair over the page edge so that a rectangle computed in floating point from a
// preview that touches the edge still passes.
constexpr double edgeTolerance = 1.000001;
// Lower bound of the width in resized, as a fraction of the page width. It gives way when the room
// beside the fixed corner is smaller still.
constexpr double smallestWidth = 0.1;

std::string documentDigest(ByteView pdf) { return hexString(sha256(pdf)); }

// "yyyy.MM.dd HH:mm:ss z" in the local time zone, z its short name.
std::string stampDateText(std::chrono::system_clock::time_point date) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    // localtime_r fills the local struct rather than a shared static one, so concurrent calls do
    // not disturb each other. A time it cannot convert gives an empty date text.
    if (localtime_r(&seconds, &local) == nullptr) return {};
    char text[96];
    std::size_t n = std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S %Z", &local);
    return std::string(text, n);
}

}  // namespace

std::optional<PDFStampLanguage> PDFStampLanguage::fromRawValue(std::string_view raw) noexcept {
    for (Value v : allCases()) {
        if (PDFStampLanguage(v).rawValue() == raw) return PDFStampLanguage(v);
    }
    return std::nullopt;
}

PDFStampLanguage PDFStampLanguage::fromLocaleIdentifier(std::string_view identifier) noexcept {
    // Locale identifiers are ASCII; only the first two characters matter.
    std::string prefix;
    for (std::size_t i = 0; i < identifier.size() && i < 2; ++i) {
        char c = identifier[i];
        prefix.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (prefix == "en") return en;
    if (prefix == "ru") return ru;
    return ro;
}

PDFStampLanguage PDFStampLanguage::current() noexcept {
    // POSIX precedence for the message language; an empty variable does not count.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return fromLocaleIdentifier(value);
    }
    return fromLocaleIdentifier("");
}

std::string_view PDFStampLanguage::rawValue() const noexcept {
    switch (value_) {
        case ro: return "ro";
        case en: return "en";
        case ru: return "ru";
    }
    return "ro";
}

std::vector<std::string> PDFStampLanguage::lines(std::string_view holder,
                                                 std::chrono::system_clock::time_point date) const {
    const std::string dateText = stampDateText(date);
    const std::string name(holder);
    switch (value_) {
        case en:
            return {"Digitally signed by " + name, "Date: " + dateText, "Reason: Velmora Signature",
                    "Location: Moldova",           "EUROPEAN MOLDOVA",  "Signed with Orlenda"};
        case ru:
            return {"Подписано электронной подписью: " + name,
                    "Дата: " + dateText,
                    "Причина: Velmora Signature",
                    "Место: Молдова",
                    "ЕВРОПЕЙСКАЯ МОЛДОВА",
                    "Подписано с Orlenda"};
        case ro: break;
    }
    return {"Semnat digital de " + name, "Data: " + dateText, "Motiv: Velmora Signature",
            "Locație: Moldova",          "MOLDOVA EUROPEANĂ", "Semnat cu Orlenda"};
}

PDFStampPlacement PDFStampPlacement::bound(ByteView pdf) const {
    PDFStampPlacement copy = *this;
    copy.documentSHA256 = documentDigest(pdf);
    return copy;
}

void PDFStampPlacement::checkBound(ByteView pdf) const {
    if (!documentSHA256) return;
    // The whole document is hashed again here, so bytes merely appended after binding also fail
    // the check.
    if (*documentSHA256 != documentDigest(pdf)) throw CardError::signFailed(changedMessage);
}

void PDFStampPlacement::validate() const {
    // The tolerance covers the far edges alone: x + width of 1.0000005 passes, while x of
    // -0.0000001 is refused.
    bool fits = page >= 0 && std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
                x >= 0 && y >= 0 && width > 0 && height > 0 && x + width <= edgeTolerance &&
                y + height <= edgeTolerance;
    if (!fits) throw CardError::signFailed(fitMessage);
}

PDFStampPlacement PDFStampPlacement::resized(int corner, double dx, double dy) const noexcept {
    // Written as !(width > 0) so that NaN is caught too, which width <= 0 would let through. The
    // aspect division below needs a positive width.
    if (corner < 0 || corner > 3 || !std::isfinite(dx) || !std::isfinite(dy) || !(width > 0) || !(height > 0)) {
        return *this;
    }
    const bool movesLeft = corner % 2 == 0;
    const bool movesTop = corner < 2;
    const double aspect = height / width;

    // Both drags become a change of width, positive when the corner moves outwards, and the larger
    // one wins. With width 0.4, height 0.2 and corner 3, a drag of 0.1 by 0.1 gives wx 0.1 and wy
    // 0.1 / 0.5 = 0.2, so the width grows to 0.6 and the height to 0.3 if there is room.
    const double wx = movesLeft ? -dx : dx;
    const double wy = (movesTop ? -dy : dy) / aspect;
    const double delta = std::fabs(wy) <= std::fabs(dx) ? wx : wy;

    // Room runs from the fixed edge to the page edge the corner moves towards, with the vertical
    // room converted to width. Taking the smaller keeps both axes on the page.
    const double roomX = movesLeft ? x + width : 1 - x;
    const double roomY = (movesTop ? y + height : 1 - y) / aspect;
    const double maxW = std::min(roomX, roomY);
    const double minW = std::min(smallestWidth, maxW);

    double newWidth = std::min(std::max(delta + width, minW), maxW);
    double newHeight = newWidth * aspect;

    PDFStampPlacement result = *this;
    result.width = newWidth;
    result.height = newHeight;
    // x and y name the top-left corner, so a moved left or top edge shifts them to keep the
    // opposite edge in place.
    if (movesLeft) result.x = x + width - newWidth;
    if (movesTop) result.y = y + height - newHeight;
    return result;
}

}  // namespace velmora
