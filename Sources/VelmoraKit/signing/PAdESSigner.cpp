// The PDF side of PAdES signing: one incremental update appended to the unchanged document.
//
// The document is never copied into a text: it is read through a Latin-1 view of the caller's bytes,
// and the output buffer (document + update) is the only full-size allocation. The covered byte
// ranges are digested without assembling them (see digestCoveredBytes).
#include "signing/PAdESSigner.hpp"

#include "core/CardError.hpp"
#include "core/VmLog.hpp"
#include "signing/PDFScan.hpp"
#include "signing/PDFSyntax.hpp"
#include "signing/PDFXref.hpp"
#include "signing/StampPDF.hpp"
#include "signing/Validator.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora {

namespace {

constexpr std::size_t contentsDigits = 37960;  // room for a CMS of 18,980 bytes
constexpr std::string_view byteRangePlaceholder = "/ByteRange [0 0000000000 0000000000 0000000000 ]";
constexpr std::string_view contentsMarker = "/Contents<";
// Every offset of the update is written in ten digits (cross-reference entries, ByteRange).
constexpr std::size_t largestOutput = 9'999'999'999;

constexpr const char* noRoot = "No /Root in trailer";
constexpr const char* noCatalog = "Catalog object not found";
constexpr const char* noAcroForm = "AcroForm object not found";
constexpr const char* unresolvedFields = "Cannot resolve AcroForm /Fields safely";
constexpr const char* noContents = "Contents marker not found";
constexpr const char* noByteRange = "ByteRange placeholder not found";
constexpr const char* cmsTooLarge = "CMS too large for placeholder";
constexpr const char* tooLarge = "PDF too large to sign";
constexpr const char* encrypted = "This PDF is encrypted; it cannot be signed";
constexpr const char* certified = "This document is certified against changes; it cannot be signed again";
constexpr const char* numbersInUse = "Cannot number the new objects safely";

using PDFSyntax::Dictionary;
using PDFSyntax::Ref;

[[noreturn]] void refuse(const char* message) { throw CardError::signFailed(message); }

// Step lines cost nothing when logging is off: the message is only built for a sink.
template <class Build>
void step(VmLog::Level level, Build&& build) {
    if (VmLog::sink()) VmLog::log(level, build());
}

std::string padded(std::size_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::string padded10(std::size_t value) { return padded(value, 10); }

// Keys that describe a cross-reference section rather than the document: they are not carried into
// the new trailer (the section they describe stays reachable through /Prev).
bool describesSection(std::string_view key, bool stream) {
    if (key == "/Size" || key == "/Root" || key == "/Prev" || key == "/XRefStm") return true;
    if (!stream) return false;
    for (std::string_view k :
         {"/Type", "/W", "/Index", "/Length", "/Filter", "/DecodeParms", "/F", "/FFilter", "/FDecodeParms", "/DL"}) {
        if (key == k) return true;
    }
    return false;
}

bool isName(std::optional<std::string_view> value, std::string_view name) {
    return value && PDFSyntax::name(*value) == name;
}

// Whether a certification signature forbids every change (DocMDP, ISO 32000-1, 12.8.2.2). Permissions
// that cannot be read count as forbidding: the document declares a certification the signer cannot
// honour otherwise.
bool forbidsChanges(const PDFXref& xref, const Dictionary& catalog) {
    auto perms = catalog.get("/Perms");
    if (!perms) return false;
    auto permissions = xref.resolveDictionary(*perms);
    if (!permissions) return true;
    auto docMDP = permissions->get("/DocMDP");
    if (!docMDP) return false;
    auto signature = xref.resolveDictionary(*docMDP);
    if (!signature) return true;
    auto references = signature->get("/Reference");
    if (!references) return true;
    auto list = xref.resolve(*references);
    auto items = list ? PDFSyntax::array(*list) : std::nullopt;
    if (!items) return true;
    for (std::string_view item : *items) {
        auto reference = xref.resolveDictionary(item);
        if (!reference) return true;
        if (!isName(reference->get("/TransformMethod"), "/DocMDP")) continue;
        auto params = reference->get("/TransformParams");
        if (!params) return false;  // /P defaults to 2
        auto transform = xref.resolveDictionary(*params);
        if (!transform) return true;
        auto p = transform->get("/P");
        if (!p) return false;
        auto level = PDFSyntax::integer(*p);
        return !level || *level < 2 || *level > 3;
    }
    return true;
}

// The first page in page-tree order, for the widget's /P: only an object whose /Type is /Page counts.
// Nothing when the tree cannot be followed (the widget then names no page, as a reader allows).
std::optional<Ref> firstPage(const PDFXref& xref, const Dictionary& catalog) {
    constexpr int deepestLevel = 99;
    auto root = catalog.get("/Pages");
    auto rootRef = root ? PDFSyntax::reference(*root) : std::nullopt;
    if (!rootRef) return std::nullopt;
    std::unordered_set<std::int64_t> visited;
    bool broken = false;
    auto walk = [&](auto&& self, Ref node, int depth) -> std::optional<Ref> {
        if (depth > deepestLevel || !visited.insert(node.number).second) {
            broken = true;
            return std::nullopt;
        }
        auto dict = xref.dictionary(node);
        if (!dict) {
            broken = true;
            return std::nullopt;
        }
        auto type = dict->get("/Type");
        if (isName(type, "/Page")) return node;
        auto kidsValue = dict->get("/Kids");
        auto kids = kidsValue ? xref.resolve(*kidsValue) : std::nullopt;
        auto items = kids ? PDFSyntax::array(*kids) : std::nullopt;
        if (!isName(type, "/Pages") || !items) {
            broken = true;
            return std::nullopt;
        }
        for (std::string_view kid : *items) {
            auto kidRef = PDFSyntax::reference(kid);
            if (!kidRef) {
                broken = true;
                return std::nullopt;
            }
            auto found = self(self, *kidRef, depth + 1);
            if (found || broken) return found;
        }
        return std::nullopt;
    };
    return walk(walk, *rootRef, 0);
}

// The AcroForm's /Fields entries, as references; refused unless every element is one.
std::vector<Ref> existingFields(const PDFXref& xref, const Dictionary& acroForm) {
    auto fields = acroForm.get("/Fields");
    if (!fields) refuse(unresolvedFields);
    auto resolved = xref.resolve(*fields);
    auto items = resolved ? PDFSyntax::array(*resolved) : std::nullopt;
    if (!items) refuse(unresolvedFields);
    std::vector<Ref> refs;
    for (std::string_view item : *items) {
        auto ref = PDFSyntax::reference(item);
        if (!ref) refuse(unresolvedFields);
        refs.push_back(*ref);
    }
    return refs;
}

// One more than the largest n of a top-level field named "Signature" + n (its decoded name, however
// the string is written); 1 when there is none. A field that cannot be read is refused: its name
// might be the one the new field would take.
std::int64_t nextSignatureNumber(const PDFXref& xref, const std::vector<Ref>& fields) {
    static constexpr std::string_view label = "Signature";
    constexpr std::int64_t largestCounted = std::int64_t{1} << 62;
    std::int64_t largest = 0;
    for (const Ref& ref : fields) {
        auto field = xref.dictionary(ref);
        if (!field) refuse(unresolvedFields);
        auto t = field->get("/T");
        if (!t) continue;
        auto name = PDFSyntax::textString(*t);
        if (!name || !name->starts_with(label)) continue;
        auto n = PDFScan::readInteger(std::string_view(*name).substr(label.size()));
        if (n && *n >= 0 && *n <= largestCounted && PDFScan::isDigit(name->at(label.size())))
            largest = std::max(largest, *n);
    }
    return largest + 1;
}

std::string objectText(const Ref& ref, std::string_view body) {
    return std::to_string(ref.number) + " " + std::to_string(ref.generation) + " obj\n" + std::string(body) +
           "\nendobj\n";
}

// SHA-256 of out[0, a) followed by out[b, end) without a second copy of the document: the short tail
// after the placeholder is moved down next to the first range, hashed in one piece, and moved back.
// The placeholder it overwrote is rewritten (it only ever holds "<", zeros and ">").
Bytes digestCoveredBytes(Bytes& out, std::size_t a, std::size_t b) {
    const std::size_t c = out.size() - b;
    std::memmove(out.data() + a, out.data() + b, c);
    Bytes digest = sha256(ByteView(out.data(), a + c));
    std::memmove(out.data() + b, out.data() + a, c);
    out[a] = '<';
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(a + 1), out.begin() + static_cast<std::ptrdiff_t>(b - 1), '0');
    out[b - 1] = '>';
    return digest;
}

}  // namespace

