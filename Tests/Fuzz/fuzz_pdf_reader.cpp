// Arbitrary bytes as a PDF through the text scanners, the object syntax, the cross-reference reader,
// the strict stamp reader and the stamp composition: every refusal must be a CardError and every
// view must stay inside the input.
#include "core/CardError.hpp"
#include "core/VmLog.hpp"
#include "signing/PDFScan.hpp"
#include "signing/PDFSyntax.hpp"
#include "signing/PDFXref.hpp"
#include "signing/StampPDF.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmora;

namespace {

// Compares addresses, not contents: a view over an equal copy held elsewhere fails. An empty view
// at the very end of the whole still passes.
bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Swallows CardError alone; any other exception escapes and ends the run as a crash. Nested calls
// confine a refusal to its own step, so the steps after it still run.
template <class F>
void refusable(F&& body) {
    try {
        body();
    } catch (const CardError&) {}
}

// The dictionary's entries and what each value decodes to.
void readValues(const PDFSyntax::Dictionary& d, std::string_view text) {
    if (!inside(d.text, text)) std::abort();
    for (const auto& e : d.entries) {
        // The value and raw key must point into the text; the key is checked only for its leading
        // slash, not for where it is stored.
        if (!inside(e.value, text) || !inside(e.rawKey, text) || !e.key.starts_with('/')) std::abort();
        (void)PDFSyntax::name(e.value);
        (void)PDFSyntax::string(e.value);
        (void)PDFSyntax::textString(e.value);
        (void)PDFSyntax::reference(e.value);
        if (auto items = PDFSyntax::array(e.value)) {
            for (std::string_view item : *items) {
                if (!inside(item, text)) std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The static initializer runs once per process, so the log is silenced before the first input
    // is read.
    static const bool quiet = [] {
        VmLog::setSink({});
        return true;
    }();
    (void)quiet;
    const ByteView bytes(data, size);
    const std::string_view text = PDFScan::latin1View(bytes);

    std::size_t pos = 0;
    for (int n = 0; n < 4096; ++n) {
        auto token = PDFScan::nextToken(text, pos);
        if (!token) break;
        // A token may begin after pos but must end after it begins, so pos grows each round. From
        // pos 0, a token at 2 to 5 moves the scan to 5, while 2 to 2 aborts.
        if (token->first < pos || token->second <= token->first || token->second > size) std::abort();
        pos = token->second;
    }
    // The later starts can land in the middle of a token: size 10 gives 0, 3 and 5. Size 0 gives 0
    // three times.
    for (std::size_t at : {std::size_t{0}, size / 3, size / 2}) {
        if (auto value = PDFSyntax::valueAt(text, at)) {
            if (!inside(*value, text)) std::abort();
            if (auto d = PDFSyntax::dictionary(*value)) readValues(*d, text);
        }
    }

    // The cross-reference data and the objects it leads to.
    refusable([&] {
        const PDFXref xref(text);
        // One past the largest number is allowed, since that is the result when the largest itself
        // is taken.
        if (xref.firstFreeNumber() < 1 || xref.firstFreeNumber() > PDFSyntax::largestObjectNumber + 1) std::abort();
        readValues(xref.trailer(), text);
        auto root = xref.trailer().get("/Root");
        auto ref = root ? PDFSyntax::reference(*root) : std::nullopt;
        // This return leaves only the lambda, so the hasPage call at the end still runs.
        if (!ref) return;
        const auto catalog = xref.object(*ref);
        if (!catalog) return;
        if (!inside(catalog.object.value, text)) std::abort();
        auto dict = PDFSyntax::dictionary(catalog.object.value);
        if (!dict) return;
        readValues(*dict, text);
        for (const auto& e : dict->entries) {
            if (auto resolved = xref.resolveDictionary(e.value)) readValues(*resolved, text);
        }
        refusable([&] { (void)StampPDF::pages(xref, dict->text); });

        // The stamp reader on the catalog's values, and a stamp on the last page of every page.
        refusable([&] {
            // Each reader has its own guard because a catalog value rarely suits all of them, and
            // one refusal must not skip the others or the remaining entries.
            for (const auto& entry : StampPDF::entries(dict->text)) {
                refusable([&] { (void)StampPDF::references(entry.second); });
                refusable([&] { (void)StampPDF::box(entry.second, xref); });
                refusable([&] { (void)StampPDF::setting(dict->text, entry.first, "[1 0 R]"); });
            }
        });
        refusable([&] {
            const std::int64_t n = xref.firstFreeNumber();
            // With n = 10 the call gets 12, 10 and 13, and nextFree must then be at least 14. The
            // input's length picks 0, 1 or 2 for the placement, so a failing input repeats
            // exactly.
            const auto stamp = StampPDF::compose(
                xref, dict->text, n + 2, n, std::chrono::system_clock::time_point{}, n + 3, "Signature1",
                PDFStampPlacement(static_cast<std::int64_t>(size % 3), true, 0.1, 0.2, 0.5, 0.25, PDFStampLanguage::ru),
                "Ана");
            if (stamp.nextFree <= n + 3 || stamp.objects.size() < 8) std::abort();
        });
    });
    (void)StampPDF::hasPage(PDFStampPlacement(0, false, 0, 0, 0.5, 0.5, PDFStampLanguage::ro), bytes);
    return 0;
}
