/*
 * Reads the parts of a PDF that a stamp has to change and writes dictionaries, objects and streams
 * back as text. Text is cut into tokens, entries turns a dictionary into pairs, and the page walk
 * resolves each node through the cross-reference data, carrying inherited attributes down to the
 * leaves. Nothing is repaired: a reader that meets something unexpected throws the one refusal,
 * which hasPage turns into false. No state outlives a call, but returned views point into the
 * caller's text.
 */
#include "signing/StampPDF.hpp"

#include "core/CardError.hpp"
#include "signing/PDFScan.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace velmora::StampPDF {

namespace {

[[noreturn]] void refuse() { throw CardError::signFailed(unsupportedMessage); }

// The page tree is walked recursively; deeper trees are refused rather than followed.
constexpr int deepestLevel = 99;

std::string joined(const std::vector<std::string_view>& t, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) out.push_back(' ');
        out.append(t[i]);
    }
    return out;
}

// Only generation 0 and numbers above 0 count, because findObject looks up generation 0 alone and
// object 0 heads the free list.
bool isReferenceTriple(std::string_view number, std::string_view generation, std::string_view keyword) {
    if (generation != "0" || keyword != "R") return false;
    auto n = PDFScan::readInteger(number);
    return n && *n > 0;
}

const std::string* lookup(const Entries& e, std::string_view key) {
    for (const auto& [k, v] : e) {
        if (k == key) return &v;
    }
    return nullptr;
}

// The page attributes a node passes on to its descendants.
struct Inherited {
    std::optional<std::string> mediaBox;
    std::optional<std::string> cropBox;
    std::optional<std::string> rotate;
    std::optional<std::string> userUnit;
};

class PageWalk {
public:
    explicit PageWalk(const PDFXref& xref) : xref_(xref) {}

    // Goes down depth first, so result keeps page order. The attributes are passed by value: what
    // one kid overrides does not reach its siblings.
    void walk(std::int64_t node, int depth, Inherited inherited) {
        if (depth > deepestLevel) refuse();
        // Refuses a cycle, and also a node that two parents share or one lists twice.
        if (!visited_.insert(node).second) refuse();
        std::string_view body = findObject(xref_, node);
        // A stream is no page-tree node for readers, though its dictionary would read as one.
        const std::string_view document = xref_.document();
        // body is a view into the document, so the pointer difference is its offset there; for a
        // stream the next token would be stream, not endobj.
        const auto after =
            PDFScan::nextToken(document, static_cast<std::size_t>(body.data() + body.size() - document.data()));
        if (!after || document.substr(after->first, after->second - after->first) != "endobj") refuse();
        const Entries e = entries(body);
        if (const std::string* v = lookup(e, "/MediaBox")) inherited.mediaBox = *v;
        if (const std::string* v = lookup(e, "/CropBox")) inherited.cropBox = *v;
        if (const std::string* v = lookup(e, "/Rotate")) inherited.rotate = *v;
        if (const std::string* v = lookup(e, "/UserUnit")) inherited.userUnit = *v;

        const std::string* type = lookup(e, "/Type");
        if (type == nullptr) refuse();
        if (*type == "/Pages") {
            const std::string* kids = lookup(e, "/Kids");
            if (kids == nullptr) refuse();
            for (std::int64_t kid : references(*kids)) walk(kid, depth + 1, inherited);
        } else if (*type == "/Page") {
            leaf(node, body, inherited);
        } else {
            refuse();
        }
    }