Bytes PAdESSigner::signPDF(ByteView pdf, ByteView certDER, const std::optional<Bytes>& tsaUnsignedAttr,
                           const std::optional<PDFStampPlacement>& appearance, const SignBlock& signBlock) const {
    // Latin-1 maps every byte to one character, so the view never fails to "decode".
    const std::string_view text = PDFScan::latin1View(pdf);
    const std::size_t length = pdf.size();

    if (appearance) appearance->checkBound(pdf);
    const auto signingDate = detail::signingTime();
    step(VmLog::Level::trace, [&] { return "S1 pdf read, " + std::to_string(length) + " bytes"; });

    // Every object below is the one the cross-reference data lists, as every reader finds it.
    const PDFXref xref(text);
    step(VmLog::Level::trace, [] { return std::string("S2 eof/startxref ok"); });

    // Every string written here would be read back through the document's decryption.
    for (const Dictionary& trailer : xref.trailers()) {
        if (trailer.get("/Encrypt")) refuse(encrypted);
    }
    const auto rootValue = xref.trailer().get("/Root");
    const auto root = rootValue ? PDFSyntax::reference(*rootValue) : std::nullopt;
    if (!root) refuse(noRoot);
    step(VmLog::Level::trace, [&] { return "S3 root=" + std::to_string(root->number); });

    const auto catalogObject = xref.object(*root);
    const auto catalog = catalogObject ? PDFSyntax::dictionary(catalogObject.object.value) : std::nullopt;
    if (!catalog) refuse(noCatalog);
    if (forbidsChanges(xref, *catalog)) refuse(certified);
    std::optional<Ref> acroFormRef;
    if (auto value = catalog->get("/AcroForm")) {
        // A form dictionary written inline in the catalog is not rewritten on a guess.
        acroFormRef = PDFSyntax::reference(*value);
        if (!acroFormRef) refuse(unresolvedFields);
    }
    step(VmLog::Level::trace, [&] {
        return "S4 catalog found, acroform=" +
               (acroFormRef ? std::to_string(acroFormRef->number) : std::string("none"));
    });

    // New numbers start above everything any section lists or any trailer's /Size covers.
    const std::int64_t base = xref.firstFreeNumber() - 1;
    if (base + 3 > PDFSyntax::largestObjectNumber) refuse(PDFXref::tooManyObjects);
    for (std::int64_t n = base + 1; n <= base + 3; ++n) {
        if (auto e = xref.entry(n); e && e->kind != PDFXref::Kind::free) refuse(numbersInUse);
    }
    step(VmLog::Level::trace, [&] { return "S5 numbering base=" + std::to_string(base); });

    const auto page = firstPage(xref, *catalog);
    step(VmLog::Level::trace, [&] { return "S6 page=" + (page ? std::to_string(page->number) : std::string("none")); });

    std::optional<Dictionary> acroForm;
    std::vector<Ref> fields;
    if (acroFormRef) {
        const auto form = xref.object(*acroFormRef);
        if (!form) refuse(noAcroForm);
        acroForm = PDFSyntax::dictionary(form.object.value);
        if (!acroForm) refuse(unresolvedFields);
        fields = existingFields(xref, *acroForm);
    }

    const Ref sigRef{base + 1, 0};
    const Ref fieldRef{base + 3, 0};
    const std::string fieldName = "Signature" + std::to_string(nextSignatureNumber(xref, fields));

    // Signature dictionary; its placeholders sit at fixed offsets within this text.
    const std::string sigPrefix = "\n" + std::to_string(sigRef.number) +
                                  " 0 obj\n<</Type/Sig /Filter/Adobe.PPKLite /SubFilter/ETSI.CAdES.detached ";
    std::string sigDict = sigPrefix;
    sigDict += byteRangePlaceholder;
    sigDict += ' ';
    const std::size_t contentsAt = sigDict.size();
    sigDict += contentsMarker;
    sigDict.append(contentsDigits, '0');
    sigDict += '>';
    sigDict +=
        " /M(" + PDFScan::pdfDate(signingDate) +
        ") /Reason(Velmora Signature) /Location(Moldova) /ContactInfo() /Prop_Build<</App<</Name/>>>>>>\nendobj\n";

    const std::string pageRef = page ? "/P " + page->text() : std::string();
    const std::string field = std::to_string(fieldRef.number) + " 0 obj\n<</FT/Sig /T(" + fieldName +
                              ") /Type/Annot /Subtype/Widget /Rect[0 0 0 0] /F 0 " + pageRef + " /V " + sigRef.text() +
                              ">>\nendobj\n";

    struct NewObject {
        Ref ref;
        std::string text;
    };
    std::vector<NewObject> objects;
    if (!acroFormRef) {
        const Ref acroRef{base + 2, 0};
        std::string newForm =
            std::to_string(acroRef.number) + " 0 obj\n<</Fields[" + fieldRef.text() + "]/SigFlags 3>>\nendobj\n";
        // The catalog is copied byte for byte; the new entries go before its closing ">>", on a line
        // of their own when a comment ends the dictionary (it would swallow them).
        const std::string_view dict = catalog->text;
        const std::size_t lastEnd = catalog->entries.empty()
                                        ? 2
                                        : static_cast<std::size_t>(catalog->entries.back().value.data() +
                                                                   catalog->entries.back().value.size() - dict.data());
        std::string body(dict.substr(0, dict.size() - 2));
        if (dict.substr(lastEnd, dict.size() - 2 - lastEnd).find('%') != std::string_view::npos) body += '\n';
        body += "/AcroForm " + acroRef.text() + " ";
        // A catalog that declares extensions already keeps its own declaration (a second entry would
        // be a duplicate key).
        if (!catalog->get("/Extensions")) body += "/Extensions<</ESIC<</BaseVersion/1.7/ExtensionLevel 2>>>>";
        body += ">>";
        objects.push_back({sigRef, std::move(sigDict)});
        objects.push_back({acroRef, std::move(newForm)});
        objects.push_back({fieldRef, field});
        objects.push_back({*root, objectText(*root, body)});
    } else {
        std::string array = "[";
        for (const Ref& ref : fields) array += ref.text() + " ";
        array += fieldRef.text() + "]";
        std::string updated;
        try {
            updated = StampPDF::setting(acroForm->text, "/Fields", array);
        } catch (const CardError&) {
            refuse(unresolvedFields);
        }
        if (!acroForm->get("/SigFlags")) updated.replace(updated.size() - 2, 2, "/SigFlags 3>>");
        objects.push_back({sigRef, std::move(sigDict)});
        objects.push_back({fieldRef, field});
        objects.push_back({*acroFormRef, objectText(*acroFormRef, updated)});
    }
    std::int64_t size = base + 4;

    if (appearance) {
        // The stamp's field (with the widget as its kid) replaces the invisible widget; its font,
        // forms, annotations and pages follow the other objects.
        const std::string holder = Validator::subjectCN(certDER).value_or("");
        StampPDF::Composition stamp = StampPDF::compose(xref, catalog->text, fieldRef.number, sigRef.number,
                                                        signingDate, size, fieldName, *appearance, holder);
        if (stamp.nextFree - 1 > PDFSyntax::largestObjectNumber) refuse(PDFXref::tooManyObjects);
        for (NewObject& object : objects) {
            if (object.ref == fieldRef) object.text = std::move(stamp.field);
        }
        for (StampPDF::Object& object : stamp.objects) {
            objects.push_back({Ref{object.number, 0}, std::move(object.text)});
        }
        size = stamp.nextFree;
        // A page that is also the catalog or the form would be written twice, and readers would
        // differ on which copy counts.
        std::unordered_set<std::int64_t> written;
        for (const NewObject& object : objects) {
            if (!written.insert(object.ref.number).second) refuse(StampPDF::unsupportedMessage);
        }
    }
    // After a cross-reference stream the update's section is a stream too: poppler, once a table is
    // the newest section, rebuilds the whole table from the text wherever a reference leads nowhere,
    // and loses what object streams hold or takes look-alikes that the streams do not list.
    std::optional<Ref> sectionRef;
    if (xref.newestIsStream()) {
        if (size > PDFSyntax::largestObjectNumber) refuse(PDFXref::tooManyObjects);
        sectionRef = Ref{size, 0};
        ++size;
    }
    step(VmLog::Level::trace, [] { return std::string("S7 objs built"); });

    struct Entry {
        Ref ref;
        std::size_t offset;
    };
    std::vector<Entry> entries;
    std::size_t running = length;
    for (const NewObject& object : objects) {
        entries.push_back({object.ref, running + (object.text.starts_with('\n') ? 1 : 0)});
        running += object.text.size();
    }
    step(VmLog::Level::trace, [&] { return "S8 xref entries=" + std::to_string(entries.size()); });

    const std::size_t xrefOffset = running;
    if (sectionRef) entries.push_back({*sectionRef, xrefOffset});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& l, const Entry& r) { return l.ref.number < r.ref.number; });

    // The new trailer repeats the previous one (ISO 32000-1, 7.5.6), so /Info, /ID and any other
    // document entry survive, copied as written; only the section's own keys are replaced.
    std::string trailerEntries =
        "/Size " + std::to_string(size) + " /Root " + root->text() + " /Prev " + std::to_string(xref.startxref());
    for (const auto& entry : xref.trailer().entries) {
        if (describesSection(entry.key, xref.newestIsStream())) continue;
        trailerEntries += ' ';
        trailerEntries += entry.rawKey;
        trailerEntries += ' ';
        trailerEntries += entry.value;
    }

    std::string xrefText;
    std::string trailer;
    if (sectionRef) {
        // Rows of type 1 with a five-byte offset (every offset has at most ten digits) and a
        // two-byte generation, one subsection per object, unfiltered.
        std::string index;
        std::string rows;
        for (const Entry& e : entries) {
            if (!index.empty()) index += ' ';
            index += std::to_string(e.ref.number) + " 1";
            rows += '\x01';
            for (int shift = 32; shift >= 0; shift -= 8) rows += static_cast<char>((e.offset >> shift) & 0xFF);
            rows += static_cast<char>((e.ref.generation >> 8) & 0xFF);
            rows += static_cast<char>(e.ref.generation & 0xFF);
        }
        xrefText = std::to_string(sectionRef->number) + " 0 obj\n<</Type/XRef " + trailerEntries + " /Index[" + index +
                   "] /W[1 5 2] /Length " + std::to_string(rows.size()) + ">>\nstream\n" + rows +
                   "\nendstream\nendobj\n";
        trailer = "startxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
    } else {
        xrefText = "xref\n0 1\n0000000000 65535 f \n";
        for (const Entry& e : entries) {
            xrefText += std::to_string(e.ref.number) + " 1\n" + padded10(e.offset) + " " + padded(e.ref.generation, 5) +
                        " n \n";
        }
        trailer = "trailer\n<<" + trailerEntries + ">>\nstartxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
    }
    step(VmLog::Level::trace, [] { return std::string("S9 xref/trailer ok"); });

    const std::size_t total = xrefOffset + xrefText.size() + trailer.size();
    if (total > largestOutput) refuse(tooLarge);

    Bytes out;
    out.reserve(total);
    out.insert(out.end(), pdf.begin(), pdf.end());
    for (const NewObject& object : objects) out.insert(out.end(), object.text.begin(), object.text.end());
    out.insert(out.end(), xrefText.begin(), xrefText.end());
    out.insert(out.end(), trailer.begin(), trailer.end());

    // Both placeholders are the ones written above, at their known offsets; nothing in the original
    // document (an earlier signature, a look-alike in a string) is ever searched for or touched.
    const std::size_t marker = length + contentsAt;
    const std::size_t h = marker + contentsMarker.size();
    if (textOf(out).substr(marker, contentsMarker.size()) != contentsMarker) refuse(noContents);
    step(VmLog::Level::trace, [] { return std::string("S10 contents marker ok"); });

    const std::size_t a = h - 1;
    const std::size_t b = h + contentsDigits + 1;
    const std::size_t c = out.size() - b;
    const std::size_t byteRangeAt = length + sigPrefix.size();
    if (textOf(out).substr(byteRangeAt, byteRangePlaceholder.size()) != byteRangePlaceholder) refuse(noByteRange);
    const std::string byteRange = "/ByteRange [0 " + padded10(a) + " " + padded10(b) + " " + padded10(c) + " ]";
    std::memcpy(out.data() + byteRangeAt, byteRange.data(), byteRange.size());
    step(VmLog::Level::trace, [] { return std::string("S11 br found"); });
    step(VmLog::Level::trace, [] { return std::string("S12 ranges ok"); });

    const Bytes contentDigest = digestCoveredBytes(out, a, b);
    step(VmLog::Level::debug, [&] { return "    Content digest: " + hexString(contentDigest); });
    step(VmLog::Level::trace, [] { return std::string("S13 building CMS"); });

    const Bytes cms = buildFullCMS(contentDigest, certDER, tsaUnsignedAttr, signingDate, signBlock);
    if (cms.size() * 2 > contentsDigits) refuse(cmsTooLarge);
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < cms.size(); ++i) {
        out[h + 2 * i] = static_cast<std::uint8_t>(digits[cms[i] >> 4]);
        out[h + 2 * i + 1] = static_cast<std::uint8_t>(digits[cms[i] & 0x0F]);
    }
    return out;
}

}  // namespace velmora
