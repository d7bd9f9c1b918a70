// The visible-stamp model shared by the PDF signer, the signing gateway and the bridge's stamp
// previews: where the stamp goes (PDFStampPlacement), the language of its lines (PDFStampLanguage) and
// a host's answer to a preview (PDFStampDecision).
#pragma once

#include "core/Bytes.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class PDFStampLanguage {
public:
    enum Value : std::uint8_t { ro, en, ru };

    constexpr PDFStampLanguage(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }

    // Exact, case-sensitive "ro", "en" or "ru".
    static std::optional<PDFStampLanguage> fromRawValue(std::string_view raw) noexcept;
    // The first two characters of the lower-cased identifier: "en" and "ru" give their language,
    // anything else ro. Never fails.
    static PDFStampLanguage fromLocaleIdentifier(std::string_view identifier) noexcept;
    // fromLocaleIdentifier of the process locale (LC_ALL, else LC_MESSAGES, else LANG).
    static PDFStampLanguage current() noexcept;
    static constexpr std::array<Value, 3> allCases() noexcept { return {ro, en, ru}; }

    std::string_view rawValue() const noexcept;

    // The six stamp lines (UTF-8) for the holder and the time, shown in the local time zone.
    std::vector<std::string> lines(std::string_view holder, std::chrono::system_clock::time_point date) const;

private:
    Value value_;
};

struct PDFStampPlacement {
    PDFStampLanguage language;
    std::optional<std::string> documentSHA256;  // upper-case hex SHA-256 of the bytes it was placed on
    std::int64_t page;                          // 0-based, page-tree order
    bool allPages;
    // Fractions of the displayed (rotated) page, from its top-left corner; y grows downwards.
    double x;
    double y;
    double width;
    double height;

    // documentSHA256 is absent.
    PDFStampPlacement(std::int64_t page, bool allPages, double x, double y, double width, double height,
                      PDFStampLanguage language) noexcept
        : language(language), page(page), allPages(allPages), x(x), y(y), width(width), height(height) {}

    // A copy bound to these document bytes.
    PDFStampPlacement bound(ByteView pdf) const;
    // Returns when unbound or bound to exactly these bytes; else CardError::signFailed.
    void checkBound(ByteView pdf) const;
    // The rectangle lies on the page (page index not checked against the document here);
    // else CardError::signFailed.
    void validate() const;
    // Drags one corner (0 top left, 1 top right, 2 bottom left, 3 bottom right) while the opposite
    // one stays and the fractions keep their ratio; unusable input gives the placement unchanged.
    PDFStampPlacement resized(int corner, double dx, double dy) const noexcept;

    bool operator==(const PDFStampPlacement&) const = default;
};

struct PDFStampDecision {
    enum class Kind { proceed, cancel };

    Kind kind;
    std::optional<PDFStampPlacement> placement;  // proceed only: absent means sign without a stamp

    static PDFStampDecision proceed(std::optional<PDFStampPlacement> placement) {
        return {Kind::proceed, std::move(placement)};
    }
    static PDFStampDecision cancel() { return {Kind::cancel, std::nullopt}; }

    bool operator==(const PDFStampDecision&) const = default;
};

}  // namespace velmora

template <>
struct std::hash<velmora::PDFStampLanguage> {
    std::size_t operator()(velmora::PDFStampLanguage language) const noexcept {
        return std::hash<std::string_view>{}(language.rawValue());
    }
};