    std::vector<Page> result;

private:
    void leaf(std::int64_t node, std::string_view body, const Inherited& a) {
        const std::optional<std::string>& source = a.cropBox ? a.cropBox : a.mediaBox;
        if (!source) refuse();
        std::array<double, 4> b = box(*source, xref_);
        if (a.mediaBox) {
            std::array<double, 4> m = box(*a.mediaBox, xref_);
            // The visible area is the crop box cut down to the media box: -10 0 700 792 within 0 0
            // 612 792 gives 0 0 612 792. Boxes that do not overlap leave no area and are refused.
            b = {std::max(b[0], m[0]), std::max(b[1], m[1]), std::min(b[2], m[2]), std::min(b[3], m[3])};
            if (!(b[2] > b[0] && b[3] > b[1])) refuse();
        }
        auto rotate = PDFScan::readInteger(a.rotate.value_or("0"));
        if (!rotate || *rotate % 90 != 0) refuse();
        // C++ remainders keep the sign, hence the added turn: -90 gives -90, then 270; 450 gives
        // 90.
        int rotation = static_cast<int>((*rotate % 360 + 360) % 360);
        auto unit = PDFScan::readNumber(a.userUnit.value_or("1"));
        // Page carries no unit, so a page with another one could not be described to the callers.
        if (!unit || *unit != 1.0) refuse();
        result.push_back(Page{node, std::string(body), b, rotation});
    }

    const PDFXref& xref_;
    std::unordered_set<std::int64_t> visited_;
};

}  // namespace

std::string_view findObject(const PDFXref& xref, std::int64_t number) {
    // Missing, freed, of another generation or compressed: all the same refusal.
    const PDFXref::Lookup found = xref.object(PDFSyntax::Ref{number, 0});
    if (!found) refuse();
    return found.object.value;
}

std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (auto token = PDFScan::nextToken(text, pos)) {
        out.push_back(text.substr(token->first, token->second - token->first));
        pos = token->second;
    }
    return out;
}

// Requires one complete dictionary and nothing after it. For << /Kids [ 4 0 R ] /Count 1 >> it
// gives /Kids with [ 4 0 R ] and /Count with 1.
Entries entries(std::string_view dictionary) {
    const std::vector<std::string_view> t = tokens(dictionary);
    if (t.empty() || t[0] != "<<") refuse();
    Entries out;
    std::unordered_set<std::string_view> keys;
    std::size_t i = 1;
    while (true) {
        if (i >= t.size()) refuse();
        if (t[i] == ">>") break;
        std::string_view key = t[i];
        // A name may spell a character as # and two hex digits, so /T#79pe equals /Type; comparing
        // text would miss that, and such keys are refused.
        if (!key.starts_with('/') || key.find('#') != std::string_view::npos) refuse();
        if (!keys.insert(key).second) refuse();
        ++i;
        if (i >= t.size()) refuse();
        std::size_t end;
        if (t[i] == "<<" || t[i] == "[") {
            // Dictionaries and arrays nest; their brackets are counted alike.
            std::size_t depth = 0;
            std::size_t j = i;
            for (; j < t.size(); ++j) {
                if (t[j] == "<<" || t[j] == "[") {
                    ++depth;
                } else if ((t[j] == ">>" || t[j] == "]") && --depth == 0) {
                    break;
                }
            }
            if (j == t.size()) refuse();
            end = j + 1;
        } else if (i + 2 < t.size() && PDFScan::readInteger(t[i]) && PDFScan::readInteger(t[i + 1]) &&
                   t[i + 2] == "R") {
            // A reference is three tokens and must stay one value, or its 0 would be read as the
            // next key.
            end = i + 3;
        } else {
            end = i + 1;
        }
        out.emplace_back(std::string(key), joined(t, i, end));
        i = end;
    }
    if (i != t.size() - 1) refuse();
    return out;
}

std::optional<std::string> value(std::string_view dictionary, std::string_view key) {
    const Entries e = entries(dictionary);
    if (const std::string* v = lookup(e, key)) return *v;
    return std::nullopt;
}

std::int64_t reference(std::string_view text) {
    const std::vector<std::string_view> t = tokens(text);
    if (t.size() != 3 || !isReferenceTriple(t[0], t[1], t[2])) refuse();
    return *PDFScan::readInteger(t[0]);
}

