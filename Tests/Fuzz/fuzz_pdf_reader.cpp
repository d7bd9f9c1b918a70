// Arbitrary bytes as a PDF through the text scanners, the strict object reader and the signer's
// whole update up to the CMS: every refusal must be a CardError and every view must stay inside the
// input.
#include "core/CardError.hpp"
#include "core/VmLog.hpp"
#include "signing/PAdESSigner.hpp"
#include "signing/PDFScan.hpp"
#include "signing/StampPDF.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace velmora;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

template <class F>
void refusable(F&& body) {
    try {
        body();
    } catch (const CardError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        VmLog::setSink({});
        return true;
    }();
    (void)quiet;
    const ByteView bytes(data, size);
    const std::string_view text = PDFScan::latin1View(bytes);

    // Scanners never throw.
    (void)PDFScan::largestObjectNumber(text);
    (void)PDFScan::largestSize(text);
    (void)PDFScan::nextSignatureFieldNumber(text);
    (void)PDFScan::firstPageObject(text);
    (void)PDFScan::acroFormReference(text);
    (void)PDFScan::containsName(text, "/Extensions");
    for (std::size_t offset : {std::size_t{0}, size / 3, size / 2, size ? size - 1 : 0}) {
        if (auto s = PDFScan::previousSection(text, offset); s && !inside(s->dictionary, text)) std::abort();
    }
    std::size_t pos = 0;
    for (int n = 0; n < 4096; ++n) {
        auto token = PDFScan::nextToken(text, pos);
        if (!token) break;
        if (token->first < pos || token->second <= token->first || token->second > size) std::abort();
        pos = token->second;
    }

    // The reader on the object the text names as its catalog, its dictionary and its page tree.
    const auto root = PDFScan::lastRootReference(text);
    const std::int64_t number = root.value_or(1);
    if (auto dict = PDFScan::objectDictionary(text, number)) {
        if (!inside(*dict, text) || !dict->starts_with("<<") || !dict->ends_with(">>")) std::abort();
        refusable([&] { (void)StampPDF::pages(text, *dict); });
        refusable([&] {
            for (const auto& entry : StampPDF::entries(*dict)) {
                refusable([&] { (void)StampPDF::references(entry.second); });
                refusable([&] { (void)StampPDF::box(entry.second, text); });
                refusable([&] { (void)StampPDF::setting(*dict, entry.first, "[1 0 R]"); });
            }
        });
    }
    refusable([&] {
        std::string_view body = StampPDF::findObject(text, number);
        if (!inside(body, text)) std::abort();
        (void)StampPDF::value(body, "/Type");
    });
    (void)StampPDF::hasPage(PDFStampPlacement(0, false, 0, 0, 0.5, 0.5, PDFStampLanguage::ro), bytes);

    // The whole update: an empty certificate makes the CMS builder refuse right after the layout.
    try {
        PAdESSigner().signPDF(bytes, ByteView(), Bytes{0x30, 0x00}, std::nullopt,
                              [](ByteView) -> Bytes { std::abort(); });
        std::abort();
    } catch (const CardError&) {}
    return 0;
}