// An empty array passes and gives no numbers. For [ 4 0 R 7 0 R ] there are 8 tokens, so (8 - 2) /
// 3 gives 2 and the steps start at 1 and 4.
std::vector<std::int64_t> references(std::string_view array) {
    const std::vector<std::string_view> t = tokens(array);
    if (t.size() < 2 || t.front() != "[" || t.back() != "]" || (t.size() - 2) % 3 != 0) refuse();
    std::vector<std::int64_t> out;
    out.reserve((t.size() - 2) / 3);
    for (std::size_t i = 1; i + 1 < t.size(); i += 3) {
        if (!isReferenceTriple(t[i], t[i + 1], t[i + 2])) refuse();
        out.push_back(*PDFScan::readInteger(t[i]));
    }
    return out;
}

std::array<double, 4> box(std::string_view valueText, const PDFXref& xref) {
    std::string_view text = valueText;
    if (!text.starts_with('[')) text = findObject(xref, reference(valueText));
    const std::vector<std::string_view> t = tokens(text);
    if (t.size() != 6 || t[0] != "[" || t[5] != "]") refuse();
    std::array<double, 4> b{};
    for (std::size_t i = 0; i < 4; ++i) {
        auto n = PDFScan::readNumber(t[i + 1]);
        if (!n || !std::isfinite(*n)) refuse();
        b[i] = *n;
    }
    // Corners given in another order are refused, not swapped.
    if (!(b[0] < b[2] && b[1] < b[3])) refuse();
    return b;
}

// An existing entry is dropped and the new one goes last, so << /A 1 /B 2 >> with /A set to 3
// becomes << /B 2 /A 3 >>. The value text is inserted as given.
std::string setting(std::string_view dictionary, std::string_view key, std::string_view valueText) {
    Entries e = entries(dictionary);
    std::erase_if(e, [&](const auto& entry) { return entry.first == key; });
    e.emplace_back(std::string(key), std::string(valueText));
    std::string out = "<<";
    for (const auto& [k, v] : e) {
        out += ' ';
        out += k;
        out += ' ';
        out += v;
    }
    out += " >>";
    return out;
}

std::vector<Page> pages(const PDFXref& xref, std::string_view catalog) {
    // Strings of an encrypted document are encrypted; nothing written as plain text would read right.
    for (const PDFXref::Dictionary& trailer : xref.trailers()) {
        // One trailer with /Encrypt is enough to refuse, whichever of them it stands in.
        if (trailer.get("/Encrypt")) refuse();
    }
    auto root = value(catalog, "/Pages");
    if (!root) refuse();
    PageWalk walk(xref);
    walk.walk(reference(*root), 0, Inherited{});
    if (walk.result.empty()) refuse();
    return std::move(walk.result);
}

// Any exception, from a broken cross-reference table to a refused page tree, ends as false, which
// noexcept depends on. Pages count from 0: with 3 pages, 2 is the last that passes.
bool hasPage(const PDFStampPlacement& placement, ByteView pdf) noexcept {
    try {
        const PDFXref xref(PDFScan::latin1View(pdf));
        auto rootValue = xref.trailer().get("/Root");
        auto root = rootValue ? PDFSyntax::reference(*rootValue) : std::nullopt;
        if (!root) return false;
        auto catalog = xref.dictionary(*root);
        if (!catalog) return false;
        auto count = static_cast<std::int64_t>(pages(xref, catalog->text).size());
        return placement.page >= 0 && placement.page < count;
    } catch (...) {
        return false;
    }
}

std::string objectText(std::int64_t number, std::string_view body) {
    std::string out = std::to_string(number);
    out += " 0 obj\n";
    out += body;
    out += "\nendobj\n";
    return out;
}

std::string hexStream(ByteView bytes, std::string_view extra) {
    std::string hex = hexString(bytes);
    // The > ends the hex data and counts toward /Length, the line break before endstream does not:
    // 3 bytes give 6 digits and a length of 7.
    hex.push_back('>');
    std::string out = "<< /Length " + std::to_string(hex.size()) + " /Filter /ASCIIHexDecode ";
    out += extra;
    out += " >>\nstream\n";
    out += hex;
    out += "\nendstream";
    return out;
}

}  // namespace velmora::StampPDF
